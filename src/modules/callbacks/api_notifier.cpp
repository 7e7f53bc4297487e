// Posts pipeline events to the API server (the notebook's Jupyter server) with the
// caller's cookies and XSRF token. Best effort: one request per event, answer ignored.
#include <corvel/support/pybind.hpp>

#include <corvel/support/arguments.hpp>
#include <corvel/support/classes.hpp>
#include <corvel/support/constructor.hpp>
#include <corvel/support/containers.hpp>
#include <corvel/support/errors.hpp>
#include <corvel/support/modules.hpp>
#include <corvel/support/records.hpp>
#include <corvel/support/safety.hpp>
#include <corvel/support/values.hpp>

#include <string>

namespace {

const corvel::Name kModule{"corvel_core.callbacks.api_notifier"};

constexpr const char* kDoc = R"(Connector that posts pipeline events to the API server.

Each post sends one event record as JSON to the endpoint, once, without retry; a refused
connection, a URL without a scheme or an error status passes silently, and a server that does
not answer within the time-out raises the time-out error.)";
constexpr const char* kInitDoc = R"(Hold the endpoint, the header and cookie pairs and the time-out.

header and cookie are "name=value" pairs separated by ";"; the cookies are also sent as the
"Cookie" header, and an "_xsrf" cookie as the "X-XSRFToken" header. timeout is in seconds.)";
constexpr const char* kEndpointDoc = "Endpoint of API.";
constexpr const char* kBaseUrlDoc = "Base URL of API.";
constexpr const char* kHeadersDoc = "Headers to access Jupyter server.";
constexpr const char* kHeaderDoc = "Header to access Jupyter server.";
constexpr const char* kCookiesDoc = "Cookies to access Jupyter server.";
constexpr const char* kCookieDoc = "Cookie to access Jupyter server.";
constexpr const char* kPostDoc = "Post data to Jupyter server.";

constexpr const char* kCookieHeader = "Cookie";
constexpr const char* kXsrfHeader = "X-XSRFToken";
constexpr const char* kXsrfCookie = "_xsrf";

// Texts of our own errors never quote the strings: they carry credentials.
constexpr const char* kMissingEquals = " string: a non-empty pair has no '='";

// "a=1; b=2" -> {"a": "1", "b": "2"}. Only spaces are stripped, and only around a
// pair; the value is everything after the first "=", kept verbatim (base64 padding
// and signed cookies carry "=" of their own).
void parse_pairs(py::dict target, py::handle text, const char* what) {
    if (text.is_none()) return;
    py::str space(" ");
    py::str equals("=");
    // A str subclass's split() may hand over a list that its pieces' own code changes.
    for (py::handle raw : corvel::snapshot(text.attr("split")(";"))) {
        py::str piece = raw.attr("strip")(space);
        if (py::len(piece) == 0) continue;
        py::tuple parts = piece.attr("partition")(equals);
        if (py::len(py::str(parts[1])) == 0)
            corvel::raise_value_error(what + std::string(kMissingEquals));
        target[parts[0]] = parts[2];
    }
}

py::str join_pairs(py::dict pairs) {
    py::list items;
    py::str equals("=");
    // str() of a key or value runs its own code, which may change the map.
    for (py::handle item : corvel::snapshot_items(pairs)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        items.append(corvel::str_of(pair[0]) + equals + corvel::str_of(pair[1]));
    }
    return py::str("; ").attr("join")(items);
}

// A dict-valued attribute of the instance (its headers or cookies).
py::dict dict_attr(py::handle self, const char* name) { return self.attr(name).cast<py::dict>(); }

void init(py::object self, py::object endpoint, py::object header, py::object cookie,
          py::object timeout) {
    corvel::require_str(endpoint, "endpoint");
    corvel::require_str(header, "header", true);
    corvel::require_str(cookie, "cookie", true);
    corvel::require_int(timeout, "timeout");
    // Every request would refuse it (0, a negative, or more than a wait can take).
    corvel::require_seconds(timeout, "timeout");
    py::setattr(self, "_endpoint", endpoint);
    py::dict headers;
    py::setattr(self, "_headers", headers);
    parse_pairs(headers, header, "header");
    py::dict cookies;
    py::setattr(self, "_cookies", cookies);
    parse_pairs(cookies, cookie, "cookie");
    if (py::len(cookies) > 0) {
        headers[kCookieHeader] = join_pairs(cookies);
        if (cookies.contains(kXsrfCookie)) headers[kXsrfHeader] = cookies[kXsrfCookie];
    }
    py::setattr(self, "_timeout", timeout);
}

