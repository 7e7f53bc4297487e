// Script export: the pipeline as one plain Python script, formatted like the other exports.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>

namespace {

constexpr const char* kTemplateFile = "script_export_pipeline.jinja2";
constexpr const char* kInitDoc = "Load the script template file.";

void register_script_export(py::module_& m) {
    py::tuple bases = py::make_tuple(m.attr("RenderCore"));
    py::object cls = corvel::new_class(m, "ScriptExport", bases, nullptr);
    // The class stores this constructor, so it holds the class only weakly.
    py::weakref cls_ref(cls);
    auto init = [cls_ref](py::object self) {
        corvel::super_of(cls_ref(), self).attr("__init__")();
        self.attr("_template") = self.attr("_template_env").attr("get_template")(kTemplateFile);
    };
    corvel::attach(cls, "__init__", corvel::init_method("self", kInitDoc, init));
    m.attr("ScriptExport") = cls;
}

}  // namespace

PYBIND11_MODULE(script_export, m) {
    m.attr("RenderCore") =
        py::module_::import("corvel_core.misc.templates.render_core").attr("RenderCore");
    register_script_export(m);
}
