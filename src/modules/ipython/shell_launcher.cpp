// The kernel application of Corvel: an ipykernel application whose output socket is
// either bound (as the base binds it) or connected to a port another process holds.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/values.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const corvel::Name kModule{"corvel_core.ipython.shell_launcher"};
constexpr const char* kDoc = "The IPYKernel application class for Corvel.";

constexpr const char* kBind = "bind";
constexpr const char* kConnect = "connect";
constexpr const char* kTcp = "tcp";
constexpr const char* kIpc = "ipc";

constexpr const char* kIopubDebug = "iopub PUB Channel on port: ";
constexpr const char* kConnectLine = "To connect another client to this kernel, use:";
constexpr const char* kExistingPrefix = "    --existing ";

// Selects the inline backend in the new shell when matplotlib can be imported.
constexpr const char* kStartupCell =
    "try:\n"
    "    import matplotlib\n"
    "except (ImportError, ModuleNotFoundError):\n"
    "    pass\n"
    "else:\n"
    "    matplotlib.rcParams['backend'] = 'module://matplotlib_inline.backend_inline'";

// How long a caller waits for the output thread to re-attach the socket.
constexpr double kRetargetTimeout = 30.0;
constexpr const char* kRetargetTimedOut =
    "The iopub thread did not re-attach the output socket in time.";
constexpr const char* kFirstInitFailed =
    "The kernel application of this process failed in its first initialisation and cannot be "
    "initialised again.";

constexpr const char* kInstanceDoc =
    "Return the kernel application of this process, made by the first call.\n\n"
    "In a forked child, the application, kernel and shell copied from the parent process (and "
    "the event loop of the thread that forked) are the parent's: they are set aside, left as "
    "they are, and the child makes a kernel of its own.";

// Module state: a list of what a forked process copied of the kernels of the processes it
// descends from (see note_inherited), kept referenced for the life of the process.
const corvel::Name kInherited{"_inherited"};
// The classes whose one instance per process the kernel application, its kernel and its shell
// are; each is a module global.
const corvel::Name kApplication{"Application"};
const corvel::Name kKernel{"Kernel"};
const corvel::Name kShell{"InteractiveShell"};
const corvel::Name* const kSingletonRoots[] = {&kApplication, &kKernel, &kShell};

constexpr const char* kConnectSocketDoc =
    "Attach the socket to the port by connecting (or, for port 0 or less, by binding a free "
    "address) according to transport and ip; return the port in use.";
constexpr const char* kInitIopubDoc =
    "Create the IOPub PUB socket, bind or connect it as the output-socket mode says, and start "
    "the iopub thread.";
constexpr const char* kLogConnectionInfoDoc = "Display connection info, and store ports.";
constexpr const char* kInitSignalDoc =
    "Leave SIGINT to the process that this kernel lives in (a pool worker, a celery worker, a "
    "script).";
constexpr const char* kInitializeDoc =
    "Initialize the application with the given output-socket mode ('bind' or 'connect').\n\n"
    "A process initialises its kernel once; a later call reuses the running application and "
    "re-attaches its output socket to the port that the new argument list names.";

// A PUB socket drops what it sends before a subscriber's subscription has reached it, so
// a connected output socket waits this long for the relay's subscription before the
// kernel goes on; with nobody listening it goes on after that.
constexpr long kSubscriptionWaitMs = 3000;

// Instance bookkeeping of how the PUB socket is attached, so that a second
// initialisation can move it: the connected endpoint and the bound port.
constexpr const char* kConnectedAttr = "_iopub_connected_url";
// A worker kernel's output socket's own context, ended by drain_output when the worker ends.
constexpr const char* kOutputContext = "_output_context";
constexpr double kDrainWait = 5.0;
constexpr int kDrainLingerMs = 2000;
constexpr int kDrainPriority = 10;
constexpr const char* kBoundAttr = "_iopub_bound_port";

using corvel::message_text;

// 0 or less asks for a bound socket; a port past 65535 (however large) is refused by name.
long require_port(py::handle port) {
    return corvel::require_int_between(port, "port", LONG_MIN, 65535);
}

