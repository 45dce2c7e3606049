"""The resolving wrapper: built by offload_large_args, run as a remote
worker runs it (unpickled in a process that cannot import ostrel)."""

import functools
import hashlib
import runpy
import ssl
import subprocess
import sys
import textwrap
from pathlib import Path

import cloudpickle
import httpx
import numpy as np
import pytest

from stowage_support import offloader

import ostrel.stowage as st


def scale(a, b, *rest, factor=1, **extra):
    """Scales the first array."""
    return a * factor, b, rest, extra


scale.marker = "kept"

# A worker with no ostrel: the wrapper and the function arrive pickled by
# value on standard input, the call's arguments with them.
WORKER = textwrap.dedent("""
    import pickle, sys
    sys.modules["ostrel"] = None  # any import of ostrel fails
    func, args, kwargs = pickle.loads(sys.stdin.buffer.read())
    try:
        result = func(*args, **kwargs)
    except Exception as e:
        result = ("raised", type(e).__name__, str(e))
    sys.stdout.buffer.write(pickle.dumps(result))
""")


def run_remote(wrapper, args, kwargs):
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        shipped = cloudpickle.dumps((wrapper, args, kwargs))
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    done = subprocess.run([sys.executable, "-c", WORKER], input=shipped, capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return cloudpickle.loads(done.stdout)


def test_remote_worker_without_ostrel_resolves_every_argument(service):
    off = offloader(service, size_threshold=1000)
    a = np.arange(1000.0)
    b = b"b" * 2000
    wrapper, args, kwargs, keys = off.offload_large_args(scale, (a, b, 3), {"factor": 2,
                                                                          "big": "x" * 5000})
    assert args == (None, None, 3) and kwargs == {"factor": 2, "big": None}
    scaled, got_b, rest, extra = run_remote(wrapper, args, kwargs)
    assert np.array_equal(scaled, a * 2) and got_b == b and rest == (3,)
    assert extra == {"big": "x" * 5000}
    downloads = [r for r in service.requests if r.method == "GET"]
    assert [r.path for r in downloads] == [f"/v1/data/{k}" for k in keys]
    assert all("authorization" not in r.headers for r in downloads)


def test_wrapper_takes_the_function_identity():
    wrapper = st._make_resolving_wrapper(scale, {0: "k"}, {}, "u", {})
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == \
        ("scale", "scale", "Scales the first array.", __name__)
    assert wrapper.__wrapped__ is scale and wrapper.marker == "kept"
    cells = dict(zip(wrapper.__code__.co_freevars, (c.cell_contents for c in wrapper.__closure__)))
    assert set(cells) >= {"_original_func", "_arg_refs", "_kwarg_refs", "_api_url"}
    assert "api_key" not in str(cells)


def put(service, key, value):
    service.data.objects[key] = cloudpickle.dumps(value)


def test_restores_positions_and_keywords(service, sent):
    put(service, "k/1 é", [1, 2])
    put(service, "kw", {"x": 1})
    wrapper = st._make_resolving_wrapper(scale, {1: "k/1 é"}, {"new": "kw"},
                                         service.url, {})
    assert wrapper("a", "ignored", "c", factor=3) == ("a" * 3, [1, 2], ("c",), {"new": {"x": 1}})
    assert [(name, args) for name, args, _ in sent] == [
        ("stream", ("GET", f"{service.url}/v1/data/k%2F1%20%C3%A9")),
        ("stream", ("GET", f"{service.url}/v1/data/kw"))]
    assert all(kw == {"timeout": 600.0, "follow_redirects": True, "verify": kw["verify"]}
               and isinstance(kw["verify"], ssl.SSLContext) for _, _, kw in sent)
    wrapper("a", None)
    assert len(sent) == 4  # nothing cached between calls


def test_redirect_is_followed(service):
    put(service, "real", 42)
    service.script("GET", "/v1/data/moved", status=307,
                   headers={"Location": f"{service.url}/v1/data/real"})
    wrapper = st._make_resolving_wrapper(lambda v: v, {0: "moved"}, {}, service.url, {})
    assert wrapper(None) == 42


def test_failures_end_the_call_before_the_function(service):
    called = []
    put(service, "second", 2)
    wrapper = st._make_resolving_wrapper(lambda *a: called.append(a), {0: "missing", 1: "second"},
                                         {}, service.url, {})
    with pytest.raises(httpx.HTTPStatusError):
        wrapper(None, None)
    assert called == [] and [r.path for r in service.requests] == ["/v1/data/missing"]
    with pytest.raises(IndexError):
        st._make_resolving_wrapper(len, {5: "second"}, {}, service.url, {})()


@pytest.mark.parametrize("key", ["", ".", "..", 7, None])
def test_invalid_keys_are_refused_before_any_request(service, key):
    wrapper = st._make_resolving_wrapper(len, {0: key}, {}, service.url, {})
    with pytest.raises(ValueError, match="invalid data key"):
        wrapper(None)
    assert service.requests == []


def test_payload_that_differs_from_its_digest_is_refused(service):
    off = offloader(service, size_threshold=10)
    wrapper, args, kwargs, (key,) = off.offload_large_args(len, (b"original" * 10,), {})
    assert wrapper(*args) == 80
    put(service, key, b"tampered" * 10)
    with pytest.raises(ValueError, match=f"data key '{key}'"):
        wrapper(*args)
    assert run_remote(wrapper, args, kwargs)[:2] == ("raised", "ValueError")


def presigned(service, key):
    """A redirect of the download of `key` to a presigned URL of the store."""
    url = service.data.presign(key)
    service.script("GET", f"/v1/data/{key}", status=307, headers={"Location": url})
    return url


# how the download behind the redirect fails -> the error type callers see
REDIRECTED_FAILURES = [
    ({"status": 403}, httpx.HTTPStatusError, "download failed with status 403 Forbidden"),
    ({"status": 503}, httpx.HTTPStatusError, "download failed with status 503 Service Unavailable"),
    ({"drop": True}, httpx.RemoteProtocolError,
     "download failed: Server disconnected without sending a response."),
]


@pytest.mark.parametrize(("answer", "kind", "text"), REDIRECTED_FAILURES)
def test_download_errors_name_the_key_not_the_presigned_url(service, answer, kind, text):
    url = presigned(service, "dk-1")
    service.script("GET", "/store/dk-1", **answer)
    wrapper = st._make_resolving_wrapper(len, {0: "dk-1"}, {}, service.url, {})
    with pytest.raises(kind) as caught:
        wrapper(None)
    error = caught.value
    assert type(error) is kind and str(error) == f"data key 'dk-1': {text}"
    assert str(error.request.url) == f"{service.url}/v1/data/dk-1"
    shown = [str(error), repr(error.args), str(error.request.url)]
    if kind is httpx.HTTPStatusError:
        assert error.response.status_code == answer["status"]
        shown.append(str(error.response.url))
    assert not any("signature" in text or "?" in text for text in shown), url
    assert error.__context__ is None and error.__cause__ is None


def closure(wrapper):
    return dict(zip(wrapper.__code__.co_freevars,
                    (cell.cell_contents for cell in wrapper.__closure__)))


class OwnUpload(st.DataOffloader):
    """Keeps the module's _upload."""


class WrappedUpload(st.DataOffloader):
    def _upload(self, arg, label="Uploading data"):
        return super()._upload(arg, label)


# offloader class -> whether the wrapper learns the uploaded sizes
OFFLOADERS = [(st.DataOffloader, True), (OwnUpload, True), (WrappedUpload, False)]


@pytest.mark.parametrize(("cls", "sized"), OFFLOADERS, ids=lambda c: getattr(c, "__name__", ""))
def test_the_wrapper_gets_each_key_with_its_digest_and_size(service, cls, sized):
    off = cls(service.url, "test-key", size_threshold=10)
    value = b"v" * 100
    payload = cloudpickle.dumps(value)
    # The keyword's key is a cache hit of the first: the same digest and size.
    wrapper, args, kwargs, keys = off.offload_large_args(len, (value,), {"again": value})
    key = keys[0]
    assert keys == [key, key]
    cells = closure(wrapper)
    assert cells["_digests"] == {key: hashlib.sha256(payload).hexdigest()}
    assert cells["_sizes"] == ({key: len(payload)} if sized else {})


def test_payload_of_another_length_is_refused_before_its_digest(service):
    off = offloader(service, size_threshold=10)
    wrapper, args, kwargs, (key,) = off.offload_large_args(len, (b"original" * 10,), {})
    put(service, key, b"original" * 10 + b"!")
    with pytest.raises(ValueError, match=f"data key '{key}': the store announces a body of "
                                         r"\d+ bytes, but \d+ were uploaded"):
        wrapper(*args)


SOURCE = Path(__file__).resolve().parents[2] / "src" / "ostrel" / "stowage" / "resolving_wrapper.py"


def test_the_wrapper_source_file_is_the_one_built_in(service):
    # The file runs on its own, as a test or a linter loads it...
    loaded = runpy.run_path(str(SOURCE))["_make_resolving_wrapper"]
    put(service, "k", [1, 2])
    assert loaded(len, {0: "k"}, {}, service.url, {}, {})(None) == 2
    # ...and is the function the module has.
    built = st._make_resolving_wrapper
    assert built.__code__ == loaded.__code__ and built.__module__ == "ostrel.stowage"
    assert st.__doc__.startswith("Large call arguments")  # not the file's
