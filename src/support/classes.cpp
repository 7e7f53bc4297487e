/*
 * Builds Python classes, functions, properties and enums from C++, and gives the package's own
 * function objects the __module__ and __qualname__ of the class that holds them. new_class fills
 * the namespace through types.new_class, then walks a snapshot of the class dict and passes each
 * member to name_as_method; attach does the same for one attribute set later on a class. Naming is
 * skipped for any function whose __module__ is already set, so a function is named at most once.
 * The enum helpers build on new_class with a str or int mixin.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/classes.hpp>
#include <corvel/support/function_type.hpp>
#include <corvel/support/names.hpp>

#include <string>

namespace corvel {

namespace {

// Imported on every call rather than cached.
py::object function_type() {
    return py::module_::import(kFunctionTypeModule).attr(kFunctionTypeName);
}

py::object text_or_none(const char* text) {
    // A null C string becomes None, so a missing doc leaves __doc__ as None.
    return text == nullptr ? py::object(py::none()) : py::object(py::str(text));
}

// What a method's names are made of: its class's __module__ and __qualname__.
struct Owner {
    py::object module;
    std::string qualname;
    py::object function_type;
};

void name_as_method(const Owner& owner, py::handle value);

// A package function not yet placed anywhere (no __module__) becomes Owner.<its name>.
void name_function(const Owner& owner, py::handle fn) {
    // Naming happens only once: a function "run" in class Outer.Inner gets __qualname__
    // "Outer.Inner.run", and later calls see __module__ set and return.
    if (!fn.attr("__module__").is_none()) return;
    const std::string name = py::str(fn.attr("__name__")).cast<std::string>();
    fn.attr("__module__") = owner.module;
    fn.attr("__qualname__") = py::str(owner.qualname + "." + name);
}

void name_as_method(const Owner& owner, py::handle value) {
    // A result of -1 means isinstance itself failed, which becomes a C++ exception.
    const int ours = PyObject_IsInstance(value.ptr(), owner.function_type.ptr());
    if (ours < 0) throw py::error_already_set();
    if (ours) return name_function(owner, value);
    // classmethod and staticmethod are unwrapped through __func__ so the inner function is named.
    if (PyObject_TypeCheck(value.ptr(), &PyClassMethod_Type) ||
        PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
        return name_as_method(owner, value.attr("__func__"));
    }
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
        // An absent accessor is None, which matches no check below and is left untouched.
        for (const char* accessor : {"fget", "fset", "fdel"}) {
            name_as_method(owner, value.attr(accessor));
        }
        return;
    }
    // A decorator written with functools.wraps copied the names before the class existed.
    if (PyFunction_Check(value.ptr())) {
        // Only a Python function wrapping a package function not yet named is handled; it then
        // copies the names just given to the wrapped one, so both show the class path.
        py::object wrapped = attr_or(value, "__wrapped__", py::none());
        const int wraps_ours = PyObject_IsInstance(wrapped.ptr(), owner.function_type.ptr());
        if (wraps_ours < 0) throw py::error_already_set();
        if (!wraps_ours || !wrapped.attr("__module__").is_none()) return;
        name_function(owner, wrapped);
        value.attr("__module__") = wrapped.attr("__module__");
        value.attr("__qualname__") = wrapped.attr("__qualname__");
    }
}

// Reads the class's __module__ and __qualname__ as they are at call time.
Owner owner_of(py::handle cls) {
    return Owner{cls.attr("__module__"), py::str(cls.attr("__qualname__")).cast<std::string>(),
                 function_type()};
}

}  // namespace

py::object wrap_function(const py::cpp_function& callable, const char* name, const char* sig,
                         const char* doc, py::handle module_name) {
    py::object text_signature = py::none();
    // The signature text is wrapped in parentheses, e.g. "a, b=1" becomes "(a, b=1)".
    if (sig != nullptr) text_signature = py::str(std::string("(") + sig + ")");
    return function_type()(callable, py::str(name), py::none(), module_name, text_or_none(doc),
                           text_signature);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object super_of(py::handle cls, py::handle self) {
    // Two-argument super(cls, self), as super() inside a method of cls resolves.
    PyObject* parent = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                    cls.ptr(), self.ptr(), nullptr);
    if (parent == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(parent);
}

py::object property(py::handle fget, py::handle fset, const char* doc) {
    return py::module_::import("builtins")
        .attr("property")(fget, fset, py::none(), text_or_none(doc));
}

py::object new_class(py::handle module, const char* name, py::tuple bases, const char* doc,
                     const Body& body, py::dict kwds, const char* qualname) {
    py::object module_name = module.attr("__name__");
    py::object doc_obj = text_or_none(doc);
    // A top-level class passes no qualname, so it uses its plain name.
    py::str qual(qualname != nullptr ? qualname : name);
    // exec_body runs synchronously inside new_class, so capturing by reference is safe.
    py::cpp_function exec_body([&](py::object ns) {
        // These entries are set before body runs, so body may overwrite any of them.
        ns["__module__"] = module_name;
        ns["__qualname__"] = qual;
        ns["__doc__"] = doc_obj;
        if (body) body(ns);
    });
    py::object cls =
        py::module_::import("types").attr("new_class")(py::str(name), bases, kwds, exec_body);
    // A snapshot: naming runs Python code, which must not meet a changing dict.
    const Owner owner = owner_of(cls);
    PyObject* members = PySequence_List(cls.attr("__dict__").attr("values")().ptr());
    if (members == nullptr) throw py::error_already_set();
    for (py::handle value : py::reinterpret_steal<py::list>(members)) name_as_method(owner, value);
    return cls;
}

py::object abstract_method(py::object fn) {
    // ABCMeta collects abstract methods when the class is created, so this flag must be set before
    // the function goes into the class body.
    fn.attr("__isabstractmethod__") = py::bool_(true);
    return fn;
}

void attach(py::handle cls, const char* name, py::handle value) {
    // A failed setattr leaves its error set and is thrown before any naming.
    if (PyObject_SetAttrString(cls.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
    // Only a class makes its functions methods; an instance attribute is just stored.
    if (PyType_Check(cls.ptr())) name_as_method(owner_of(cls), value);
}

namespace {

template <typename Value>
py::object make_enum(py::module_& module, const char* name, const char* doc, py::handle mixin,
                     std::initializer_list<std::pair<const char*, Value>> members) {
    py::object Enum = py::module_::import("enum").attr("Enum");
    // Bases (mixin, Enum) make each member both an enum member and a str or int; each name/value
    // pair is written into the namespace for Enum's metaclass to turn into a member.
    py::object cls = new_class(module, name, py::make_tuple(mixin, Enum), doc, [&](py::object ns) {
        for (const auto& member : members) ns[py::str(member.first)] = py::cast(member.second);
    });
    // The class is also stored on the module under its name.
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