std::string numbered_path(py::handle self, long n) {
    return message_text(self.attr("ip")) + "-" + std::to_string(n);
}

py::object connect_socket(py::object self, py::object s, py::object port_obj) {
    long port = require_port(port_obj);
    py::object transport = self.attr("transport");
    const std::string ip = message_text(self.attr("ip"));
    const std::string iface = message_text(transport) + "://" + ip;
    if (corvel::text_equals(transport, kTcp)) {
        if (port <= 0) {
            return s.attr("bind_to_random_port")(iface);
        }
        s.attr("connect")("tcp://" + ip + ":" + std::to_string(port));
    } else if (corvel::text_equals(transport, kIpc)) {
        if (port <= 0) {
            py::object path_cls = corvel::module_global(kModule, "Path");
            long n = 1;
            while (path_cls(numbered_path(self, n)).attr("exists")().cast<bool>()) ++n;
            s.attr("bind")("ipc://" + numbered_path(self, n));
            port = n;
        } else {
            s.attr("connect")("ipc://" + numbered_path(self, port));
        }
    }
    return py::int_(port);
}

// A connecting output socket is an XPUB: SUB peers see a PUB, and their subscriptions
// come back to it, so the kernel can tell when the relay listens.
py::object new_connecting_socket(py::handle context, py::handle zmq) {
    py::object socket = context.attr("socket")(zmq.attr("XPUB"));
    // Report every subscription, also one on a topic that an old peer still holds.
    socket.attr("setsockopt")(zmq.attr("XPUB_VERBOSE"), 1);
    return socket;
}

bool readable(py::handle socket, py::handle zmq, long timeout_ms) {
    return socket.attr("poll")(timeout_ms, zmq.attr("POLLIN")).cast<long>() != 0;
}

// Drops subscription messages of earlier peers, so only a new one ends the next wait.
void drop_subscriptions(py::handle socket, py::handle zmq) {
    while (readable(socket, zmq, 0)) socket.attr("recv")(zmq.attr("NOBLOCK"));
}

// Waits for a subscription to reach the XPUB socket, at most kSubscriptionWaitMs.
void await_subscriber(py::handle socket, py::handle zmq) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kSubscriptionWaitMs);
    while (true) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
        if (left <= 0 || !readable(socket, zmq, left)) return;
        const std::string message = socket.attr("recv")(zmq.attr("NOBLOCK")).cast<std::string>();
        if (!message.empty() && message[0] == 1) return;  // 1: subscribe, 0: unsubscribe
    }
}

void init_iopub(py::object self, py::object context) {
    py::object zmq = corvel::module_global(kModule, "zmq");
    // A worker's output socket has a context of its own (see drain_output).
    py::object own = corvel::attr_or(self, kOutputContext, py::none());
    if (!own.is_none()) context = own;
    py::object mode = self.attr("_iopub_mode");
    py::object socket = corvel::text_equals(mode, kConnect)
                            ? new_connecting_socket(context, zmq)
                            : context.attr("socket")(zmq.attr("PUB"));
    self.attr("iopub_socket") = socket;
    socket.attr("linger") = 1000;
    py::object connected = py::none();
    py::object bound = py::none();
    if (corvel::text_equals(mode, kBind)) {
        self.attr("iopub_port") = self.attr("_bind_socket")(socket, self.attr("iopub_port"));
        bound = self.attr("iopub_port");
    } else if (corvel::text_equals(mode, kConnect)) {
        py::object requested = self.attr("iopub_port");
        self.attr("iopub_port") = self.attr("_connect_socket")(socket, requested);
        if (requested.cast<long>() <= 0) {
            bound = self.attr("iopub_port");
        } else {
            const std::string transport = message_text(self.attr("transport"));
            const std::string port = message_text(self.attr("iopub_port"));
            connected =
                py::str(transport == kTcp ? "tcp://" + message_text(self.attr("ip")) + ":" + port
                                          : "ipc://" + message_text(self.attr("ip")) + "-" + port);
            await_subscriber(socket, zmq);
        }
    }
    self.attr(kConnectedAttr) = connected;
    self.attr(kBoundAttr) = bound;
    self.attr("log").attr("debug")(kIopubDebug + message_text(self.attr("iopub_port")));
    self.attr("configure_tornado_logger")();
    py::object thread =
        corvel::module_global(kModule, "IOPubThread")(socket, py::arg("pipe") = true);
    self.attr("iopub_thread") = thread;
    thread.attr("start")();
    self.attr("iopub_socket") = thread.attr("background_socket");
}

