// The base of the export templates: one instance per template class and process, a
// jinja2 environment over this package's directory, and rendering through the two
// code formatters.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>

namespace {

// Gives every class built with the SingletonInstance metaclass a single instance, kept in one
// table that all such classes share and keyed by the class object, and makes RenderCore such a
// class. RenderCore's constructor builds a jinja2 environment over the directory of this module
// and leaves the template slot empty; a subclass constructor calls it first and then loads its own
// template into that slot. render refuses while the slot is empty, otherwise renders with the
// keyword arguments and passes the text through format_with_black and then format_with_isort.
const corvel::Name kModule{"corvel_core.misc.templates.render_core"};
constexpr const char* kSingletonDoc = "Singleton base class.";
constexpr const char* kNoTemplate = "No Jinja2 templates loaded.";

constexpr const char* kCallDoc =
    "Return the class's one instance, constructing it with these arguments on the first call.";
constexpr const char* kInitDoc = "Build the template environment over the templates directory.";
constexpr const char* kRenderDoc =
    "Render the loaded template with the keyword arguments as its variables, then format the "
    "text with black and sort its imports with isort.";

// PySequence_Contains on a dict tests key membership; a negative result means the lookup itself
// raised (an unhashable key, or an __eq__ that raised), and that Python error is rethrown.
bool has_key(py::handle table, py::handle key) {
    const int found = PySequence_Contains(table.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// Both attributes live on the metaclass, so every class created with it reads the same table and
// the same lock.
void register_singleton_instance(py::module_& m) {
    py::object type = corvel::builtin("type");
    py::object threading = m.attr("threading");
    py::object meta = corvel::new_class(m, "SingletonInstance", py::make_tuple(type), kSingletonDoc,
                                        [&](py::object ns) {
                                            // Keys are class objects, so a subclass gets its own
                                            // entry and its own instance, separate from its
                                            // base's.
                                            ns["_instances"] = py::dict();
                                            // Serialises first constructions only; a class
                                            // that has its instance never takes it.
                                            ns["_lock"] = threading.attr("RLock")();
                                        });
    // The first lookup takes no lock, so once a class has its instance every later call is a plain
    // dictionary read.
    auto call = [](py::object cls, py::args args, py::kwargs kwargs) {
        py::object table = cls.attr("_instances");
        if (!has_key(table, cls)) {
            // The lock is reentrant, so a constructor that itself asks another singleton class for
            // its instance on the same thread enters again instead of blocking on itself.
            corvel::with_context(cls.attr("_lock"), [&](py::object) -> py::object {
                // Another thread may have finished the construction while this one waited.
                if (!has_key(table, cls)) {
                    // Calling type's __call__ through super runs the normal __new__ and __init__
                    // with these arguments; if it raises, nothing is stored and the next call
                    // tries again.
                    py::object instance =
                        corvel::super_of(corvel::module_global(kModule, "SingletonInstance"), cls)
                            .attr("__call__")(*args, **kwargs);
                    table[cls] = instance;
                }
                return py::none();
            });
        }
        // Arguments passed on any call after the first are not used at all.
        return py::object(table[cls]);
    };
    corvel::attach(meta, "__call__",
                   corvel::method("__call__", "cls, /, *args, **kwargs", kCallDoc, call));
    m.attr("SingletonInstance") = meta;
}

void register_render_core(py::module_& m) {
    // Passing the metaclass here makes RenderCore and every class derived from it singletons.
    py::object kwds = py::dict(py::arg("metaclass") = m.attr("SingletonInstance"));
    py::object cls = corvel::new_class(m, "RenderCore", py::tuple(), nullptr, {}, kwds);

    auto init = [](py::object self) {
        // The template files sit next to this module, wherever the package is installed.
        py::object path = corvel::module_global(kModule, "os").attr("path");
        py::object file = corvel::module_global(kModule, "__file__");
        py::object directory = path.attr("abspath")(path.attr("dirname")(file));
        py::object loader = corvel::module_global(kModule, "FileSystemLoader")(directory);
        self.attr("_template_env") =
            corvel::module_global(kModule, "Environment")(py::arg("loader") = loader);
        // None marks "no template loaded"; render checks for it, and subclass constructors replace
        // it.
        self.attr("_template") = py::none();
    };
    auto render = [](py::object self, py::kwargs kwargs) {
        py::object templ = self.attr("_template");
        if (templ.is_none()) corvel::raise_runtime_error(kNoTemplate);
        // The formatters run in a fixed order, black first and isort on its output, each taking
        // the text as the code keyword.
        py::object code = templ.attr("render")(**kwargs);
        code = corvel::module_global(kModule, "format_with_black")(py::arg("code") = code);
        return corvel::module_global(kModule, "format_with_isort")(py::arg("code") = code);
    };
    corvel::attach(cls, "__init__", corvel::init_method("self", kInitDoc, init));
    corvel::attach(cls, "render",
                   corvel::method("render", "self, /, **kwargs", kRenderDoc, render));
    m.attr("RenderCore") = cls;
}

}  // namespace

// The imported names are stored as module attributes because the methods look them up through
// module_global by name at call time.
PYBIND11_MODULE(render_core, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("threading") = py::module_::import("threading");
    py::module_ jinja2 = py::module_::import("jinja2");
    py::module_ utils = py::module_::import("corvel_core.common.utils");
    m.attr("Environment") = jinja2.attr("Environment");
    m.attr("FileSystemLoader") = jinja2.attr("FileSystemLoader");
    m.attr("format_with_black") = utils.attr("format_with_black");
    m.attr("format_with_isort") = utils.attr("format_with_isort");
    register_singleton_instance(m);
    register_render_core(m);
}
