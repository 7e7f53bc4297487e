// Script export: the pipeline as one plain Python script, formatted like the other exports.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/export_variables.hpp>
#include <corvel/support/modules.hpp>

namespace {

// Provides ScriptExport, a RenderCore subclass that loads the script template in its constructor.
// Its render checks the keyword arguments with require_export_variables before delegating to
// RenderCore.render, so bad variables fail before the template runs. Because RenderCore's
// metaclass is a singleton metaclass, ScriptExport has one shared instance.
const corvel::Name kModule{"corvel_core.misc.templates.script_export"};
constexpr const char* kTemplateFile = "script_export_pipeline.jinja2";
constexpr const char* kInitDoc = "Load the script template file.";
constexpr const char* kRenderDoc =
    "Check the template variables, then render the script as the base class renders: the "
    "template with the keyword arguments as its variables, formatted with black and with its "
    "imports sorted by isort.";

void register_script_export(py::module_& m) {
    py::tuple bases = py::make_tuple(m.attr("RenderCore"));
    py::object cls = corvel::new_class(m, "ScriptExport", bases, nullptr);
    auto init = [](py::object self) {
        // The defining class is fetched from the module by name when the constructor runs, rather
        // than captured when the class is built.
        py::object defining = corvel::module_global(kModule, "ScriptExport");
        corvel::super_of(defining, self).attr("__init__")();
        // This must follow the base constructor, which creates _template_env and resets _template
        // to None.
        self.attr("_template") = self.attr("_template_env").attr("get_template")(kTemplateFile);
    };
    // The script does not read a component's parents, so they are not checked here.
    auto render = [](py::object self, py::kwargs kwargs) {
        // The false flag is what leaves component parents unchecked, unlike the Kubeflow export,
        // which passes true.
        corvel::require_export_variables(kwargs, corvel::module_global(kModule, "Mapping"), false);
        py::object defining = corvel::module_global(kModule, "ScriptExport");
        return corvel::super_of(defining, self).attr("render")(**kwargs);
    };
    corvel::attach(cls, "__init__", corvel::init_method("self", kInitDoc, init));
    corvel::attach(cls, "render",
                   corvel::method("render", "self, /, **kwargs", kRenderDoc, render));
    m.attr("ScriptExport") = cls;
}

}  // namespace

PYBIND11_MODULE(script_export, m) {
    m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");
    m.attr("RenderCore") =
        py::module_::import("corvel_core.misc.templates.render_core").attr("RenderCore");
    register_script_export(m);
}