void log_connection_info(py::object self) {
    py::object connection_file = self.attr("connection_file");
    py::object path = corvel::module_global(kModule, "Path")(connection_file);
    py::object basename = path.attr("name");
    py::object tail = connection_file;
    if (basename.equal(connection_file) ||
        py::str(path.attr("parent")).equal(self.attr("connection_dir"))) {
        tail = basename;
    }
    py::list lines;
    lines.append(py::str(kConnectLine));
    lines.append(py::str(kExistingPrefix + message_text(tail)));
    py::object log = self.attr("log");
    for (py::handle line : lines) log.attr("info")(line);
    const long info = corvel::module_global(kModule, "logging").attr("INFO").cast<long>();
    const long level = py::int_(self.attr("log_level")).cast<long>();
    if (!py::bool_(self.attr("parent_handle")) && level <= info) {
        py::object print = corvel::builtin("print");
        py::object out = corvel::module_global(kModule, "sys").attr("__stdout__");
        print(corvel::module_global(kModule, "_ctrl_c_message"), py::arg("file") = out);
        for (py::handle line : lines) print(line, py::arg("file") = out);
    }
    py::dict ports;
    ports["shell"] = self.attr("shell_port");
    ports["iopub"] = self.attr("iopub_port");
    ports["stdin"] = self.attr("stdin_port");
    ports["hb"] = self.attr("hb_port");
    ports["control"] = self.attr("control_port");
    self.attr("_ports") = ports;
}

void require_argv(py::handle argv) {
    if (argv.is_none()) return;
    if (!PyList_Check(argv.ptr())) {
        corvel::raise_type_error("argv must be a list of str or None, not " +
                                 corvel::type_name(argv));
    }
    for (py::handle item : argv) {
        if (!PyUnicode_Check(item.ptr())) {
            corvel::raise_type_error("argv must be a list of str, not a list holding " +
                                     corvel::type_name(item));
        }
    }
}

// The port options that execution passes ("--iopub=5555" and the like): each names a port
// alias of the base class and gives it plain decimal digits. Returns false for anything
// else, which the base class's own parser has to read.
bool simple_port_options(py::handle argv, long& iopub) {
    static const char* const kPortOptions[] = {
        "--shell=", "--iopub=", "--control=", "--stdin=", "--hb="};
    iopub = 0;  // the base class's default when the option is absent
    bool seen = false;
    for (py::handle item : py::reinterpret_borrow<py::list>(argv)) {
        std::string option;
        // A lone surrogate: the base class's parser reads it. Nothing else is dropped.
        if (!corvel::utf8_text(item, option)) return false;
        const char* prefix = nullptr;
        for (const char* candidate : kPortOptions) {
            if (option.compare(0, std::strlen(candidate), candidate) == 0) prefix = candidate;
        }
        if (prefix == nullptr) return false;
        const std::string digits = option.substr(std::strlen(prefix));
        // Nine digits at most, so the value fits a long wherever this runs.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        if (std::strcmp(prefix, "--iopub=") == 0) {
            if (seen) return false;
            seen = true;
            iopub = std::stol(digits);
        }
    }
    return true;
}

// The output port that an argument list asks for, read by a throwaway application
// of the base class so the running one keeps its own settings.
long requested_iopub_port(py::handle argv) {
    // The base class's parser takes milliseconds, paid by every execution in a pool
    // worker; the argument list that execution passes is read here directly.
    long simple = 0;
    if (simple_port_options(argv, simple)) return simple;
    py::object probe = corvel::module_global(kModule, "IPKernelApp")();
    probe.attr("parse_command_line")(argv);
    return py::int_(probe.attr("iopub_port")).cast<long>();
}

