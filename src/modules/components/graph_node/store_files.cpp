// Opening a component's store (with the store's own Disk, and one opening shared by the reads and
// writes of one operation), the store's failures, and the removal of its files.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/names.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>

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
// The store keeps a large value in a file of its own: <directory>/<xx>/<yy>/<name>.val.
constexpr const char* kValueSuffix = ".val";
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

using corvel::attr_get;
using corvel::attr_set;

// Every store is opened with eviction off. A store evicts its oldest entries once it holds more
// than its size limit (1 GB by default): one large output would take the status, the lock entry
// or other outputs with it, and a store that reads "cached" would have lost them. The setting is
// kept in the store's own settings, so a directory written before keeps working and stops
// evicting the first time it is opened here. Every store is opened with the store's own Disk
// (what a cell defined is kept by value: store_value).
py::object open_store(py::handle directory) {
    return global(kDiskcache)
        .attr("Cache")(py::arg("directory") = directory, py::arg("disk") = global(kStoreDisk),
                       py::arg("eviction_policy") = kNoEviction);
}

// Whether `text` holds a lone surrogate (what os.fsdecode makes of a byte that is no UTF-8):
// only such text cannot be encoded as UTF-8, which the store keeps raw text in.
bool holds_surrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// Whether the store library keeps `value` as it is (text, a 64-bit int, a float, bytes).
bool kept_raw(py::handle value) {
    PyObject* raw = value.ptr();
    if (PyUnicode_CheckExact(raw)) return !holds_surrogate(raw);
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
    ~ScopeEntry() { corvel::forget_key(stores_, key_); }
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
[[noreturn]] void raise_store_failure(const StoreFailure& failure, py::handle directory) {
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

// Removes the value files of the store in `directory` (<directory>/<xx>/<yy>/<name>.val) and the
// directories they leave empty. Only for a store that no reader may use (not "cached") and whose
// lock the caller holds: it takes also the files that a failed write left without an entry.
void remove_value_files(py::handle directory) {
    py::object os = global(kOs);
    py::object path = os.attr("path");
    py::object listdir = os.attr("listdir");
    for (py::handle first : corvel::snapshot(listdir(directory))) {
        if (!PyUnicode_Check(first.ptr()) || !hex_level(corvel::message_text(first))) continue;
        py::object outer = path.attr("join")(directory, first);
        if (!corvel::truthy(path.attr("isdir")(outer))) continue;
        for (py::handle second : corvel::snapshot(listdir(outer))) {
            if (!PyUnicode_Check(second.ptr()) || !hex_level(corvel::message_text(second)))
                continue;
            py::object inner = path.attr("join")(outer, second);
            if (!corvel::truthy(path.attr("isdir")(inner))) continue;
            for (py::handle name : corvel::snapshot(listdir(inner))) {
                if (!corvel::truthy(py::str(name).attr("endswith")(kValueSuffix))) continue;
                best_effort([&] { os.attr("remove")(path.attr("join")(inner, name)); });
            }
            best_effort([&] { os.attr("rmdir")(inner); });
        }
        best_effort([&] { os.attr("rmdir")(outer); });
    }
}

void remove_store_files(py::handle directory, bool remove_directory) {
    py::object os = global(kOs);
    py::object join = os.attr("path").attr("join");
    py::object sub = outputs_substore_dir(directory);
    for (py::handle place : {py::handle(sub), directory}) {
        best_effort([&] { remove_value_files(place); });
        for (const char* name : kStoreFiles) {
            best_effort([&] { os.attr("remove")(join(place, name)); });
        }
    }
    // A directory holding anything else stays: rmdir removes only an empty one.
    best_effort([&] { os.attr("rmdir")(sub); });
    if (remove_directory) best_effort([&] { os.attr("rmdir")(directory); });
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
            }));
    corvel::attr_set(m, kOpenStores, py::module_::import("threading").attr("local")());
}

}  // namespace corvel_graph_node
