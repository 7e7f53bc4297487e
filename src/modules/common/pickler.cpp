// cloudpickle's pickler with the registration interface of multiprocessing's
// ForkingPickler, for code written against that interface.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/modules.hpp>

namespace {

const corvel::Name kModule{"corvel_core.common.pickler"};

constexpr const char* kDoc =
    "Add a .register() method of multiprocessing.reduction.ForkingPickler by inheriting from "
    "cloudpickle.Pickler.";
constexpr const char* kInitDoc = "Create a pickler that writes to the binary stream `file`.";
constexpr const char* kRegisterDoc = "Register a reduce function for a type.";

void register_forking_pickler(py::module_& m) {
    py::object base = m.attr("cloudpickle").attr("Pickler");
    py::object cls =
        corvel::new_class(m, "CorvelForkingPickler", py::make_tuple(base), kDoc, [](py::object ns) {
            // One mapping for the class and every subclass that has none of its own.
            ns["_extra_reducers"] = py::dict();
            ns["__init__"] = corvel::init_method(
                corvel::from_args, kInitDoc,
                [](py::object self, py::object file, py::object protocol,
                   py::object buffer_callback) {
                    // The defining class, found through the module: capturing it here
                    // would tie the class to its own member in a cycle the GC cannot see.
                    py::object defining = corvel::module_global(kModule, "CorvelForkingPickler");
                    corvel::super_of(defining, self)
                        .attr("__init__")(py::arg("file") = file, py::arg("protocol") = protocol,
                                          py::arg("buffer_callback") = buffer_callback);
                },
                py::arg("file"), py::arg("protocol") = py::none(),
                py::arg("buffer_callback") = py::none());
            // Registrations are recorded only; serialisation stays cloudpickle's own.
            ns["register"] = corvel::classmethod(
                "register", corvel::from_args, kRegisterDoc,
                [](py::object cls, py::object type, py::object reduce) {
                    cls.attr("_extra_reducers")[type] = reduce;
                },
                py::arg("cls"), py::arg("type"), py::arg("reduce"));
        });
    m.attr("CorvelForkingPickler") = cls;
}

}  // namespace

PYBIND11_MODULE(pickler, m) {
    m.attr("cloudpickle") = py::module_::import("cloudpickle");
    register_forking_pickler(m);
}