// A socket made for binding is a plain PUB, which cannot tell when a subscriber has
// joined: moving it to a relay replaces it by a connecting socket on the same context
// (on the iopub thread, its only user). Its own port closes with it.
py::object connecting_socket(py::handle self, py::handle thread, py::object socket,
                             py::handle zmq) {
    if (socket.attr("socket_type").equal(zmq.attr("XPUB"))) return socket;
    py::object fresh = new_connecting_socket(socket.attr("context"), zmq);
    fresh.attr("linger") = socket.attr("linger");
    thread.attr("socket") = fresh;
    socket.attr("close")();
    self.attr(kConnectedAttr) = py::none();
    self.attr(kBoundAttr) = py::none();
    return fresh;
}

// Runs on the iopub thread, the only user of the PUB socket: moves the socket to
// the requested port and records the new attachment.
void retarget(py::object self, const std::string& mode, long port) {
    py::object thread = self.attr("iopub_thread");
    py::object socket = thread.attr("socket");
    py::object connected = self.attr(kConnectedAttr);
    py::object bound = self.attr(kBoundAttr);
    if (mode == kConnect && port > 0) {
        const std::string ip = message_text(self.attr("ip"));
        const std::string transport = message_text(self.attr("transport"));
        std::string url;
        if (transport == kTcp) {
            url = "tcp://" + ip + ":" + std::to_string(port);
        } else if (transport == kIpc) {
            url = "ipc://" + ip + "-" + std::to_string(port);
        } else {
            return;
        }
        if (!connected.is_none() && message_text(connected) == url) return;
        py::object zmq = corvel::module_global(kModule, "zmq");
        socket = connecting_socket(self, thread, socket, zmq);
        connected = self.attr(kConnectedAttr);
        if (!connected.is_none()) socket.attr("disconnect")(connected);
        self.attr(kConnectedAttr) = py::none();
        drop_subscriptions(socket, zmq);
        socket.attr("connect")(url);
        self.attr(kConnectedAttr) = py::str(url);
        self.attr("iopub_port") = py::int_(port);
        await_subscriber(socket, zmq);
    } else if (mode == kConnect || mode == kBind) {
        if (!connected.is_none()) {
            socket.attr("disconnect")(connected);
            self.attr(kConnectedAttr) = py::none();
        }
        if (bound.is_none()) {
            bound = mode == kBind ? self.attr("_bind_socket")(socket, py::int_(port))
                                  : self.attr("_connect_socket")(socket, py::int_(0));
            self.attr(kBoundAttr) = bound;
        }
        self.attr("iopub_port") = bound;
    }
}

// retarget() as a job of the iopub thread: its outcome goes into `outcome` ("error", when it
// failed) and `done` is set on every way out, as the caller waits on it.
void retarget_job(py::object self, const std::string& mode, long port, py::object done,
                  py::dict outcome) {
    try {
        retarget(self, mode, port);
    } catch (py::error_already_set& e) {
        // With its traceback: raised again on the caller's thread, it shows where it failed.
        outcome["error"] = corvel::exception_of(e);
    } catch (const std::exception& e) {
        outcome["error"] = corvel::builtin("RuntimeError")(e.what());
    }
    done.attr("set")();
}

// Whether retarget() would leave everything as it is: the socket is already attached as
// asked. Read on the caller's thread, which is the only one that asks for a move, so
// no move is under way while it looks.
bool already_attached(py::handle self, const std::string& mode, long port) {
    py::object connected = self.attr(kConnectedAttr);
    if (mode == kConnect && port > 0) {
        const std::string transport = message_text(self.attr("transport"));
        if (connected.is_none() || (transport != kTcp && transport != kIpc)) return false;
        const std::string ip = message_text(self.attr("ip"));
        const std::string url = transport == kTcp ? "tcp://" + ip + ":" + std::to_string(port)
                                                  : "ipc://" + ip + "-" + std::to_string(port);
        return message_text(connected) == url;
    }
    if (mode != kConnect && mode != kBind) return true;
    py::object bound = self.attr(kBoundAttr);
    return connected.is_none() && !bound.is_none() &&
           py::object(self.attr("iopub_port")).equal(bound);
}

