"""The API connector against a real HTTP server on 127.0.0.1."""

import json
import socket

import pydantic
import pytest
import requests

from corvel_core.callbacks import CorvelRunHook
from corvel_core.misc import CorvelRunHookProcedure, CorvelRunHookStatus
from corvel_core.misc.models import CorvelRunHookDataModel

SECRET = "s3cr3t-Value=="


def event(msg="done", successful=None):
    return CorvelRunHookDataModel(
        procedure=CorvelRunHookProcedure.HPO_TRIAL_EXECUTED,
        status=CorvelRunHookStatus.SUCCESSFUL,
        msg=msg,
        successful=successful,
    )


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# header string, cookie string, expected header map (in order), expected cookie map (in order)
PARSING = [
    (None, None, [], []),
    ("", "", [], []),
    ("a=1;;b=2;", None, [("a", "1"), ("b", "2")], []),
    ("  a=1 ;  b=2  ", None, [("a", "1"), ("b", "2")], []),
    ("\ta=1", None, [("\ta", "1")], []),
    ("a = 1", None, [("a ", " 1")], []),
    ("k=", None, [("k", "")], []),
    ("=v", None, [("", "v")], []),
    ("a=1; a=2", None, [("a", "2")], []),
    ("a=1; b=2; a=3", None, [("a", "3"), ("b", "2")], []),
    # A value that holds "=" of its own is kept verbatim: base64 padding, signed cookies.
    ("Authorization=Basic dXNlcjpwYXNz=", None, [("Authorization", "Basic dXNlcjpwYXNz=")], []),
    (None, "k=v=w", [("Cookie", "k=v=w")], [("k", "v=w")]),
    ("h=1", "a=1; b=2", [("h", "1"), ("Cookie", "a=1; b=2")], [("a", "1"), ("b", "2")]),
    ("h=1", "a=1; _xsrf=2|ab==|cd",
     [("h", "1"), ("Cookie", "a=1; _xsrf=2|ab==|cd"), ("X-XSRFToken", "2|ab==|cd")],
     [("a", "1"), ("_xsrf", "2|ab==|cd")]),
    ("Cookie=old; h=1", "a=1", [("Cookie", "a=1"), ("h", "1")], [("a", "1")]),
    ("X-XSRFToken=old; Cookie=old", "_xsrf=new",
     [("X-XSRFToken", "new"), ("Cookie", "_xsrf=new")], [("_xsrf", "new")]),
    # Only the exact cookie name "_xsrf" makes the token header.
    (None, "_XSRF=1", [("Cookie", "_XSRF=1")], [("_XSRF", "1")]),
]


@pytest.mark.parametrize("header,cookie,headers,cookies", PARSING)
def test_pair_strings_become_ordered_maps(header, cookie, headers, cookies):
    hook = CorvelRunHook("http://127.0.0.1:1/api", header, cookie)
    assert list(hook.headers.items()) == headers
    assert list(hook.cookies.items()) == cookies
    assert hook.header == "; ".join(f"{k}={v}" for k, v in headers)
    assert hook.cookie == "; ".join(f"{k}={v}" for k, v in cookies)


def test_header_reads_back_with_the_derived_entries():
    hook = CorvelRunHook("http://127.0.0.1:1/api", header="h=1", cookie="a=1; b=2")
    assert hook.header == "h=1; Cookie=a=1; b=2"
    assert hook.cookie == "a=1; b=2"


def test_properties_are_read_only_copies_with_their_documentation():
    hook = CorvelRunHook("http://127.0.0.1:1/api", "h=1", "a=1", timeout=5)
    hook.headers["h"] = "changed"
    hook.cookies.clear()
    assert hook.headers == {"h": "1", "Cookie": "a=1"}
    assert hook.cookies == {"a": "1"}
    assert hook.headers is not hook.headers
    docs = {
        "endpoint": "Endpoint of API.",
        "base_url": "Base URL of API.",
        "headers": "Headers to access Jupyter server.",
        "header": "Header to access Jupyter server.",
        "cookies": "Cookies to access Jupyter server.",
        "cookie": "Cookie to access Jupyter server.",
    }
    for name, doc in docs.items():
        assert getattr(CorvelRunHook, name).__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(hook, name, "x")
    assert CorvelRunHook.post.__doc__.endswith("Post data to Jupyter server.")
    assert CorvelRunHook.__call__ is CorvelRunHook.post


