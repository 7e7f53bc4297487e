// The type of every function and method the package defines. pybind11's own function
// objects are builtins bound to an internal record, so they report that record's class in
// their __qualname__, repr and help(). This type wraps one of them and behaves like a
// function written in Python: its own __name__, __qualname__, __module__ and __doc__, a
// text signature for inspect, binding like `def` on a class, pickling by qualified name,
// a __dict__ and weak references. Calls go straight through to the wrapped callable.
#include <corvel/support/pybind.hpp>

#include <corvel/support/function_type.hpp>

#include <structmember.h>
#include <cstddef>

namespace corvel {

namespace {

struct FunctionObject {
    PyObject_HEAD PyObject* callable;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* text_signature;
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
    vectorcallfunc vectorcall;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return PyObject_Vectorcall(as_function(self)->callable, args, nargsf, kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->callable);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->text_signature);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->text_signature);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    // The callable, name and qualname stay until deallocation: a finaliser that runs while
    // the collector breaks a cycle may still call this function or print it.
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->callable);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

bool check_text(PyObject* value, const char* what, bool none_allowed) {
    if (PyUnicode_Check(value) || (none_allowed && value == Py_None)) return true;
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return false;
}

PyObject* function_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"callable", "name",           "qualname", "module",
                                     "doc",      "text_signature", nullptr};
    PyObject* callable = nullptr;
    PyObject* name = nullptr;
    PyObject* qualname = Py_None;
    PyObject* module = Py_None;
    PyObject* doc = Py_None;
    PyObject* text_signature = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|OOOO:corvel_function",
                                     const_cast<char**>(keywords), &callable, &name, &qualname,
                                     &module, &doc, &text_signature)) {
        return nullptr;
    }
    if (!PyCallable_Check(callable)) {
        PyErr_SetString(PyExc_TypeError, "callable must be callable");
        return nullptr;
    }
    if (!check_text(name, "__name__", false) || !check_text(qualname, "__qualname__", true) ||
        !check_text(text_signature, "__text_signature__", true)) {
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    FunctionObject* f = as_function(self);
    f->callable = Py_NewRef(callable);
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname == Py_None ? name : qualname);
    f->module = Py_NewRef(module);
    f->doc = Py_NewRef(doc);
    f->text_signature = Py_NewRef(text_signature);
    f->vectorcall = function_vectorcall;
    return self;
}

// Binds like a Python function: an instance gets a bound method, the class the function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled as a global: pickle looks __module__.__qualname__ up and checks that it finds
// this very object, so module functions and methods travel by reference.
PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) {
    return Py_NewRef(as_function(self)->qualname);
}

// __name__ and __qualname__ take text only, as a Python function's do.
int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_text_signature(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->text_signature);
}

// An empty dict until set, as for a Python function: typing.get_type_hints reads it.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_NewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No Py_tp_doc: the type would put it into its dict over the instances' __doc__ member.
PyType_Slot function_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(function_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "corvel_core._function.corvel_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

py::object make_function_type(py::module_& module) {
    PyObject* type = PyType_FromModuleAndSpec(module.ptr(), &function_spec, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

}  // namespace corvel