// A process keeps one kernel: the second initialisation (a reused pool worker) moves
// the running output socket instead of building a second kernel, which would fail.
void reinitialize(py::object self, py::object argv, py::object iopub_mode) {
    // Sockets made but no output thread, or no kernel: the first initialisation broke off,
    // and the base refuses to make its sockets twice.
    py::object thread = self.attr("iopub_thread");
    if (thread.is_none() || self.attr("kernel").is_none())
        corvel::raise_runtime_error(kFirstInitFailed);
    if (argv.is_none() || !PyUnicode_Check(iopub_mode.ptr())) {
        self.attr("_iopub_mode") = iopub_mode;
        return;
    }
    const long port = requested_iopub_port(argv);
    const std::string mode = corvel::message_text(iopub_mode);
    // A pool worker runs job after job with the same port: nothing to move, and no round
    // trip through the output thread.
    if (already_attached(self, mode, port)) {
        self.attr("_iopub_mode") = iopub_mode;
        return;
    }
    py::object done = corvel::module_global(kModule, "threading").attr("Event")();
    py::dict outcome;
    // Everything the job needs is an argument of the partial: a capturing callable would hold
    // them where the garbage collector cannot see.
    py::object job = corvel::module_global(kModule, "partial")(
        py::cpp_function(&retarget_job), self, py::str(mode), port, done, outcome);
    thread.attr("schedule")(job);
    if (!done.attr("wait")(kRetargetTimeout).cast<bool>())
        corvel::raise_runtime_error(kRetargetTimedOut);
    if (outcome.contains("error")) {
        py::object error = outcome["error"];
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    self.attr("_iopub_mode") = iopub_mode;
}

py::object initialize(py::object self, py::object argv, py::object iopub_mode) {
    require_argv(argv);
    if (!self.attr("context").is_none()) {
        reinitialize(self, argv, iopub_mode);
        return py::none();
    }
    self.attr("_iopub_mode") = iopub_mode;
    // This kernel lives inside a process that someone else runs (a pool worker, a celery
    // worker, a script): the process's descriptors 1 and 2 stay its own. The base would
    // swap them for pipes, which needs streams with real descriptors (celery's logging
    // proxies have none) and moves the host's low-level output into the kernel. The
    // command line may still turn the capture on; it is read after this default.
    self.attr("capture_fd_output") = py::bool_(false);
    // A kernel given its argument list is a worker's (a pool's, a task queue's): its shell keeps
    // no history, and so never opens the user's history database, which another kernel may hold
    // locked (IPython would move it aside as corrupt and start an empty one); its output socket
    // gets a context of its own, which the worker's exit drains.
    const bool worker = !argv.is_none();
    if (worker) {
        self.attr("config").attr("HistoryManager").attr("enabled") = py::bool_(false);
        self.attr(kOutputContext) = corvel::module_global(kModule, "zmq").attr("Context")();
    }
    py::object cls = corvel::module_global(kModule, "CorvelIPShellLauncher");
    corvel::super_of(cls, self).attr("initialize")(py::arg("argv") = argv);
    if (worker) {
        corvel::module_global(kModule, "multiprocessing_util")
            .attr("Finalize")(py::none(), corvel::module_global(kModule, "_drain_output"),
                              py::arg("args") = py::make_tuple(self),
                              py::arg("exitpriority") = kDrainPriority);
    }
    py::object shell = self.attr("shell");
    if (py::bool_(shell)) {
        shell.attr("run_cell")(py::arg("raw_cell") = kStartupCell,
                               py::arg("store_history") = false);
    }
    return py::none();
}

// A worker that ends (a pool's maxtasksperchild, its pool closed) sends what its kernel has
// published before it goes: a process that exits leaves unsent whatever its output socket still
// queues, and the last lines of a run and the mark that tells the relay the run is over would be
// lost. The output thread passes on everything given to it and stops; then the output socket's
// own context is ended with a linger, which waits until the queued messages are sent (or the
// linger has passed). Run by multiprocessing's exit handler, in the worker and at its end only.
void drain_output(py::object app) {
    py::object context = corvel::attr_or(app, kOutputContext, py::none());
    if (context.is_none() || corvel::truthy(context.attr("closed"))) return;
    py::object threading = corvel::module_global(kModule, "threading");
    py::object thread = corvel::attr_or(app, "iopub_thread", py::none());
    py::object runner = corvel::attr_or(thread, "thread", py::none());
    if (!runner.is_none() && corvel::truthy(runner.attr("is_alive")())) {
        py::object done = threading.attr("Event")();
        thread.attr("schedule")(done.attr("set"));
        done.attr("wait")(kDrainWait);
        thread.attr("stop")();
    }
    // A thread still alive at exit (a daemon thread of a run, still printing) sends through
    // sockets of this context itself once the output thread has stopped: ending the context
    // would close them under it, and libzmq aborts the process. Such a thread's output was
    // never bound to reach the front end; the exit must stay clean. The kernel's own heartbeat
    // and control threads write nothing at a worker's end: no front end talks to a worker.
    py::object heartbeat = corvel::module_global(kModule, "Heartbeat");
    py::object control = corvel::module_global(kModule, "ControlThread");
    py::object current = threading.attr("current_thread")();
    for (py::handle other : threading.attr("enumerate")()) {
        if (other.is(current) || other.is(runner) || py::isinstance(other, heartbeat) ||
            py::isinstance(other, control)) {
            continue;
        }
        if (corvel::truthy(other.attr("is_alive")())) return;
    }
    context.attr("destroy")(py::arg("linger") = kDrainLingerMs);
}

// The event loop that the calling thread has set, or None; none is made for it.
py::object current_event_loop() {
    py::object policy = corvel::module_global(kModule, "asyncio").attr("get_event_loop_policy")();
    py::object local = corvel::attr_or(policy, "_local", py::none());
    return local.is_none() ? local : corvel::attr_or(local, "_loop", py::none());
}

// The list of what was inherited, as the module holds it.
py::list inherited_list() {
    py::object noted = corvel::module_global(kModule, kInherited);
    if (!PyList_Check(noted.ptr())) {
        corvel::raise_type_error(std::string(kInherited.text()) + " must be a list, not " +
                                 corvel::type_name(noted));
    }
    return py::reinterpret_borrow<py::list>(noted);
}

bool holds(py::handle list, py::handle item) {
    for (py::handle held : list) {
        if (held.ptr() == item.ptr()) return true;
    }
    return false;
}

void keep(py::list inherited, py::handle item) {
    if (!item.is_none() && !holds(inherited, item)) inherited.append(item);
}

// The TCP ports of the kernel application `app`: its five channels and the port on which its
// output thread gathers the output of its subprocesses.
std::set<int> kernel_ports(py::handle app) {
    std::set<int> ports;
    if (app.is_none() || message_text(corvel::attr_or(app, "transport", py::str(""))) != kTcp) {
        return ports;
    }
    for (const char* name : {"shell_port", "iopub_port", "stdin_port", "hb_port", "control_port"}) {
        py::object port = corvel::attr_or(app, name, py::none());
        if (PyLong_Check(port.ptr())) ports.insert(port.cast<int>());
    }
    py::object thread = corvel::attr_or(app, "iopub_thread", py::none());
    py::object pipe = corvel::attr_or(thread, "_pipe_port", py::none());
    if (PyLong_Check(pipe.ptr())) ports.insert(pipe.cast<int>());
    ports.erase(0);
    return ports;
}

// The TCP port at one end of the socket `fd` (`name` is getsockname or getpeername), or -1.
int socket_port(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return -1;
}

// A forked child closes its copies of the sockets of its parent's kernel (listening on, accepted
// on, or connected to the kernel's ports): it cannot serve them, and were it to outlive the kernel,
// it would keep the kernel's ports taken. The parent's own sockets stay open in the parent.
void close_inherited_ports() {
    const std::set<int> ports =
        kernel_ports(corvel::module_global(kModule, kApplication).attr("_instance"));
    if (ports.empty()) return;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    std::vector<int> found;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        const int number = static_cast<int>(fd);
        if (ports.count(socket_port(number, getsockname)) != 0 ||
            ports.count(socket_port(number, getpeername)) != 0) {
            found.push_back(number);
        }
    }
    closedir(fds);
    for (int fd : found) close(fd);
}

