#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>

namespace corvel {

std::string signature_doc(const char* name, const char* sig, const char* doc) {
    std::string out;
    if (sig != nullptr) {
        out += name;
        out += '(';
        out += sig;
        out += ")\n--\n\n";
    }
    if (doc != nullptr) out += doc;
    return out;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object property(py::handle fget, py::handle fset, const char* doc) {
    py::object d = doc == nullptr ? py::object(py::none()) : py::object(py::str(doc));
    return py::module_::import("builtins").attr("property")(fget, fset, py::none(), d);
}

py::object new_class(py::handle module, const char* name, py::tuple bases, const char* doc,
                     const Body& body, py::dict kwds, const char* qualname) {
    py::object module_name = module.attr("__name__");
    py::object doc_obj = doc == nullptr ? py::object(py::none()) : py::object(py::str(doc));
    py::str qual(qualname != nullptr ? qualname : name);
    // exec_body runs synchronously inside new_class, so capturing by reference is safe.
    py::cpp_function exec_body([&](py::object ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = qual;
        ns["__doc__"] = doc_obj;
        if (body) body(ns);
    });
    return py::module_::import("types").attr("new_class")(py::str(name), bases, kwds, exec_body);
}

py::object abstract_method(py::object fn) {
    py::object partial = py::module_::import("functools").attr("partial")(fn);
    partial = py::module_::import("abc").attr("abstractmethod")(partial);
    // The partial would show its own class's docstring and no signature.
    partial.attr("__doc__") = fn.attr("__doc__");
    partial.attr("__signature__") = py::module_::import("inspect").attr("signature")(fn);
    PyObject* bound = PyInstanceMethod_New(partial.ptr());
    if (bound == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

void attach(py::handle cls, const char* name, py::handle value) {
    if (PyObject_SetAttrString(cls.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

namespace {

template <typename Value>
py::object make_enum(py::module_& module, const char* name, const char* doc, py::handle mixin,
                     std::initializer_list<std::pair<const char*, Value>> members) {
    py::object Enum = py::module_::import("enum").attr("Enum");
    py::object cls = new_class(module, name, py::make_tuple(mixin, Enum), doc, [&](py::object ns) {
        for (const auto& member : members) ns[py::str(member.first)] = py::cast(member.second);
    });
    module.attr(name) = cls;
    return cls;
}

}  // namespace

py::object str_enum(py::module_& module, const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, const char*>> members) {
    return make_enum(module, name, doc, reinterpret_cast<PyObject*>(&PyUnicode_Type), members);
}

py::object int_enum(py::module_& module, const char* name, const char* doc,
                    std::initializer_list<std::pair<const char*, long>> members) {
    return make_enum(module, name, doc, reinterpret_cast<PyObject*>(&PyLong_Type), members);
}

}  // namespace corvel
