// Logging for classes of the pipeline layer: a console logger per class and one
// size-rotating log file per process, plus two switches on the application's root
// logger (handler level, file name).
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/thread_exit.hpp>
#include <corvel/support/values.hpp>

#include <string>

namespace {

const corvel::Name kModule{"corvel_core.common.mixins"};

constexpr const char* kDoc = "A mixin class to add logging.";
constexpr const char* kInitDoc =
    "Pass every argument on to the next constructor, then set up the class logger.";
constexpr const char* kLoggerDoc = "The logger of this object's class.";
constexpr const char* kSetLevelDoc = "Set the level of the first handler of the root logger.";
constexpr const char* kSetFilenameDoc =
    "Move the rotating log files of the root logger to FILE_LOGS_DIR/<filename>.log.";

constexpr const char* kFormat = "%(asctime)s %(name)s.%(funcName)s() %(levelname)s: %(message)s";
constexpr const char* kDateFormat = "[%Y-%m-%d %H:%M:%S]";
constexpr long kMaxBytes = 10485760;
constexpr long kBackupCount = 10;
constexpr const char* kEncoding = "utf-8";

// The rotating handler that every class logger of this process shares: one
// handler per file, so rotation never races another handler on the same file.
constexpr const char* kSharedHandler = "_process_file_handler";

py::object global(const char* name) { return corvel::module_global(kModule, name); }

py::object logging() { return global("logging"); }

py::object rotating_handler_type() {
    return global("logging_handlers").attr("RotatingFileHandler");
}

py::object get_logger(py::handle name) { return logging().attr("getLogger")(name); }

py::object root_logger() { return get_logger(global("ROOT_LOGGER_NAME")); }

py::str process_log_path() {
    py::object os = global("os");
    py::str file = py::str(global("ROOT_LOGGER_NAME")) + py::str("-") +
                   py::str(os.attr("getpid")()) + py::str(".log");
    return os.attr("path").attr("join")(global("FILE_LOGS_DIR"), file);
}

py::object make_rotating_handler(py::handle path, bool delay) {
    return rotating_handler_type()(path, py::arg("maxBytes") = kMaxBytes,
                                   py::arg("backupCount") = kBackupCount,
                                   py::arg("encoding") = kEncoding, py::arg("delay") = delay);
}

// The shared file handler of this process, made on first use.
py::object process_file_handler(py::handle formatter) {
    py::object existing = global(kSharedHandler);
    if (!existing.is_none()) return existing;
    py::object handler = make_rotating_handler(process_log_path(), false);
    handler.attr("setFormatter")(formatter);
    handler.attr("setLevel")(logging().attr("DEBUG"));
    // Opening the file may have let another thread make one meanwhile: keep theirs.
    existing = global(kSharedHandler);
    if (!existing.is_none()) {
        handler.attr("close")();
        return existing;
    }
    corvel::loaded_module(kModule).attr(kSharedHandler) = handler;
    return handler;
}

py::object class_logger(py::handle self) {
    py::object qualname = py::type::handle_of(self).attr("__qualname__");
    return get_logger(py::str(global("ROOT_LOGGER_NAME")) + py::str(".") + py::str(qualname));
}

void set_up_class_logger(py::object logger) {
    py::object log = logging();
    py::object formatter = log.attr("Formatter")(kFormat, kDateFormat);
    py::object console = log.attr("StreamHandler")();
    console.attr("setFormatter")(formatter);
    console.attr("setLevel")(log.attr("INFO"));
    logger.attr("addHandler")(console);
    py::object dir = global("FILE_LOGS_DIR");
    py::object os = global("os");
    if (!os.attr("path").attr("exists")(dir).cast<bool>()) {
        os.attr("makedirs")(dir, py::arg("exist_ok") = true);
    }
    logger.attr("addHandler")(process_file_handler(formatter));
    logger.attr("propagate") = false;
}

void init(py::object self, py::args args, py::kwargs kwargs) {
    py::object defining = global("LoggingMixin");
    corvel::super_of(defining, self).attr("__init__")(*args, **kwargs);
    py::object logger = class_logger(self);
    if (py::len(logger.attr("handlers")) == 0) set_up_class_logger(logger);
    self.attr("logger").attr("setLevel")(logging().attr("DEBUG"));
}

py::object logger_property(py::object self) { return class_logger(self); }

void set_root_logging_level(py::object level) {
    corvel::require_int(level, "level");
    py::list handlers = root_logger().attr("handlers");
    handlers[0].attr("setLevel")(level);
}

// Appends the bytes of `from` to the existing file `to`. A byte copy keeps every
// record as written, line endings and undecodable bytes included.
void append_file(py::handle from, py::handle to) {
    py::object open = corvel::builtin("open");
    py::object copy = global("shutil").attr("copyfileobj");
    corvel::with_context(open(from, "rb"), [&](py::object source) -> py::object {
        return corvel::with_context(open(to, "ab"), [&](py::object target) -> py::object {
            copy(source, target);
            return py::none();
        });
    });
}

void set_logging_filename(py::object filename) {
    if (!PyUnicode_Check(filename.ptr())) {
        corvel::raise_type_error("filename must be a str, not " + corvel::type_name(filename));
    }
    py::object os_path = global("os").attr("path");
    py::object rotating = rotating_handler_type();
    py::object root = root_logger();
    py::object new_path = os_path.attr("join")(global("FILE_LOGS_DIR"), filename + py::str(".log"));
    // Handlers attached below are not visited again.
    py::list snapshot = root.attr("handlers").attr("copy")();
    for (py::handle handler : snapshot) {
        if (!py::isinstance(handler, rotating)) continue;
        py::object old_path = handler.attr("baseFilename");
        // "./x" or "a/../x" may name the current file too: appending a file to
        // itself and deleting it would lose the log.
        if (old_path.equal(new_path) ||
            os_path.attr("realpath")(old_path).equal(os_path.attr("realpath")(new_path))) {
            continue;
        }
        py::object formatter = handler.attr("formatter");
        py::object level = handler.attr("level");
        // Closed (so every record is on disk) but still attached until the file has moved
        // and its successor is in place: a switch that fails (a missing directory, say)
        // keeps the handler, which reopens its own file on the next record. Its lock keeps
        // other threads' records out meanwhile.
        handler.attr("acquire")();
        corvel::finally(
            [&] {
                handler.attr("close")();
                py::object os = global("os");
                if (corvel::truthy(os_path.attr("exists")(new_path))) {
                    append_file(old_path, new_path);
                    os.attr("remove")(old_path);
                } else {
                    os.attr("rename")(old_path, new_path);
                }
                py::object moved = make_rotating_handler(new_path, false);
                moved.attr("setFormatter")(formatter);
                moved.attr("setLevel")(level);
                root.attr("addHandler")(moved);
                root.attr("removeHandler")(handler);
            },
            [&] { handler.attr("release")(); });
    }
}

// A forked child inherits the parent's open log file. Writing through it would
// mix both processes' records in one file, each rotating it under the other:
// give the child a file of its own, opened only when the child first logs.
void after_fork_in_child() {
    py::object inherited = global(kSharedHandler);
    if (inherited.is_none()) return;
    py::object own = make_rotating_handler(process_log_path(), true);
    own.attr("setFormatter")(inherited.attr("formatter"));
    own.attr("setLevel")(inherited.attr("level"));
    corvel::loaded_module(kModule).attr(kSharedHandler) = own;
    py::object log = logging();
    py::object logger_type = log.attr("Logger");
    // Reading a logger's handlers may run code that registers loggers: iterate a copy.
    py::object registry = log.attr("Logger").attr("manager").attr("loggerDict");
    for (py::handle item : corvel::snapshot_items(registry)) {
        py::object logger = py::reinterpret_borrow<py::tuple>(item)[1];
        if (!py::isinstance(logger, logger_type)) continue;
        py::list handlers = logger.attr("handlers");
        for (size_t i = 0; i < handlers.size(); ++i) {
            if (py::object(handlers[i]).is(inherited)) handlers[i] = own;
        }
    }
    // Only this process's copy of the descriptor is closed.
    inherited.attr("close")();
}

void register_logging_mixin(py::module_& m) {
    py::object cls =
        corvel::new_class(m, "LoggingMixin", py::make_tuple(), kDoc, [](py::object ns) {
            ns["__init__"] = corvel::init_method("self, *args, **kwargs", kInitDoc, &init);
            ns["logger"] = corvel::read_only_property("logger", kLoggerDoc, &logger_property);
            ns["set_root_logging_level"] =
                corvel::staticmethod("set_root_logging_level", corvel::from_args, kSetLevelDoc,
                                     &set_root_logging_level, py::arg("level"));
            ns["set_logging_filename"] =
                corvel::staticmethod("set_logging_filename", corvel::from_args, kSetFilenameDoc,
                                     &set_logging_filename, py::arg("filename"));
        });
    m.attr("LoggingMixin") = cls;
}

}  // namespace

PYBIND11_MODULE(mixins, m) {
    py::module_ os = py::module_::import("os");
    m.attr("logging") = py::module_::import("logging");
    m.attr("logging_handlers") = py::module_::import("logging.handlers");
    m.attr("os") = os;
    m.attr("shutil") = py::module_::import("shutil");
    py::object app_name = py::module_::import("corvel_core.common.info").attr("APP_NAME");
    m.attr("ROOT_LOGGER_NAME") = app_name;
    // Fixed here: a later change of the working directory does not move the logs.
    m.attr("FILE_LOGS_DIR") = os.attr("path").attr("join")(
        os.attr("getcwd")(), py::str(".") + py::str(app_name) + py::str("-logs"));
    m.attr(kSharedHandler) = py::none();
    register_logging_mixin(m);
    os.attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(&after_fork_in_child));
}