// Runs in every forked child. A child copies its parent's kernel application, kernel and shell
// (the singletons of their classes) and the forking thread's event loop, but none of the
// threads that serve them; the loop's selector is the very epoll instance the parent waits on,
// so a child that registered its own sockets there would wake the parent for events it cannot
// read. What is there is noted, and kept referenced with what earlier forks noted, so that
// nothing of it is finalised in the child (an unclosed loop that is collected closes itself,
// unregistering from that epoll).
void note_inherited() {
    close_inherited_ports();
    py::list inherited = inherited_list();
    for (const corvel::Name* root : kSingletonRoots)
        keep(inherited, corvel::module_global(kModule, *root).attr("_instance"));
    keep(inherited, current_event_loop());
}

// The sys stream `name` goes back to the interpreter's own when it is a stream of the inherited
// application: its output thread does not exist here, and flushing it could wait for ever on a
// lock that a thread of the parent held at the fork.
void drop_inherited_stream(py::handle app, const char* name) {
    py::object sys = corvel::module_global(kModule, "sys");
    py::object thread = corvel::attr_or(app, "iopub_thread", py::none());
    if (thread.is_none()) return;
    py::object stream = sys.attr(name);
    if (corvel::attr_or(stream, "pub_thread", py::none()).ptr() == thread.ptr())
        sys.attr(name) = sys.attr(("__" + std::string(name) + "__").c_str());
}

