// Opening a component's store (with the store's own Disk, and one opening shared by the reads and
// writes of one operation), the store's failures, and the removal of its files.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "component.hpp"

namespace corvel_graph_node {

namespace {

// diskcache's eviction policy that never evicts.
constexpr const char* kNoEviction = "none";
// A writer process's exit status after a store failure: kExitStoreFailed plus the errno when the
// store's files failed ...
constexpr int kExitStoreFailed = 64;
constexpr int kExitErrnoLimit = 128;
// ... or kExitSqliteFailed plus sqlite's primary result code when the store library failed.
constexpr int kExitSqliteFailed = 192;
constexpr long kExitSqliteLimit = 64;
// sqlite's primary result codes that name a failure of the store's files.
constexpr long kSqlitePerm = 3;
constexpr long kSqliteReadonly = 8;
constexpr long kSqliteFull = 13;
constexpr long kSqliteAuth = 23;
constexpr long kSqliteCantOpen = 14;
constexpr long kSqliteIoErr = 10;
constexpr long kSqliteNotADb = 26;
// The store keeps a large value in a file of its own: <directory>/<xx>/<yy>/<name>.val, the
// name 28 hex digits. A write names its files after its stamp: the first 16 digits.
constexpr const char* kValueSuffix = ".val";
constexpr std::size_t kStampDigits = 16;
constexpr std::size_t kValueNameDigits = 28;
// A file named like the store's that is none of its stores (a user's own sqlite file).
constexpr const char* kForeignStoreMsg =
    "Not a disk cache store: the component writes no store over a file of another kind";
// The tables of a store library's database.
constexpr const char* kStoreTables[] = {"Settings", "Cache"};
// The store's Disk: how values are kept (diskcache's own Disk for everything else).
constexpr const char* kStoreDiskName = "_CorvelStoreDisk";
constexpr const char* kStoreDiskDoc =
    "The disk of a component's stores: what a cell defined is kept by value, and text that "
    "UTF-8 cannot hold is kept pickled.";
// diskcache's MODE_PICKLE: the entry's value is a pickle, read back with pickle.loads.
constexpr int kModePickle = 4;
// The store's file and its sqlite companions, in the store's directory.
constexpr const char* kStoreFiles[] = {kStoreFile, "cache.db-wal", "cache.db-shm",
                                       "cache.db-journal"};

const corvel::Name kStores{"stores"};
// Carries a value's rebuild failure that is an OSError through the store library, which would
// take it for an entry deleted under it.
constexpr const char* kRebuildFailureName = "_CorvelRebuildFailure";
constexpr const char* kRebuildFailureDoc = "A stored value could not be rebuilt (its cause).";
const corvel::Name kRebuildFailure{kRebuildFailureName};
const corvel::Name kDirectoryAttr{"_directory"};

using corvel::attr_get;
using corvel::attr_set;

// The longest path of a file that the store library opens (sqlite's own limit on a full path),
// and the longest name it appends to the directory's path.
constexpr std::size_t kLongestStorePath = 512;
constexpr const char* kLongestStoreName = "/cache.db-journal";

std::string fs_path(py::handle path);

// A directory whose store files' paths would be longer than the store library opens: the
// library would report "unable to open database file" as an I/O error, so the true cause is
// given instead, naming the directory.
void refuse_overlong_path(py::handle directory) {
    const std::string path = fs_path(absolute_store_dir(directory));
    if (path.size() + std::char_traits<char>::length(kLongestStoreName) <= kLongestStorePath) {
        return;
    }
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        ENAMETOOLONG, global(kOs).attr("strerror")(ENAMETOOLONG), directory);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Every store is opened with eviction off. A store evicts its oldest entries once it holds more
// than its size limit (1 GB by default): one large output would take the status, the lock entry
// or other outputs with it, and a store that reads "cached" would have lost them. The setting is
// kept in the store's own settings, so a directory written before keeps working and stops
// evicting the first time it is opened here. Every store is opened with the store's own Disk
// (what a cell defined is kept by value: store_value).
py::object open_store(py::handle directory) {
    refuse_overlong_path(directory);
    return global(kDiskcache)
        .attr("Cache")(py::arg("directory") = directory, py::arg("disk") = global(kStoreDisk),
                       py::arg("eviction_policy") = kNoEviction);
}

// Whether the store library keeps `value` as it is (text, a 64-bit int, a float, bytes).
bool kept_raw(py::handle value) {
    PyObject* raw = value.ptr();
    if (PyUnicode_CheckExact(raw)) return !corvel::holds_lone_surrogate(value);
    if (PyFloat_CheckExact(raw) || PyBytes_CheckExact(raw)) return true;
    if (!PyLong_CheckExact(raw)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(raw, &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// Disk.store of the store's Disk. Values that the store library would pickle are pickled with
// cloudpickle, as the pool and remote roads send them: a function, a class or an instance of a
// class that the cell defined is kept by value, so another kernel can read it back (plain
// pickle would keep a reference to this kernel's __main__). Any pickle reads back with plain
// pickle, so stores written before keep loading and readers need no special Disk. The store
// always passes `key`; its only use is the name of a value file, which the Disk makes up.
py::object store_value(py::object self, py::object value, py::object read, py::object key) {
    if (corvel::truthy(read) || kept_raw(value)) {
        return corvel::super_of(global(kStoreDisk), self).attr("store")(value, read, key);
    }
    py::object data = global(kCloudpickle)
                          .attr("dumps")(value, py::arg("protocol") = self.attr("pickle_protocol"));
    // The serialiser is a module global that may be replaced: what it gives is read as bytes.
    if (!PyBytes_Check(data.ptr())) {
        corvel::raise_type_error("cloudpickle.dumps must return bytes, not " +
                                 corvel::type_name(data));
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    py::object none = py::none();
    if (py::int_(size) < self.attr("min_file_size")) {
        return py::make_tuple(0, kModePickle, none, global(kSqlite3).attr("Binary")(data));
    }
    py::tuple names = self.attr("filename")(key, value);
    self.attr("_write")(names[1], global(kIo).attr("BytesIO")(data), "xb");
    return py::make_tuple(size, kModePickle, names[0], none);
}

// The stores that this thread holds open for the operation under way, keyed by (pid,
// directory): a store of another pid came through a fork and is never used.
py::dict scoped_stores() {
    py::object open_stores = global(kOpenStores);
    py::object stores = corvel::attr_or(open_stores, kStores.text(), py::none());
    if (!PyDict_CheckExact(stores.ptr())) {
        stores = py::dict();
        attr_set(open_stores, kStores, stores);
    }
    return py::reinterpret_borrow<py::dict>(stores);
}

py::object scope_key(py::handle directory) {
    return py::make_tuple(static_cast<long>(getpid()), directory);
}

// The store that an enclosing scope holds open for `key`, or a null object.
py::object scoped_store(py::handle stores, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(stores.ptr(), key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(found);
}

// Takes a store out of the scope's table on every way out, without disturbing an error that
// is on its way.
class ScopeEntry {
  public:
    ScopeEntry(py::dict stores, py::object key, py::handle store)
        : stores_(std::move(stores)), key_(std::move(key)) {
        stores_[key_] = store;
    }
    ~ScopeEntry() {
        if (corvel::holds_interpreter()) corvel::forget_key(stores_, key_);
    }
    ScopeEntry(const ScopeEntry&) = delete;
    ScopeEntry& operator=(const ScopeEntry&) = delete;

  private:
    py::dict stores_;
    py::object key_;
};

// A failure of the store library with sqlite's primary result code `primary`, and the errno that
// matches its class.
StoreFailure sqlite_failure(long primary) {
    StoreFailure failure;
    if (primary <= 0 || primary >= kExitSqliteLimit) return failure;
    failure.sqlite_code = primary;
    switch (primary) {
        case kSqliteFull:
            failure.number = ENOSPC;
            break;
        case kSqliteReadonly:
            failure.number = EROFS;
            break;
        case kSqlitePerm:
        case kSqliteAuth:
            failure.number = EACCES;
            break;
        default:
            failure.number = EIO;
    }
    return failure;
}

// An int attribute of an error as a C long; -1 for one that is no int or beyond a long (no
// errno and no result code is).
long int_attribute(py::handle value, const char* name) {
    py::object number = corvel::attr_or(value, name, py::none());
    if (!PyLong_Check(number.ptr())) return -1;
    const long n = PyLong_AsLong(number.ptr());
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return n;
}

// A two-hex-digit name, as the store names the two directory levels above its value files.
bool hex_level(const std::string& name) {
    return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) &&
           std::isxdigit(static_cast<unsigned char>(name[1]));
}

// ---- the store's files, never through a symlink and never outside its directory ---------------

// A path as the system names it (os.fsencode: a lone surrogate is the byte it stands for).
std::string fs_path(py::handle path) {
    if (PyBytes_Check(path.ptr())) {
        return std::string(PyBytes_AS_STRING(path.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
    }
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    std::string bytes(PyBytes_AS_STRING(encoded),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return bytes;
}

// A path that the system names as `bytes`, as Python text (os.fsdecode).
py::object fs_decode(const std::string& bytes) {
    return global(kOs).attr("fsdecode")(py::bytes(bytes));
}

// An open directory, closed on every way out.
class Directory {
  public:
    explicit Directory(int fd) : fd_(fd) {}
    ~Directory() {
        if (fd_ >= 0) ::close(fd_);
    }
    Directory(Directory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    Directory& operator=(Directory&&) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The directory `path` itself (a symlink given as the directory is the caller's own).
    static Directory at(const std::string& path) {
        return Directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    // Its subdirectory `name`, never a symlink.
    Directory sub(const std::string& name) const {
        return Directory(
            ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // The names it holds (without "." and "..").
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        const int copy = ::dup(fd_);
        if (copy < 0) return found;
        DIR* listing = ::fdopendir(copy);
        if (listing == nullptr) {
            ::close(copy);
            return found;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") found.push_back(name);
        }
        ::closedir(listing);
        return found;
    }

    // Removes the entry `name` (a symlink itself, never what it points to); an empty
    // subdirectory with `directory`.
    bool remove(const std::string& name, bool directory = false) const {
        return ::unlinkat(fd_, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
    }

  private:
    int fd_;
};

// A name that stays in its directory: not empty, no separator, neither "." nor "..".
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Removes the file `relative` ("ab/cd/name.val") below the directory `root`: each directory on
// the way is opened without following a symlink, so nothing outside `root` is reached, and
// the directories below `root` that it leaves empty go too.
void remove_below(const std::string& root, const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        parts.push_back(relative.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (const std::string& part : parts) {
        if (!plain_name(part)) return;
    }
    std::vector<Directory> chain;
    chain.push_back(Directory::at(root));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!chain.back().open()) return;
        chain.push_back(chain.back().sub(parts[i]));
    }
    if (!chain.back().open() || !chain.back().remove(parts.back())) return;
    for (std::size_t i = parts.size() - 1; i-- > 0;) {
        if (!chain[i].remove(parts[i], true)) break;
    }
}

// The 16 hex digits of a write's stamp, which begin the names of the value files it makes.
std::string stamp_digits(unsigned long long stamp) {
    char digits[kStampDigits + 1];
    std::snprintf(digits, sizeof(digits), "%016llx", stamp);
    return std::string(digits, kStampDigits);
}

// The stamp of the write under way on this thread (set by StampedWrite), for value file names.
thread_local bool stamped_write = false;
thread_local unsigned long long write_stamp = 0;

// Removes the value files whose names begin with `digits` (<xx>/<yy>/<digits>....val, regular
// files only) below `root`, and the two-hex-digit directories they leave empty.
void remove_stamped_files(const std::string& root, const std::string& digits) {
    Directory top = Directory::at(root);
    if (!top.open()) return;
    for (const std::string& outer_name : top.names()) {
        if (!hex_level(outer_name)) continue;
        Directory outer = top.sub(outer_name);
        if (!outer.open()) continue;
        for (const std::string& inner_name : outer.names()) {
            if (!hex_level(inner_name)) continue;
            Directory inner = outer.sub(inner_name);
            if (!inner.open()) continue;
            for (const std::string& name : inner.names()) {
                if (name.size() != kValueNameDigits + 4 ||
                    name.compare(0, digits.size(), digits) != 0 ||
                    name.compare(kValueNameDigits, std::string::npos, kValueSuffix) != 0) {
                    continue;
                }
                struct stat st{};
                if (::fstatat(inner.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(st.st_mode)) inner.remove(name);
            }
            outer.remove(inner_name, true);
        }
        top.remove(outer_name, true);
    }
}

// Removes the store's database and its sqlite companions in the directory `place`.
void remove_database(const Directory& place) {
    if (!place.open()) return;
    for (const char* name : kStoreFiles) place.remove(name);
}

// Percent-encodes a path for an sqlite URI ("file:<path>?...").
std::string uri_path(const std::string& path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

// Disk.filename of the store's Disk: inside a write, the name begins with the write's stamp, so
// that what a failed or stopped write left can be told from everything else; else the store
// library's own.
py::object value_filename(py::object self, py::object key, py::object value) {
    if (!stamped_write) {
        return corvel::super_of(global(kStoreDisk), self).attr("filename")(key, value);
    }
    std::random_device random;
    const unsigned long long bits = (static_cast<unsigned long long>(random()) << 32) ^
                                    static_cast<unsigned long long>(random());
    char tail[17];
    std::snprintf(tail, sizeof(tail), "%016llx", bits);
    const std::string random_digits(tail, 16);
    const std::string name = random_digits.substr(0, 2) + "/" + random_digits.substr(2, 2) + "/" +
                             stamp_digits(write_stamp) +
                             random_digits.substr(4, kValueNameDigits - kStampDigits) +
                             kValueSuffix;
    py::str filename(name);
    py::object full =
        global(kOs).attr("path").attr("join")(attr_get(self, kDirectoryAttr), filename);
    return py::make_tuple(filename, full);
}

// Disk.remove of the store's Disk: the file goes without following a symlink and without
// leaving the store's directory; the directories it leaves empty below that go too. Failures
// are ignored, as the store library ignores them.
void remove_value_file(py::object self, py::object file_path) {
    const std::string root = fs_path(attr_get(self, kDirectoryAttr));
    const std::string relative = fs_path(file_path);
    corvel::without_gil([&] { remove_below(root, relative); });
}

// The failures of reading values on this thread, by where they came from: reading the store's
// files (or database), or rebuilding a value from them. Compared by identity only, never used.
thread_local PyObject* last_read_failure = nullptr;
thread_local PyObject* last_rebuild_failure = nullptr;

void note_failure(py::error_already_set& error, PyObject*& slot) { slot = error.value().ptr(); }

// Disk.fetch of the store's Disk: the store library's own, except that a failure to read a
// value's bytes and a failure to rebuild the value from them are noted apart (a value whose
// class or module this kernel lacks is no failure of the store).
py::object fetch_value(py::object self, py::object mode, py::object filename, py::object value,
                       py::object read) {
    if (corvel::truthy(read) || !mode.equal(py::int_(kModePickle))) {
        try {
            return corvel::super_of(global(kStoreDisk), self)
                .attr("fetch")(mode, filename, value, read);
        } catch (py::error_already_set& e) {
            note_failure(e, last_read_failure);
            throw;
        }
    }
    // A value in its own file is read from the open file, as the store library reads it (a
    // large value is never copied whole first); only opening the file counts as reading it.
    py::object file;
    if (value.is_none()) {
        try {
            py::object path =
                global(kOs).attr("path").attr("join")(attr_get(self, kDirectoryAttr), filename);
            file = global(kIo).attr("open")(path, "rb");
        } catch (py::error_already_set& e) {
            note_failure(e, last_read_failure);
            throw;
        }
    }
    try {
        if (!file) return global(kPickle).attr("loads")(value);
        return corvel::with_context(file,
                                    [](py::object f) { return global(kPickle).attr("load")(f); });
    } catch (py::error_already_set& e) {
        note_failure(e, last_rebuild_failure);
        // The store library takes an OSError of reading a value for an entry deleted under it
        // and answers its default: such a failure passes it wrapped, and its readers here
        // raise it again as it was (with_rebuilt_values).
        if (!e.matches(PyExc_OSError)) throw;
        py::object failure = e.value();
        py::object carrier = global(kRebuildFailure)(failure);
        PyException_SetCause(carrier.ptr(), failure.inc_ref().ptr());
        PyErr_SetObject(global(kRebuildFailure).ptr(), carrier.ptr());
        throw py::error_already_set();
    }
}

}  // namespace

py::object with_store(py::handle directory, const std::function<py::object(py::object)>& body) {
    py::object open = scoped_store(scoped_stores(), scope_key(directory));
    if (open) return body(open);
    return corvel::with_context(open_store(directory), body);
}

py::object with_store_scope(py::handle directory,
                            const std::function<py::object(py::object)>& body) {
    py::dict stores = scoped_stores();
    py::object key = scope_key(directory);
    py::object open = scoped_store(stores, key);
    if (open) return body(open);
    return corvel::with_context(open_store(directory), [&](py::object store) {
        ScopeEntry entry(stores, key, store);
        return body(store);
    });
}

py::object with_existing_store(py::handle directory, py::handle absent,
                               const std::function<py::object(py::object)>& body) {
    py::object open = scoped_store(scoped_stores(), scope_key(directory));
    if (open) return body(open);
    // A directory without the store's file holds no store (one whose store was removed and
    // the directory kept, or never written).
    py::object path = global(kOs).attr("path");
    if (!corvel::truthy(path.attr("isfile")(path.attr("join")(directory, kStoreFile)))) {
        return py::reinterpret_borrow<py::object>(absent);
    }
    return corvel::with_context(open_store(directory), body);
}

// (st_dev, st_ino) of the store file in `directory`, or None when there is none.
py::object store_file_id(py::handle directory) {
    py::object path = global(kOs).attr("path").attr("join")(directory, kStoreFile);
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(encoded);
    struct stat st{};
    if (::stat(PyBytes_AS_STRING(bytes.ptr()), &st) != 0) return py::none();
    return py::make_tuple(static_cast<unsigned long long>(st.st_dev),
                          static_cast<unsigned long long>(st.st_ino));
}

bool is_store_failure(py::error_already_set& error) {
    return error.matches(PyExc_OSError) || error.matches(global(kSqlite3).attr("DatabaseError"));
}

// The errno that stands for a store failure: an OSError's own, or the one that matches a store
// library error's class (its sqlite result code).
StoreFailure store_failure(py::error_already_set& error) {
    StoreFailure failure;
    py::object value = error.value();
    if (error.matches(PyExc_OSError)) {
        const long n = int_attribute(value, "errno");
        if (n > 0 && n < kExitErrnoLimit) failure.number = static_cast<int>(n);
        return failure;
    }
    const long code = int_attribute(value, "sqlite_errorcode");
    if (code == -1) return failure;
    return sqlite_failure(code & 0xff);
}

// Raises OSError(errno, text, directory): one error that names the store's directory, in place
// of the store library's own, whose text and frames say nothing of the component's store. The
// text is the system's for the errno, or sqlite's own for its result code.
[[noreturn]] void raise_store_failure(const StoreFailure& given, py::handle directory) {
    StoreFailure failure = given;
    if (failure.sqlite_code == kSqliteCantOpen || failure.sqlite_code == kSqliteReadonly) {
        // The store library says only that it cannot open or write its file; on a read-only
        // mount the reason is that.
        struct statvfs fs{};
        const std::string path = fs_path(directory);
        if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
            failure = StoreFailure();
            failure.number = EROFS;
        }
    }
    if (failure.sqlite_code == kSqliteCantOpen || failure.sqlite_code == kSqliteIoErr) {
        // Nor does it say that the disk is full, where its index or log could not grow.
        struct statvfs fs{};
        const std::string path = fs_path(directory);
        if (::statvfs(path.c_str(), &fs) == 0 && fs.f_bavail == 0) {
            failure = StoreFailure();
            failure.number = ENOSPC;
        }
    }
    py::object text;
    const char* sqlite_text = nullptr;
    if (failure.sqlite_code >= 0) {
        sqlite_fork::resolve();
        sqlite_text = sqlite_fork::error_text(static_cast<int>(failure.sqlite_code));
    }
    if (sqlite_text != nullptr) {
        text = py::str(sqlite_text);
    } else {
        text = global(kOs).attr("strerror")(failure.number);
    }
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_OSError)(failure.number, text, directory);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The exit status of a writer process whose store failed with `failure`.
int exit_status_of(const StoreFailure& failure) {
    if (failure.sqlite_code >= 0) return kExitSqliteFailed + static_cast<int>(failure.sqlite_code);
    return kExitStoreFailed + failure.number;
}

// The store failure that a writer process's exit status carries, if any.
bool exit_failure(int exitcode, StoreFailure& failure) {
    if (exitcode >= kExitSqliteFailed && exitcode < kExitSqliteFailed + kExitSqliteLimit) {
        failure = sqlite_failure(exitcode - kExitSqliteFailed);
        return true;
    }
    const int number = exitcode - kExitStoreFailed;
    if (number <= 0 || number >= kExitErrnoLimit) return false;
    failure = StoreFailure();
    failure.number = number;
    return true;
}

// Runs `step`, swallowing an ordinary error: the clean-up after a failed write goes as far as the
// store lets it, and the write's own failure is what its caller learns.
void best_effort(const std::function<void()>& step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object absolute_store_dir(py::handle directory) {
    return global(kOs).attr("path").attr("abspath")(directory);
}

namespace {

// foreign_store_file; `copy` for a private copy, which may be read through its log.
bool foreign_file(py::handle directory, bool copy) {
    const std::string file = fs_path(directory) + "/" + kStoreFile;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    // An empty file holds nothing to lose (and is what a store being made starts as).
    if (st.st_size == 0) return false;
    // Read without writing anything: without a write-ahead log the database file holds it all,
    // and is read as it is (no companion files made beside a user's file); with one, it is
    // read through the log that its writers keep.
    struct stat wal{}, shm{};
    const bool has_wal = ::stat((file + "-wal").c_str(), &wal) == 0;
    const bool has_shm = ::stat((file + "-shm").c_str(), &shm) == 0;
    if (has_wal && !has_shm && !copy) {
        // A log without its index (its writer ended without closing): reading through it
        // would make the index beside the file. A copy is read instead, in a place of its own.
        py::object tempfile = py::module_::import("tempfile");
        return corvel::truthy(
            corvel::with_context(tempfile.attr("TemporaryDirectory")(), [&](py::object place) {
                py::object path = global(kOs).attr("path");
                py::object shutil = global(kShutil);
                py::object own = fs_decode(file);
                shutil.attr("copyfile")(own, path.attr("join")(place, kStoreFile));
                shutil.attr("copyfile")(concat(own, py::str("-wal")),
                                        path.attr("join")(place, "cache.db-wal"));
                return py::object(py::bool_(foreign_file(place, true)));
            }));
    }
    const std::string uri = "file:" + uri_path(file) + "?mode=ro" + (has_wal ? "" : "&immutable=1");
    py::object sqlite3 = global(kSqlite3);
    py::object tables;
    try {
        py::object connection = sqlite3.attr("connect")(py::bytes(uri), py::arg("uri") = true);
        try {
            tables =
                connection.attr("execute")("SELECT name FROM sqlite_master WHERE type = 'table'")
                    .attr("fetchall")();
        } catch (py::error_already_set&) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(sqlite3.attr("DatabaseError"))) throw;
        // Only a file that is no database at all is known not to be a store; a store that
        // cannot be read just now is the store's own failure, met where it is used.
        const long code = int_attribute(e.value(), "sqlite_errorcode");
        return code >= 0 && (code & 0xff) == kSqliteNotADb;
    }
    for (const char* table : kStoreTables) {
        bool found = false;
        for (py::handle row : tables) {
            if (corvel::text_equals(py::reinterpret_borrow<py::tuple>(row)[0], table)) found = true;
        }
        if (!found) return true;
    }
    return false;
}

}  // namespace

bool foreign_store_file(py::handle directory) { return foreign_file(directory, false); }

void refuse_foreign_store_files(py::handle directory) {
    for (py::object place :
         {py::reinterpret_borrow<py::object>(directory), outputs_substore_dir(directory)}) {
        if (!foreign_store_file(place)) continue;
        py::object file = global(kOs).attr("path").attr("join")(place, kStoreFile);
        py::object error = py::reinterpret_borrow<py::object>(PyExc_FileExistsError)(
            EEXIST, kForeignStoreMsg, file);
        PyErr_SetObject(PyExc_FileExistsError, error.ptr());
        throw py::error_already_set();
    }
}

StampedWrite::StampedWrite(py::handle nonce) : was_stamped_(stamped_write), stamp_(write_stamp) {
    if (!PyLong_Check(nonce.ptr())) return;
    const unsigned long long stamp = PyLong_AsUnsignedLongLong(nonce.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    stamped_write = true;
    write_stamp = stamp;
}

StampedWrite::~StampedWrite() {
    stamped_write = was_stamped_;
    write_stamp = stamp_;
}

void remove_write_files(py::handle directory, py::handle nonce) {
    if (!PyLong_Check(nonce.ptr())) return;
    const unsigned long long stamp = PyLong_AsUnsignedLongLong(nonce.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    const std::string root = fs_path(directory);
    const std::string digits = stamp_digits(stamp);
    corvel::without_gil([&] { remove_stamped_files(root, digits); });
}

void remove_substore_files(py::handle directory) {
    const std::string root = fs_path(directory);
    corvel::without_gil([&] {
        Directory main = Directory::at(root);
        if (!main.open()) return;
        remove_database(main.sub(kOutputsSubstore));
        // A sub-store directory that holds anything else stays.
        main.remove(kOutputsSubstore, true);
    });
}

void remove_store_files(py::handle directory) {
    remove_substore_files(directory);
    const std::string root = fs_path(directory);
    corvel::without_gil([&] { remove_database(Directory::at(root)); });
}

void remove_if_empty(py::handle directory) {
    const std::string path = fs_path(directory);
    corvel::without_gil([&] {
        // Never the process's working directory: everything relative would stop working (an
        // ancestor of it is never empty, so rmdir leaves that anyway).
        struct stat here{}, there{};
        if (::stat(".", &here) != 0) return;
        if (::lstat(path.c_str(), &there) != 0) return;
        if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) return;
        // rmdir removes only an empty directory, and never through a symlink.
        ::rmdir(path.c_str());
    });
}

py::object store_print(py::handle directory) {
    const std::string root = fs_path(directory);
    struct stat db{}, sub{}, other{};
    if (::lstat((root + "/" + kStoreFile).c_str(), &db) != 0 || !S_ISREG(db.st_mode)) {
        return py::none();
    }
    const std::string sub_file = root + "/" + kOutputsSubstore + "/" + kStoreFile;
    const bool has_sub = ::lstat(sub_file.c_str(), &sub) == 0;
    // A log beside either database: a connection is open on it now (or one ended without
    // closing), and what the store holds is not in its database file alone.
    const bool logs = ::lstat((root + "/" + kStoreFile + "-wal").c_str(), &other) == 0 ||
                      ::lstat((sub_file + "-wal").c_str(), &other) == 0;
    auto nanos = [](const struct timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    py::list print;
    for (const struct stat* file : {&db, &sub}) {
        const bool there = file == &db || has_sub;
        print.append(py::int_(there ? static_cast<unsigned long long>(file->st_dev) : 0ULL));
        print.append(py::int_(there ? static_cast<unsigned long long>(file->st_ino) : 0ULL));
        print.append(py::int_(there ? static_cast<long long>(file->st_size) : -1LL));
        print.append(py::int_(there ? nanos(file->st_mtim) : 0LL));
        print.append(py::int_(there ? nanos(file->st_ctim) : 0LL));
    }
    print.append(py::bool_(logs));
    return py::tuple(print);
}

py::object resting_status_tag(py::handle directory) {
    const std::string file = fs_path(directory) + "/" + kStoreFile;
    struct stat db{}, wal{};
    if (::lstat(file.c_str(), &db) != 0 || !S_ISREG(db.st_mode)) return py::none();
    // A log beside it: some connection has the store open now, or one ended without closing.
    if (::lstat((file + "-wal").c_str(), &wal) == 0) return py::none();
    // Immutable: nothing is written, no companion file made, no lock taken.
    const std::string uri = "file:" + uri_path(file) + "?mode=ro&immutable=1";
    py::object sqlite3 = global(kSqlite3);
    try {
        py::object connection = sqlite3.attr("connect")(py::bytes(uri), py::arg("uri") = true);
        py::object rows;
        try {
            rows = connection
                       .attr("execute")("SELECT tag FROM Cache WHERE key = ? AND raw = 1",
                                        py::make_tuple(kStoreStatus))
                       .attr("fetchall")();
        } catch (py::error_already_set&) {
            connection.attr("close")();
            throw;
        }
        connection.attr("close")();
        if (py::len(rows) == 0) return py::make_tuple(false, py::none());
        return py::make_tuple(true, py::reinterpret_borrow<py::tuple>(rows[py::int_(0)])[0]);
    } catch (py::error_already_set& e) {
        if (!e.matches(sqlite3.attr("DatabaseError"))) throw;
        return py::none();
    }
}

bool print_settled(py::handle print) {
    if (!PyTuple_Check(print.ptr()) || PyTuple_GET_SIZE(print.ptr()) == 0) return false;
    return !corvel::truthy(
        py::reinterpret_borrow<py::tuple>(print)[PyTuple_GET_SIZE(print.ptr()) - 1]);
}

void remove_written_store(py::handle directory, py::handle nonce) {
    const std::string root = fs_path(directory);
    py::object sub = outputs_substore_dir(directory);
    // The main database first: from here on nobody reads the store as complete.
    corvel::without_gil([&] { remove_database(Directory::at(root)); });
    remove_write_files(directory, nonce);
    remove_write_files(sub, nonce);
    remove_substore_files(directory);
    remove_if_empty(directory);
}

void forget_value_failures() {
    last_read_failure = nullptr;
    last_rebuild_failure = nullptr;
}

py::object with_rebuilt_values(const std::function<py::object()>& read) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        if (!e.matches(global(kRebuildFailure))) throw;
        PyObject* failure = PyException_GetCause(e.value().ptr());
        if (failure == nullptr) throw;
        // The rebuild's own failure, with its own traceback.
        PyObject* traceback = PyException_GetTraceback(failure);
        Py_INCREF(Py_TYPE(failure));
        PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(failure)), failure, traceback);
        throw py::error_already_set();
    }
}

bool rebuild_failure(py::error_already_set& error) {
    return error.value().ptr() == last_rebuild_failure;
}

bool store_side_failure(py::error_already_set& error) {
    PyObject* raised = error.value().ptr();
    if (raised == last_rebuild_failure) return false;
    if (raised == last_read_failure) return true;
    return error.matches(global(kSqlite3).attr("DatabaseError"));
}

void def_store_files(py::module_& m) {
    corvel::attr_set(m, kIo, py::module_::import("io"));
    py::object disk = m.attr("diskcache").attr("Disk");
    corvel::attr_set(
        m, kStoreDisk,
        corvel::new_class(
            m, kStoreDiskName, py::make_tuple(disk), kStoreDiskDoc, [&](py::object ns) {
                ns["store"] =
                    corvel::method("store", corvel::from_args, nullptr, &store_value,
                                   py::arg("value"), py::arg("read"), py::arg("key") = py::none());
                ns["fetch"] = corvel::method("fetch", corvel::from_args, nullptr, &fetch_value,
                                             py::arg("mode"), py::arg("filename"), py::arg("value"),
                                             py::arg("read"));
                ns["filename"] =
                    corvel::method("filename", corvel::from_args, nullptr, &value_filename,
                                   py::arg("key") = py::none(), py::arg("value") = py::none());
                ns["remove"] = corvel::method("remove", corvel::from_args, nullptr,
                                              &remove_value_file, py::arg("file_path"));
            }));
    corvel::attr_set(m, kOpenStores, py::module_::import("threading").attr("local")());
    corvel::attr_set(
        m, kRebuildFailure,
        corvel::new_class(m, kRebuildFailureName, py::make_tuple(py::handle(PyExc_Exception)),
                          kRebuildFailureDoc, {}));
}

}  // namespace corvel_graph_node
