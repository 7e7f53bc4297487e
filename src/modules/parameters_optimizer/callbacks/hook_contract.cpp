// The abstract base of the optimiser's per-trial callbacks.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>

namespace {

// Defines ICorvelHPOCallback, an abstract class built with ABCMeta. Its constructor stores the run
// hook that subclasses post events through. Its __call__ is abstract, so neither this class nor a
// subclass that does not override __call__ can be instantiated.
constexpr const char* kDoc = "Callback interface.";
constexpr const char* kInitDoc = "Keep the server hook that the callback posts its events through.";
constexpr const char* kCallDoc = "Called by the study after each finished trial.";

// The hook is stored unchecked; subclasses test it with is_run_hook before posting, so None simply
// means no events are sent.
void init(py::object self, py::object run_hook) { self.attr("_run_hook") = run_hook; }

// Subclasses that delegate here get None; neither argument is read.
py::object call(py::object /*self*/, py::object /*study*/, py::object /*trial*/) {
    return py::none();
}

void register_callback(py::module_& m) {
    py::dict kwds;
    // The ABCMeta metaclass is what turns the abstract __call__ below into a bar on instantiation.
    kwds["metaclass"] = m.attr("ABCMeta");
    py::object cls = corvel::new_class(
        m, "ICorvelHPOCallback", py::tuple(), kDoc,
        [](py::object ns) {
            ns["__init__"] = corvel::init_method(corvel::from_args, kInitDoc, &init,
                                                 py::arg("run_hook") = py::none());
            // The registered signature names self explicitly, matching the three-parameter C++
            // function.
            ns["__call__"] =
                corvel::abstract_method("__call__", corvel::from_args, kCallDoc, &call,
                                        py::arg("self"), py::arg("study"), py::arg("trial"));
        },
        kwds);
    m.attr("ICorvelHPOCallback") = cls;
}

}  // namespace

PYBIND11_MODULE(hook_contract, m) {
    py::module_ abc = py::module_::import("abc");
    py::module_ optuna = py::module_::import("optuna");
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("Study") = optuna.attr("Study");
    m.attr("Trial") = optuna.attr("Trial");
    m.attr("CorvelRunHook") = py::module_::import("corvel_core.callbacks").attr("CorvelRunHook");
    register_callback(m);
}