@pytest.mark.parametrize(
    "endpoint,base_url",
    [
        ("HTTPS://user@Example.COM:8443/a/b?x=1#frag", "https://user@Example.COM:8443"),
        ("http://127.0.0.1:8888/corvel/api/pipeline?token=abc", "http://127.0.0.1:8888"),
    ],
)
def test_base_url_keeps_scheme_and_network_location(endpoint, base_url):
    hook = CorvelRunHook(endpoint)
    assert hook.endpoint == endpoint
    assert hook.base_url == base_url


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((None,), {}),
        ((b"http://127.0.0.1/",), {}),
        (("http://127.0.0.1/", b"a=1"), {}),
        (("http://127.0.0.1/", None, 1), {}),
        (("http://127.0.0.1/",), {"timeout": True}),
        (("http://127.0.0.1/",), {"timeout": 1.5}),
        (("http://127.0.0.1/",), {"timeout": "30"}),
        ((), {}),
        (("http://127.0.0.1/", None, f"a={SECRET}", 30, "extra"), {}),
        (("http://127.0.0.1/",), {"cookie": f"a={SECRET}", "cookies": "b=1"}),
        (("http://127.0.0.1/", f"a={SECRET}"), {"header": "b=1"}),
    ],
)
def test_wrong_arguments_raise_type_error_without_quoting_them(args, kwargs):
    with pytest.raises(TypeError) as info:
        CorvelRunHook(*args, **kwargs)
    assert SECRET not in str(info.value)


@pytest.mark.parametrize("timeout", [0, -5, 2**70, 10**400])
def test_a_timeout_no_request_can_take_is_refused_when_the_hook_is_made(timeout):
    with pytest.raises(ValueError, match="^timeout must be"):
        CorvelRunHook("http://127.0.0.1:1/", cookie=f"a={SECRET}", timeout=timeout)


@pytest.mark.parametrize("where", ["header", "cookie"])
def test_pair_without_equals_sign_raises_value_error_without_quoting_it(where):
    with pytest.raises(ValueError) as info:
        CorvelRunHook("http://127.0.0.1:1/", **{where: f"a=1; {SECRET.rstrip('=')}"})
    assert SECRET.rstrip("=") not in str(info.value)


def test_repr_shows_no_credentials():
    hook = CorvelRunHook("http://127.0.0.1:1/", f"Authorization=token {SECRET}",
                         f"_xsrf={SECRET}; login={SECRET}")
    assert SECRET not in repr(hook)
    assert SECRET not in str(hook)


def test_post_sends_the_event_byte_exact(server):
    cookie = "username-127-0-0-1-8888=2|1:0|10:1700000000|23:dXNlcm5hbWU=|a1b2==; _xsrf=2|d4e5|f6==|1700"
    header = "Authorization=token abc==; X-Trace=t 1"
    endpoint = server.url + "/corvel/api/pipeline?run=3&x=%C3%A9"
    hook = CorvelRunHook(endpoint, header, cookie, 10)
    successful = {"params": {"lr": 0.1, "taille_é": 3, "日本": None},
                  "best_trials": {0: {"values": [1.5], "state": "COMPLETE"}}}
    assert hook.post(event(msg="fin: é ☃ 日本", successful=successful)) is None
    hook(event())
    hook.post(data=event(msg="third"))

    assert len(server.requests) == 3
    first = server.requests[0]
    assert first.method == b"POST"
    assert first.target == b"/corvel/api/pipeline?run=3&x=%C3%A9"
    assert first.values(b"Cookie") == [cookie.encode()]
    assert first.values(b"X-XSRFToken") == [b"2|d4e5|f6==|1700"]
    assert first.values(b"Authorization") == [b"token abc=="]
    assert first.values(b"X-Trace") == [b"t 1"]
    assert first.values(b"Content-Type") == []
    ours = [k for k, _ in first.headers
            if k in (b"Authorization", b"X-Trace", b"Cookie", b"X-XSRFToken")]
    assert ours == [b"Authorization", b"X-Trace", b"Cookie", b"X-XSRFToken"]
    assert json.loads(first.body.decode("utf-8")) == {
        "procedure": "HPO:trial_executed",
        "status": "successful",
        "msg": "fin: é ☃ 日本",
        "successful": {"params": {"lr": 0.1, "taille_é": 3, "日本": None},
                       "best_trials": {"0": {"values": [1.5], "state": "COMPLETE"}}},
    }
    assert int(first.values(b"Content-Length")[0]) == len(first.body)
    assert json.loads(server.requests[1].body)["msg"] == "done"
    assert json.loads(server.requests[2].body)["msg"] == "third"