py::object endpoint(py::object self) { return self.attr("_endpoint"); }

py::str base_url(py::object self) {
    py::object parts = corvel::module_global(kModule, "urlsplit")(self.attr("_endpoint"));
    return py::str(parts.attr("scheme")) + py::str("://") + py::str(parts.attr("netloc"));
}

py::dict headers(py::object self) { return corvel::copy_dict(dict_attr(self, "_headers")); }
py::str header(py::object self) { return join_pairs(dict_attr(self, "_headers")); }
py::dict cookies(py::object self) { return corvel::copy_dict(dict_attr(self, "_cookies")); }
py::str cookie(py::object self) { return join_pairs(dict_attr(self, "_cookies")); }

void post(py::object self, py::object data) {
    py::object requests = corvel::module_global(kModule, "requests");
    try {
        py::object body = corvel::record_dump_json(data);
        if (!PyUnicode_Check(body.ptr())) {
            corvel::raise_type_error("the record's JSON serialiser returned " +
                                     corvel::type_name(body) + ", not a str");
        }
        // Bytes, so the client sends UTF-8 instead of Latin-1 (which drops or mangles
        // non-ASCII text). Redirects are not followed: the cookies and the XSRF token
        // must not travel to whatever place a redirect names.
        requests.attr("post")(
            py::arg("url") = endpoint(self), py::arg("data") = body.attr("encode")("utf-8"),
            py::arg("headers") = headers(self), py::arg("cookies") = cookies(self),
            py::arg("timeout") = self.attr("_timeout"), py::arg("allow_redirects") = false);
    } catch (py::error_already_set& e) {
        // Delivery is best effort; a slow answer and every other error reach the caller.
        if (e.matches(PyExc_ValueError) || e.matches(requests.attr("ConnectionError")) ||
            e.matches(requests.attr("exceptions").attr("MissingSchema"))) {
            return;
        }
        throw;
    }
}

void register_run_hook(py::module_& m) {
    py::object cls =
        corvel::new_class(m, "CorvelRunHook", py::make_tuple(), kDoc, [](py::object ns) {
            ns["__init__"] =
                corvel::init_method_bound(kInitDoc,
                                          {{"endpoint", py::object()},
                                           {"header", py::none()},
                                           {"cookie", py::none()},
                                           {"timeout", py::int_(30)}},
                                          [](py::object self, const std::vector<py::object>& a) {
                                              init(self, a[0], a[1], a[2], a[3]);
                                          });
            ns["endpoint"] = corvel::read_only_property("endpoint", kEndpointDoc, &endpoint);
            ns["base_url"] = corvel::read_only_property("base_url", kBaseUrlDoc, &base_url);
            ns["headers"] = corvel::read_only_property("headers", kHeadersDoc, &headers);
            ns["header"] = corvel::read_only_property("header", kHeaderDoc, &header);
            ns["cookies"] = corvel::read_only_property("cookies", kCookiesDoc, &cookies);
            ns["cookie"] = corvel::read_only_property("cookie", kCookieDoc, &cookie);
            py::object post_fn =
                corvel::method("post", corvel::from_args, kPostDoc, &post, py::arg("data"));
            ns["post"] = post_fn;
            // Calling the connector posts, as the optimiser does with its completion event.
            ns["__call__"] = post_fn;
        });
    m.attr("CorvelRunHook") = cls;
}

}  // namespace

PYBIND11_MODULE(api_notifier, m) {
    // Missing dependencies fail the import, not the first post.
    m.attr("requests") = py::module_::import("requests");
    m.attr("pydantic") = py::module_::import("pydantic");
    m.attr("urlsplit") = py::module_::import("jupyter_server.utils").attr("urlsplit");
    m.attr("CorvelRunHookDataModel") =
        py::module_::import("corvel_core.misc.models").attr("CorvelRunHookDataModel");
    register_run_hook(m);
}
