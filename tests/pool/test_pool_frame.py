"""ostrel.pool: module surface, credentials, the organisation parameter, the
status check and what every request shares."""

import inspect
import json
import os
import shutil
import ssl
import subprocess
import sys
import types
import typing

import certifi
import httpx
import pytest

import ostrel.pool as pool

pytestmark = pytest.mark.usefixtures("no_credentials")

NO_KEY = ("No API key found. Pass api_key= or set OSTREL_API_KEY. Team pool actions require a "
          "team-provisioned key (or membership in exactly one organization).")

# One call of each endpoint function, with the path it requests.
ENDPOINTS = [
    ("share", (), {"stowage": "dk-1"}, "/v1/corporate/data-pool/contribute"),
    ("list_items", (), {}, "/v1/corporate/data-pool"),
    ("remove", ("abc",), {}, "/v1/corporate/data-pool/blobs/abc"),
    ("list_datasets", (), {}, "/v1/corporate/data-pool/datasets"),
    ("get_dataset", ("ds-1",), {}, "/v1/corporate/data-pool/datasets/ds-1"),
    ("save_environment", ("env",), {}, "/v1/corporate/environments"),
    ("list_environments", (), {}, "/v1/corporate/environments"),
    ("get_environment", ("env",), {}, "/v1/corporate/environments/env"),
    ("delete_environment", ("env",), {}, "/v1/corporate/environments/env"),
]
ENDPOINT_IDS = [name for name, *_ in ENDPOINTS]


def call(name, args, kwargs, **extra):
    return getattr(pool, name)(*args, **kwargs, **extra)


def test_module_surface():
    assert pool.__file__.endswith(".so")
    assert pool.DEFAULT_API_URL == "https://api.ostrel.example"
    assert pool.os is os and pool.Any is typing.Any and pool.Optional is typing.Optional
    functions = [name for name, value in vars(pool).items() if callable(value)
                 and not name.startswith("__") and name not in ("Any", "Optional")]
    assert functions == [
        "_resolve_auth", "_params", "_raise_for_status", "share", "list_items", "remove",
        "list_datasets", "get_dataset", "save_environment", "list_environments",
        "get_environment", "delete_environment", "parse_requirements_text",
        "merge_environment", "fetch_dataset_entries",
    ]


CREDENTIALS = "org_id=None, api_key=None, api_url=None"