def test_post_without_credentials_sends_none_of_its_own(server):
    CorvelRunHook(server.url + "/api").post(event())
    (request,) = server.requests
    assert request.values(b"Cookie") == []
    assert request.values(b"X-XSRFToken") == []
    assert request.values(b"Authorization") == []


def test_error_answer_is_ignored(make_server):
    server = make_server(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n"
                        b"Connection: close\r\n\r\nboom")
    assert CorvelRunHook(server.url + "/api").post(event()) is None
    assert len(server.requests) == 1


@pytest.mark.parametrize("status", [b"301 Moved Permanently", b"302 Found", b"307 Temporary Redirect"])
def test_redirect_is_not_followed(make_server, status):
    elsewhere = make_server()
    server = make_server(b"HTTP/1.1 " + status + b"\r\nLocation: " + elsewhere.url.encode() +
                         b"/steal\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    hook = CorvelRunHook(server.url + "/api", cookie=f"login={SECRET}; _xsrf=tok")
    assert hook.post(event()) is None
    assert len(server.requests) == 1
    assert elsewhere.requests == []


@pytest.mark.parametrize(
    "endpoint",
    ["127.0.0.1/api", "no-scheme", "", "http://", "http://[127.0.0.1/api", "http://127.0.0.1:99999/"],
)
def test_malformed_endpoint_is_swallowed(endpoint):
    hook = CorvelRunHook(endpoint, cookie=f"a={SECRET}")
    assert hook.post(event()) is None


def test_refused_connection_is_swallowed():
    hook = CorvelRunHook(f"http://127.0.0.1:{free_port()}/api", cookie=f"a={SECRET}", timeout=5)
    assert hook.post(event()) is None


def test_header_value_that_would_inject_a_header_is_refused_and_swallowed(server):
    hook = CorvelRunHook(server.url + "/api", header="a=1\r\nX-Injected: 1")
    assert hook.post(event()) is None
    assert server.requests == []


def test_connection_time_out_is_swallowed():
    # A listening socket whose backlog is full: the kernel drops further SYNs, so
    # connecting takes longer than the time-out.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    try:
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(listener.getsockname())
            fillers.append(s)
        hook = CorvelRunHook(f"http://127.0.0.1:{listener.getsockname()[1]}/api", timeout=1)
        assert hook.post(event()) is None
    finally:
        for s in fillers:
            s.close()
        listener.close()


def test_slow_answer_reaches_the_caller(make_server):
    server = make_server(reply=None)
    hook = CorvelRunHook(server.url + "/api", header=f"Authorization=token {SECRET}",
                         cookie=f"_xsrf={SECRET}", timeout=1)
    with pytest.raises(requests.exceptions.ReadTimeout) as info:
        hook.post(event())
    assert SECRET not in str(info.value)
    assert SECRET not in repr(info.value)
    assert len(server.requests) == 1


class FakeRecord:
    """Offers both serialisers; the connector must pick by the version text."""

    def __init__(self, v1="{\"from\": \"json\"}", v2="{\"from\": \"model_dump_json\"}"):
        self.v1, self.v2 = v1, v2

    def json(self):
        if isinstance(self.v1, Exception):
            raise self.v1
        return self.v1

    def model_dump_json(self):
        if isinstance(self.v2, Exception):
            raise self.v2
        return self.v2


@pytest.mark.parametrize(
    "version,chosen",
    [("1.10.13", "json"), ("2.0.0", "model_dump_json"), ("2.11.1", "model_dump_json"),
     ("2.0", "json"), ("10.0.0", "json")],
)
def test_serialiser_is_chosen_by_version_text(server, monkeypatch, version, chosen):
    monkeypatch.setattr(pydantic, "__version__", version)
    CorvelRunHook(server.url + "/api").post(FakeRecord())
    assert json.loads(server.requests[0].body) == {"from": chosen}


@pytest.mark.parametrize(
    "result,raised",
    [(ValueError("bad record"), None), (b"{}", TypeError), (None, TypeError),
     (RuntimeError("broken"), RuntimeError)],
)
def test_serialiser_failures(server, result, raised):
    record = FakeRecord(v1=result, v2=result)
    hook = CorvelRunHook(server.url + "/api")
    if raised is None:
        assert hook.post(record) is None
    else:
        with pytest.raises(raised):
            hook.post(record)
    assert server.requests == []