// A process forked before this module was loaded in its parent took no note. What it copied of
// a kernel still shows: an application whose output thread does not run here (a fork leaves
// the child only the thread that forked), with its kernel and shell, and an event loop that
// says it is running while this thread does not run it. They join the noted ones.
void note_left_unnoted(py::list inherited) {
    py::object app = corvel::module_global(kModule, kApplication).attr("_instance");
    py::object thread = corvel::attr_or(app, "iopub_thread", py::none());
    py::object runner = corvel::attr_or(thread, "thread", py::none());
    if (!runner.is_none() && !corvel::truthy(runner.attr("is_alive")())) {
        keep(inherited, app);
        for (const char* part : {"kernel", "shell"})
            keep(inherited, corvel::attr_or(app, part, py::none()));
    }
    py::object loop = current_event_loop();
    if (!loop.is_none() && corvel::truthy(loop.attr("is_running")()) &&
        corvel::module_global(kModule, "asyncio").attr("_get_running_loop")().ptr() != loop.ptr())
        keep(inherited, loop);
}

// Sets aside what the parent left here, where it is still in place: the singletons are cleared
// (the objects themselves stay as they are, and stay referenced), and the thread's event loop
// is replaced by a new one. Nothing that the parent process owns is closed or used.
void set_aside_inherited() {
    py::list inherited = inherited_list();
    note_left_unnoted(inherited);
    if (inherited.empty()) return;
    py::object loop = current_event_loop();
    for (py::handle item : corvel::copy_list(inherited)) {
        for (const corvel::Name* root : kSingletonRoots) {
            py::object cls = corvel::module_global(kModule, *root);
            if (py::object(cls.attr("_instance")).ptr() != item.ptr()) continue;
            for (const char* name : {"stdout", "stderr"}) drop_inherited_stream(item, name);
            py::type::of(item).attr("clear_instance")();
        }
        if (item.ptr() == loop.ptr()) {
            py::object asyncio = corvel::module_global(kModule, "asyncio");
            asyncio.attr("set_event_loop")(asyncio.attr("new_event_loop")());
        }
    }
}

