// Kubeflow export: the template renders a program that builds the pipeline (or one
// component) with the Kubeflow Pipelines SDK; the export runs that program from a
// temporary directory and returns the YAML it writes.
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/context.hpp>
#include <corvel/support/export_variables.hpp>
#include <corvel/support/modules.hpp>

#include <string>

namespace {

const corvel::Name kModule{"corvel_core.misc.templates.kubeflow_export"};
constexpr const char* kDirPrefix = "corvel-kfp-";
constexpr const char* kModulePrefix = "kfp_";
constexpr const char* kComponentTemplate = "kubeflow_export_component.jinja2";
constexpr const char* kPipelineTemplate = "kubeflow_export_pipeline.jinja2";

constexpr const char* kCompileDoc =
    "Render the template with the keyword arguments as its variables, run the program it "
    "yields from a temporary directory and return the Kubeflow pipeline definition (YAML) "
    "that the program compiles.";
constexpr const char* kInitDoc = "Load this export's template file.";

// "kfp_" and the first group of a fresh version 4 UUID: a name no other export uses.
std::string fresh_module_name() {
    py::object uuid = corvel::module_global(kModule, "uuid").attr("uuid4")();
    py::object head = py::str(uuid).attr("split")("-", 1)[py::int_(0)];
    return kModulePrefix + head.cast<std::string>();
}

py::object sys_module() { return corvel::module_global(kModule, "sys"); }

void write_text(py::handle file_path, py::handle text) {
    py::object open = corvel::builtin("open");
    corvel::with_context(open(file_path, "w", py::arg("encoding") = "utf-8"),
                         [&](py::object stream) -> py::object {
                             stream.attr("write")(text);
                             return py::none();
                         });
}

py::object read_text(py::handle file_path) {
    py::object open = corvel::builtin("open");
    return corvel::with_context(
        open(file_path, "r", py::arg("encoding") = "utf-8"),
        [&](py::object stream) -> py::object { return stream.attr("read")(); });
}

// After a failed import or reload: nothing of the program may stay in the process
// (the directory is about to disappear, and a half-run module must not be found again).
void forget_program(py::handle directory, const std::string& module_name) {
    py::object sys = sys_module();
    sys.attr("modules").attr("pop")(module_name, py::none());
    py::list search_path = sys.attr("path");
    if (search_path.contains(directory)) {
        search_path.attr("remove")(directory);
    }
    sys.attr("path_importer_cache").attr("pop")(directory, py::none());
}

py::object export_in(py::object directory, py::object program) {
    const std::string module_name = fresh_module_name();
    py::object path = corvel::module_global(kModule, "os").attr("path");
    py::object program_path = path.attr("join")(directory, module_name + ".py");
    py::object yaml_path = path.attr("join")(directory, module_name + ".yaml");
    write_text(program_path, program);

    py::object sys = sys_module();
    py::list search_path = sys.attr("path");
    search_path.append(directory);
    py::object importlib = corvel::module_global(kModule, "importlib");
    py::object module;
    try {
        module = importlib.attr("import_module")(module_name);
        // The program runs its top level once more, in the same module object.
        module = importlib.attr("reload")(module);
    } catch (py::error_already_set&) {
        forget_program(directory, module_name);
        throw;
    }
    sys.attr("modules").attr("__delitem__")(module_name);
    search_path.attr("pop")(search_path.attr("index")(directory));
    // The finder cached for the directory would outlive it.
    sys.attr("path_importer_cache").attr("pop")(directory, py::none());

    module.attr("compile_to_yaml")(py::arg("save_path") = yaml_path);
    return read_text(yaml_path);
}

py::object compile_to_yaml(py::object self, py::kwargs kwargs) {
    corvel::require_export_variables(kwargs, corvel::module_global(kModule, "Mapping"), true);
    // A template or formatter error leaves before any directory exists.
    py::object program = self.attr("render")(**kwargs);
    py::object tempdir = corvel::module_global(kModule, "tempfile")
                             .attr("TemporaryDirectory")(py::arg("prefix") = kDirPrefix);
    return corvel::with_context(
        tempdir, [&](py::object directory) { return export_in(directory, program); });
}

py::object register_base(py::module_& m) {
    py::tuple bases = py::make_tuple(m.attr("RenderCore"));
    py::object cls = corvel::new_class(m, "KubeflowExportBase", bases, nullptr);
    corvel::attach(
        cls, "compile_to_yaml",
        corvel::method("compile_to_yaml", "self, /, **kwargs", kCompileDoc, &compile_to_yaml));
    m.attr("KubeflowExportBase") = cls;
    return cls;
}

// A subclass whose constructor runs the base constructor, then loads `template_file`.
void register_export(py::module_& m, py::handle base, const char* name, const char* template_file) {
    py::object cls = corvel::new_class(m, name, py::make_tuple(base), nullptr);
    // The constructor finds its class through the module, by name.
    auto init = [name, template_file](py::object self) {
        corvel::super_of(corvel::module_global(kModule, name), self).attr("__init__")();
        self.attr("_template") = self.attr("_template_env").attr("get_template")(template_file);
    };
    corvel::attach(cls, "__init__", corvel::init_method("self", kInitDoc, init));
    m.attr(name) = cls;
}

}  // namespace

PYBIND11_MODULE(kubeflow_export, m) {
    for (const char* name : {"importlib", "os", "sys", "tempfile", "uuid"}) {
        m.attr(name) = py::module_::import(name);
    }
    m.attr("Mapping") = py::module_::import("collections.abc").attr("Mapping");
    m.attr("RenderCore") =
        py::module_::import("corvel_core.misc.templates.render_core").attr("RenderCore");
    py::object base = register_base(m);
    register_export(m, base, "KubeflowExportComponent", kComponentTemplate);
    register_export(m, base, "KubeflowExportPipeline", kPipelineTemplate);
}