@pytest.mark.parametrize("name, signature", [
    ("_resolve_auth", "(api_key, api_url)"),
    ("_params", "(org_id)"),
    ("_raise_for_status", "(resp)"),
    ("share", "(*, shas=None, job_id=None, relpaths=None, stowage=None, dataset=None, "
              f"{CREDENTIALS}, timeout=120.0)"),
    ("list_items", f"(*, limit=200, offset=0, sort='newest', kind=None, {CREDENTIALS}, timeout=30.0)"),
    ("remove", f"(sha256, *, {CREDENTIALS}, timeout=30.0)"),
    ("list_datasets", f"(*, {CREDENTIALS}, timeout=30.0)"),
    ("get_dataset", f"(dataset_id, *, {CREDENTIALS}, timeout=30.0)"),
    ("save_environment", "(name, *, pip_packages=None, python_version=None, base_image=None, "
                         f"description=None, {CREDENTIALS}, timeout=30.0)"),
    ("list_environments", f"(*, {CREDENTIALS}, timeout=30.0)"),
    ("get_environment", f"(name_or_id, *, {CREDENTIALS}, timeout=30.0)"),
    ("delete_environment", f"(name_or_id, *, {CREDENTIALS}, timeout=30.0)"),
    ("parse_requirements_text", "(text)"),
    ("merge_environment", "(env, pip_packages=None, python_version=None)"),
    ("fetch_dataset_entries", f"(name_or_id, *, {CREDENTIALS}, timeout=30.0)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(pool, name))) == signature


def test_arguments_bind_as_in_python():
    with pytest.raises(TypeError, match=r"^share\(\) takes 0 positional arguments but 1 was given$"):
        pool.share(["abc"])
    with pytest.raises(TypeError, match=r"^get_environment\(\) got an unexpected keyword argument 'name'$"):
        pool.get_environment(name="env")
    with pytest.raises(TypeError, match=r"^remove\(\) missing 1 required positional argument: 'sha256'$"):
        pool.remove()


def test_import_loads_no_http_library_and_reads_no_environment():
    program = (
        "import os, sys\n"
        "class Tripwire(dict):\n"
        "    def __getitem__(self, key): raise AssertionError(key)\n"
        "    get = __contains__ = __getitem__\n"
        "os.environ = Tripwire()\n"
        "import ostrel.pool\n"
        "assert 'httpx' not in sys.modules, 'httpx imported'\n"
    )
    subprocess.run([sys.executable, "-c", program], check=True)


# -- credentials


@pytest.mark.parametrize("api_key, api_url, env, expected", [
    ("arg", None, {"OSTREL_API_KEY": "ostrel"}, ("arg", "https://api.ostrel.example")),
    (None, None, {"OSTREL_API_KEY": "ostrel", "LUMBRA_API_KEY": "lumbra"},
     ("ostrel", "https://api.ostrel.example")),
    ("", None, {"LUMBRA_API_KEY": "lumbra"}, ("lumbra", "https://api.ostrel.example")),
    (None, None, {"OSTREL_API_KEY": "", "LUMBRA_API_KEY": "lumbra"}, ("lumbra", "https://api.ostrel.example")),
    (1234, None, {}, (1234, "https://api.ostrel.example")),
    ("k", "http://arg//", {"OSTREL_API_URL": "http://env"}, ("k", "http://arg")),
    ("k", "", {"OSTREL_API_URL": "http://env/prefix/"}, ("k", "http://env/prefix")),
    ("k", None, {"OSTREL_API_URL": ""}, ("k", "https://api.ostrel.example")),
])
def test_resolve_auth(monkeypatch, api_key, api_url, env, expected):
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    assert pool._resolve_auth(api_key, api_url) == expected


@pytest.mark.parametrize("env", [{}, {"LUMBRA_API_KEY": ""}, {"OSTREL_API_KEY": "", "LUMBRA_API_KEY": ""}])
def test_resolve_auth_without_a_key_reads_no_url(monkeypatch, env):
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    monkeypatch.delattr(pool, "DEFAULT_API_URL")  # a read would raise NameError
    with pytest.raises(RuntimeError) as caught:
        pool._resolve_auth(None, None)
    assert str(caught.value) == NO_KEY


def test_resolve_auth_finds_os_and_default_url_at_each_call(monkeypatch):
    class FakeOs:
        environ = {"LUMBRA_API_KEY": "from-fake"}

    monkeypatch.setattr(pool, "os", FakeOs)
    monkeypatch.setattr(pool, "DEFAULT_API_URL", "http://elsewhere///")
    assert pool._resolve_auth(None, None) == ("from-fake", "http://elsewhere")


@pytest.mark.parametrize("org_id, expected", [
    (None, {}), ("", {}), ("org-1", {"org_id": "org-1"}), (7, {"org_id": 7}),
])
def test_params(org_id, expected):
    first, second = pool._params(org_id), pool._params(org_id)
    assert first == expected and first is not second


# -- status check


def response(status, **content):
    return httpx.Response(status, request=httpx.Request("GET", "http://test/"), **content)


@pytest.mark.parametrize("status, content, detail", [
    (404, {"json": {"detail": "Dataset not found"}}, "Dataset not found"),
    (422, {"json": {"error": "bad"}}, None),  # None: the whole body text
    (500, {"text": "upstream down"}, "upstream down"),
    (400, {"json": ["a", "b"]}, None),
    (400, {"json": {"detail": None}}, "None"),
    (409, {"json": {"detail": 7}}, "7"),
    (403, {"json": {"detail": {"why": ["x"]}}}, "{'why': ['x']}"),
    (400, {"content": b""}, ""),
    (599, {"json": "just text"}, None),
])
def test_status_of_400_and_above_raises(status, content, detail):
    resp = response(status, **content)
    with pytest.raises(RuntimeError) as caught:
        pool._raise_for_status(resp)
    expected = resp.text if detail is None else detail
    assert str(caught.value) == f"Pool request failed ({status}): {expected}"
    assert caught.value.__cause__ is None and caught.value.__context__ is None


@pytest.mark.parametrize("status", [100, 200, 201, 302, 399])
def test_status_below_400_returns_the_decoded_body(status):
    assert pool._raise_for_status(response(status, json={"a": [1, None]})) == {"a": [1, None]}


@pytest.mark.parametrize("status, body", [(200, b""), (204, b""), (200, b"<html>")])
def test_success_without_json_raises_the_decoding_error(status, body):
    with pytest.raises(json.JSONDecodeError):
        pool._raise_for_status(response(status, content=body))


def test_status_check_lets_non_exceptions_through():
    class Interrupting:
        status_code = 500
        text = "body"

        def json(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        pool._raise_for_status(Interrupting())


def test_status_check_error_while_reading_the_text_chains_as_in_python():
    # The fallback read of `resp.text` runs in the handler of the decoding
    # error, so an error it raises carries that one as its context.
    class Unreadable:
        status_code = 500

        def json(self):
            raise ValueError("not json")

        @property
        def text(self):
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad byte")

    with pytest.raises(UnicodeDecodeError) as caught:
        pool._raise_for_status(Unreadable())
    assert isinstance(caught.value.__context__, ValueError)
    assert str(caught.value.__context__) == "not json"


# -- what every endpoint shares


@pytest.mark.parametrize("name, args, kwargs, path", ENDPOINTS, ids=ENDPOINT_IDS)
def test_missing_http_library_fails_first(monkeypatch, name, args, kwargs, path):
    monkeypatch.setitem(sys.modules, "httpx", None)
    with pytest.raises(ImportError):
        call(name, args, kwargs)


@pytest.mark.parametrize("name, args, kwargs, path", ENDPOINTS, ids=ENDPOINT_IDS)
def test_missing_key_fails_before_anything_is_sent(service, name, args, kwargs, path):
    with pytest.raises(RuntimeError) as caught:
        call(name, args, kwargs, api_url=service.url)
    assert str(caught.value) == NO_KEY
    assert service.requests == []


@pytest.mark.parametrize("call_args", [
    ("share", (), {}),  # nothing to share: the key is reported first
    ("delete_environment", ("..",), {}),
    ("get_dataset", ("",), {}),
], ids=["share", "delete_environment", "get_dataset"])
def test_missing_key_comes_before_the_arguments(service, call_args):
    with pytest.raises(RuntimeError, match="No API key found"):
        call(*call_args, api_url=service.url)


@pytest.mark.parametrize("name, args, kwargs, path", ENDPOINTS, ids=ENDPOINT_IDS)
def test_statuses_of_400_and_above_over_http(api, name, args, kwargs, path):
    api.script("*", path, status=404, json={"detail": "no such thing"})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): no such thing$"):
        call(name, args, kwargs)
    api.script("*", path, status=500, body="Internal Server Error")
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(500\): Internal Server Error$"):
        call(name, args, kwargs)


@pytest.mark.parametrize("name, args, kwargs, path", ENDPOINTS, ids=ENDPOINT_IDS)
def test_non_json_success_over_http(api, name, args, kwargs, path):
    api.script("*", path, status=200, body="<html>maintenance</html>", content_type="text/html")
    with pytest.raises(json.JSONDecodeError):
        call(name, args, kwargs)


def test_credentials_are_resolved_at_every_call(service, monkeypatch, dead_url):
    monkeypatch.setenv("OSTREL_API_URL", service.url)
    monkeypatch.setenv("OSTREL_API_KEY", "test-key")
    pool.list_datasets()
    monkeypatch.setenv("OSTREL_API_KEY", "multi-key")
    pool.list_datasets(org_id="org-2")
    monkeypatch.delenv("OSTREL_API_KEY")
    monkeypatch.setenv("LUMBRA_API_KEY", "test-key")
    pool.list_datasets()
    monkeypatch.setenv("OSTREL_API_URL", dead_url)
    pool.list_datasets(api_key="multi-key", api_url=service.url + "/", org_id="org-1")
    assert [r.headers["authorization"] for r in service.requests] == [
        "Bearer test-key", "Bearer multi-key", "Bearer test-key", "Bearer multi-key"]
    assert [r.path for r in service.requests] == ["/v1/corporate/data-pool/datasets"] * 4
    with pytest.raises(httpx.ConnectError):
        pool.list_datasets()


def test_the_stand_in_checks_key_and_organisation(api):
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(401\): Invalid or missing API key$"):
        pool.list_environments(api_key="wrong")
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(400\): org_id is required"):
        pool.list_environments(api_key="multi-key")
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(403\): "):
        pool.list_environments(org_id="org-2")
    assert pool.list_environments(api_key="multi-key", org_id="org-2") == {"environments": []}


@pytest.mark.parametrize("key", [
    "secret\n", "secret ", "secret\t", "sec\r\nX-Injected: 1", "sec\x00ret", "sec\x0bret",
    # beyond ASCII: httpx's UnicodeEncodeError would carry "Bearer <key>"
    "sk-SECRET\u2028x", "sec-r\u00e9t", "sec\udcffret", "sec\U0001f511",
    # ASCII control characters
    "sec\x7fret", "sec\x1bret",
])
def test_a_key_that_is_not_printable_ascii_is_refused_unshown(api, key):
    with pytest.raises(ValueError) as caught:
        pool.list_items(api_key=key)
    error = caught.value
    assert type(error) is ValueError and "sec" not in repr(error.args).lower()
    assert error.__cause__ is None and error.__context__ is None
    assert api.requests == []


def test_every_printable_ascii_key_is_sent(api):
    key = "".join(map(chr, range(0x20, 0x7f)))
    with pytest.raises(RuntimeError, match=r"\(401\)"):
        pool.list_items(api_key=key)
    assert [r.headers["authorization"] for r in api.requests] == ["Bearer " + key]


def test_transport_errors_pass_through(api):
    api.script("GET", "/v1/corporate/environments", delay=5)
    with pytest.raises(httpx.ReadTimeout):
        pool.list_environments(timeout=0.2)
    with pytest.raises(httpx.UnsupportedProtocol):
        pool.list_environments(api_url="ftp://example.invalid")


def test_frame_helpers_are_found_by_name_at_each_call(api, monkeypatch):
    seen = []
    monkeypatch.setattr(pool, "_resolve_auth", lambda key, url: ("multi-key", api.url))
    monkeypatch.setattr(pool, "_params", lambda org_id: {"org_id": "org-2", "extra": "1"})
    monkeypatch.setattr(pool, "_raise_for_status", lambda resp: seen.append(resp.status_code) or "mine")
    assert pool.get_environment("missing") == "mine"
    (request,) = api.requests
    assert request.headers["authorization"] == "Bearer multi-key"
    assert request.query == [("org_id", "org-2"), ("extra", "1")]
    assert seen == [404]


def test_requests_share_one_tls_context(api, sent, monkeypatch, tmp_path):
    """httpx would load the CA bundle for every one-shot request; the
    module's requests share one context, made anew when $SSL_CERT_FILE
    (or $SSL_CERT_DIR, $SSLKEYLOGFILE) changes, as httpx's default reads it."""
    loads = []
    real = ssl.SSLContext.load_verify_locations

    def spy(self, cafile=None, capath=None, cadata=None):
        loads.append(cafile)
        return real(self, cafile, capath, cadata)

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", spy)
    bundles = [tmp_path / "first.pem", tmp_path / "second.pem"]
    for path in bundles:
        shutil.copy(certifi.where(), path)
        monkeypatch.setenv("SSL_CERT_FILE", str(path))
        for _ in range(3):
            pool.list_environments()
            pool.list_datasets(org_id="org-1")
    assert loads == [str(path) for path in bundles]
    contexts = [kw["verify"] for _, _, kw in sent]
    assert len({id(c) for c in contexts[:6]}) == len({id(c) for c in contexts[6:]}) == 1
    assert contexts[0] is not contexts[6] and isinstance(contexts[0], ssl.SSLContext)


def test_a_stand_in_for_httpx_gets_no_tls_context(monkeypatch):
    class Reply:
        status_code = 200

        def json(self):
            return {"environments": []}

    calls = []
    fake = types.SimpleNamespace(get=lambda url, **kwargs: calls.append(kwargs) or Reply())
    monkeypatch.setitem(sys.modules, "httpx", fake)
    assert pool.list_environments(api_key="k", api_url="http://x") == {"environments": []}
    assert list(calls[0]) == ["headers", "params", "timeout"]
