"""One TLS context per process for the module's requests and for the
resolving wrapper's downloads, made as httpx's default makes it: httpx
would load the CA bundle again for every one-shot request."""

import pickle
import shutil
import ssl
import subprocess
import sys
import textwrap
import types

import certifi
import cloudpickle
import pytest

import ostrel.stowage as st
from stowage_support import offloader


@pytest.fixture
def loads(monkeypatch):
    """The CA locations of every bundle load, (cafile, capath)."""
    seen = []
    real = ssl.SSLContext.load_verify_locations

    def spy(self, cafile=None, capath=None, cadata=None):
        seen.append((cafile, capath))
        return real(self, cafile, capath, cadata)

    monkeypatch.setattr(ssl.SSLContext, "load_verify_locations", spy)
    return seen


@pytest.fixture
def bundle(tmp_path, monkeypatch):
    """$SSL_CERT_FILE naming a copy of certifi's bundle, new to the process,
    and $SSL_CERT_DIR, $SSLKEYLOGFILE unset."""
    path = tmp_path / "ca.pem"
    shutil.copy(certifi.where(), path)
    monkeypatch.setenv("SSL_CERT_FILE", str(path))
    for name in ("SSL_CERT_DIR", "SSLKEYLOGFILE"):
        monkeypatch.delenv(name, raising=False)
    return str(path)


def test_every_request_gets_the_one_context(service, monkeypatch, loads, sent, bundle):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 1000)
    off = offloader(service, size_threshold=0)
    keys = [off._upload(value) for value in (b"a", b"b", b"c" * 2000)]  # the last multipart
    off._upload_legacy(b"d", 1, 60.0, None)
    off.flush_keys(keys)
    assert loads == [(bundle, None)]
    contexts = {id(kw["verify"]) for _, _, kw in sent}
    assert len(sent) >= 10 and len(contexts) == 1


def test_a_changed_variable_makes_a_new_context(service, monkeypatch, loads, sent, bundle,
                                                 tmp_path):
    off = offloader(service)
    off.flush_keys(["k"])                      # under $SSL_CERT_FILE
    monkeypatch.delenv("SSL_CERT_FILE")
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path))
    off.flush_keys(["k"])                      # under $SSL_CERT_DIR
    monkeypatch.setenv("SSLKEYLOGFILE", str(tmp_path / "keys.log"))
    off.flush_keys(["k"])
    off.flush_keys(["k"])                      # nothing changed
    first, second, third, fourth = (kw["verify"] for _, _, kw in sent)
    assert loads == [(bundle, None), (None, str(tmp_path)), (None, str(tmp_path))]
    assert first is not second is not third and third is fourth
    assert third.keylog_filename == str(tmp_path / "keys.log")


def test_a_stand_in_for_httpx_gets_no_context(monkeypatch):
    calls = []
    fake = types.SimpleNamespace(delete=lambda url, **kwargs: calls.append(kwargs))
    monkeypatch.setitem(sys.modules, "httpx", fake)
    st.DataOffloader("http://store.invalid", "k").flush_keys(["a"])
    assert calls == [{"headers": {"Authorization": "Bearer k"}, "timeout": 10.0}]


# A worker without ostrel calls the wrapper three times.
WORKER = textwrap.dedent("""
    import pickle, ssl, sys
    sys.modules["ostrel"] = None
    loads = []
    real = ssl.SSLContext.load_verify_locations
    def spy(self, *args, **kwargs):
        loads.append(args)
        return real(self, *args, **kwargs)
    ssl.SSLContext.load_verify_locations = spy
    wrapper, args = pickle.loads(sys.stdin.buffer.read())
    results = [wrapper(*args) for _ in range(3)]
    sys.stdout.buffer.write(pickle.dumps((results, len(loads))))
""")


def test_the_wrapper_loads_the_bundle_once_per_worker(service):
    off = offloader(service, size_threshold=10)
    wrapper, args, _, _ = off.offload_large_args(len, (b"x" * 100,), {})
    done = subprocess.run([sys.executable, "-c", WORKER], input=cloudpickle.dumps((wrapper, args)),
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert pickle.loads(done.stdout) == ([100, 100, 100], 1)


# A thread is making the context (and holds the lock that makes the others
# wait) when another thread forks: the child has no such thread, and its
# first request must not wait for it. The lock is waited for 5 s at most, so
# a child that waited takes 5 s; the request itself takes microseconds.
FORKED = textwrap.dedent("""
    import os, sys, threading, time, types
    import ostrel.stowage as st

    parent = os.getpid()
    making, made = threading.Event(), threading.Event()

    def create_ssl_context():
        if os.getpid() == parent:
            making.set()
            made.wait()
        return object()

    sys.modules["httpx"] = types.SimpleNamespace(create_ssl_context=create_ssl_context,
                                                 delete=lambda url, **kwargs: None)
    off = st.DataOffloader("http://store.invalid", "k")
    maker = threading.Thread(target=off.flush_keys, args=(["a"],))
    maker.start()
    making.wait()
    pid = os.fork()
    if pid == 0:
        start = time.monotonic()
        off.flush_keys(["b"])
        os._exit(0 if time.monotonic() - start < 5.0 else 3)
    made.set()
    maker.join()
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
""")


def test_a_forked_child_does_not_wait_for_a_thread_it_does_not_have():
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORKED],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stderr.decode())