py::object instance(py::object cls, py::args args, py::kwargs kwargs) {
    set_aside_inherited();
    py::object defining = corvel::module_global(kModule, "CorvelIPShellLauncher");
    return corvel::super_of(defining, cls).attr("instance")(*args, **kwargs);
}

void register_launcher(py::module_& m) {
    py::object base = m.attr("IPKernelApp");
    py::object mode_type = m.attr("Literal")[py::make_tuple(kBind, kConnect)];
    py::object cls = corvel::new_class(m, "CorvelIPShellLauncher", py::make_tuple(base), kDoc,
                                       [&](py::object ns) {
                                           py::dict annotations;
                                           annotations["_iopub_mode"] = mode_type;
                                           ns["__annotations__"] = annotations;
                                           ns["_iopub_mode"] = py::str(kBind);
                                       });
    corvel::attach(cls, "_connect_socket",
                   corvel::method("_connect_socket", corvel::from_args, kConnectSocketDoc,
                                  &connect_socket, py::arg("s"), py::arg("port")));
    corvel::attach(cls, "init_iopub",
                   corvel::method("init_iopub", corvel::from_args, kInitIopubDoc, &init_iopub,
                                  py::arg("context")));
    // The base ignores SIGINT for good, as a kernel of its own process may; in a pool worker that
    // would keep the front end's interrupt from ending the runs the worker holds.
    corvel::attach(cls, "init_signal",
                   corvel::method("init_signal", "self", kInitSignalDoc, [](py::object) {}));
    corvel::attach(
        cls, "log_connection_info",
        corvel::method("log_connection_info", "self", kLogConnectionInfoDoc, &log_connection_info));
    py::object init =
        corvel::method("initialize", corvel::from_args, kInitializeDoc, &initialize,
                       py::arg("argv") = py::none(), py::arg("iopub_mode") = py::str(kBind));
    corvel::attach(cls, "initialize", m.attr("catch_config_error")(init));
    corvel::attach(
        cls, "instance",
        corvel::classmethod("instance", "cls, *args, **kwargs", kInstanceDoc, &instance));
    m.attr("CorvelIPShellLauncher") = cls;
}

}  // namespace

PYBIND11_MODULE(shell_launcher, m) {
    m.attr("logging") = py::module_::import("logging");
    m.attr("sys") = py::module_::import("sys");
    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("threading") = py::module_::import("threading");
    m.attr("partial") = py::module_::import("functools").attr("partial");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("zmq") = py::module_::import("zmq");
    m.attr("multiprocessing_util") = py::module_::import("multiprocessing.util");
    m.attr("IOPubThread") = py::module_::import("ipykernel.iostream").attr("IOPubThread");
    m.attr("Heartbeat") = py::module_::import("ipykernel.heartbeat").attr("Heartbeat");
    m.attr("ControlThread") = py::module_::import("ipykernel.control").attr("ControlThread");
    py::module_ kernelapp = py::module_::import("ipykernel.kernelapp");
    m.attr("IPKernelApp") = kernelapp.attr("IPKernelApp");
    m.attr("_ctrl_c_message") = kernelapp.attr("_ctrl_c_message");
    m.attr("catch_config_error") =
        py::module_::import("IPython.core.application").attr("catch_config_error");
    try {
        m.attr("Literal") = py::module_::import("typing").attr("Literal");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        m.attr("Literal") = py::module_::import("typing_extensions").attr("Literal");
    }
    corvel::attr_set(m, kApplication,
                     py::module_::import("traitlets.config.application").attr("Application"));
    corvel::attr_set(m, kKernel, py::module_::import("ipykernel.kernelbase").attr("Kernel"));
    corvel::attr_set(m, kShell,
                     py::module_::import("IPython.core.interactiveshell").attr("InteractiveShell"));
    register_launcher(m);
    corvel::def(m, "_drain_output", "app",
                "Send what the worker kernel app has published, then end its output socket's "
                "context (at the worker's exit).",
                &drain_output);
    corvel::attr_set(m, kInherited, py::list());
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function(&note_inherited));
}
