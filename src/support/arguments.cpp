/*
 * Binds Python call arguments to a fixed parameter list as a Python def would, returning one
 * object per parameter in declared order. It also renders such a list as signature text. The
 * initializer-list overload only forwards to the vector one, and signature_of writes each name
 * through add_parameter with any default shown by repr.
 */
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/errors.hpp>

#include <string>

namespace corvel {

std::vector<py::object> bind_arguments(const char* function, const py::args& args,
                                       const py::kwargs& kwargs,
                                       std::initializer_list<Param> params) {
    return bind_arguments(function, args, kwargs, std::vector<Param>(params));
}

std::vector<py::object> bind_arguments(const char* function, const py::args& args,
                                       const py::kwargs& kwargs, const std::vector<Param>& params) {
    const std::string fn(function);
    // Extra positionals are rejected before any binding, e.g. params {a, b} with three positionals
    // gives "f() takes 2 positional arguments but 3 were given".
    if (args.size() > params.size()) {
        raise_type_error(fn + "() takes " + std::to_string(params.size()) +
                         " positional arguments but " + std::to_string(args.size()) +
                         " were given");
    }
    std::vector<py::object> bound;
    size_t i = 0;
    size_t used_keywords = 0;
    // Each parameter takes the positional at its index, else a keyword of its name, else its
    // default; a positional and keyword for the same name is an error, and so is a parameter left
    // with none.
    for (const Param& p : params) {
        const bool by_keyword = kwargs.contains(p.name);
        if (i < args.size()) {
            if (by_keyword) {
                raise_type_error(fn + "() got multiple values for argument '" + p.name + "'");
            }
            bound.push_back(args[i]);
        } else if (by_keyword) {
            bound.push_back(kwargs[p.name]);
            // Counts only keywords actually bound, so a shortfall against kwargs.size() can come
            // only from names matching no parameter.
            ++used_keywords;
        } else if (p.default_value) {
            bound.push_back(p.default_value);
        } else {
            raise_type_error(fn + "() missing required argument: '" + p.name + "'");
        }
        ++i;
    }
    // The name-by-name scan runs only on a mismatch, e.g. kwargs {a, z} with a bound gives 1 != 2
    // and z is reported.
    if (used_keywords != kwargs.size()) {
        for (auto item : kwargs) {
            bool known = false;
            for (const Param& p : params)
                known = known || py::str(item.first).equal(py::str(p.name));
            if (!known) {
                // Python text: a keyword may hold what UTF-8 cannot encode.
                raise(PyExc_TypeError, py::str(fn + "() got an unexpected keyword argument '") +
                                           py::str(item.first) + py::str("'"));
            }
        }
    }
    return bound;
}

std::string signature_of(const std::vector<Param>& params, const char* first) {
    std::string text;
    if (first != nullptr) add_parameter(text, first);
    for (const Param& p : params) {
        add_parameter(text, p.name);
        // A default is shown by repr, so a str default "x" appears as name='x'.
        if (p.default_value) text += "=" + py::repr(p.default_value).cast<std::string>();
    }
    return text;
}

}  // namespace corvel
