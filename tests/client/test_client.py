"""The client stand-in: calls run in a local worker process through
cloudpickle, with run options taken apart from the function's keywords."""

import importlib
import importlib.metadata
import os
import signal
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

import cloudpickle
import numpy as np
import pytest

from ostrel.client import (RUN_OPTIONS, Lumbra, RemoteError, SerializationError,
                           _distributions_providing)
from redadara_support import load_module


def where():
    return os.getpid(), os.getcwd()


def grow(items, extra=None, **rest):
    items.append(extra)
    return items, rest


def test_calls_run_elsewhere_and_results_are_copies(client):
    pid, cwd = client.run(where)
    assert pid != os.getpid() and cwd != os.getcwd()
    items = [1]
    result, rest = client.run(grow, items, extra=2, gpu="T4", timeout=30, other=3)
    assert result == [1, 2] and items == [1] and rest == {"other": 3}
    assert client.run_options[-1] == {"gpu": "T4", "timeout": 30}


def test_run_options_are_the_services_ten():
    assert len(RUN_OPTIONS) == 10 and {"gpu", "gpu_count", "pip_packages"} <= RUN_OPTIONS


def test_unserialisable_calls_and_results(client):
    with pytest.raises(SerializationError, match="cannot serialise the call of grow"):
        client.run(grow, [threading.Lock()])
    with pytest.raises(SerializationError, match="result of type lock cannot be serialised"):
        client.run(threading.Lock)
    assert client.run(len, "still works") == 11


class KeywordOnly(Exception):
    """Pickles in the worker; its constructor's keyword is wanting here."""

    def __init__(self, message, *, code):
        super().__init__(message)
        self.code = code


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("no pickling")


def fail(kind):
    if kind == "plain":
        raise KeyError("k")
    if kind == "keyword-only":
        raise KeywordOnly("no luck", code=3)
    if kind == "unpicklable":
        raise Unpicklable("strange")
    import httpx

    request = httpx.Request("GET", "https://store.example/v1/data/gone")
    httpx.Response(404, request=request).raise_for_status()


@pytest.mark.parametrize("kind, raised, summary", [
    ("plain", KeyError, "'k'"),
    ("keyword-only", RemoteError, f"{__name__}.KeywordOnly: no luck"),
    ("unpicklable", RemoteError, f"{__name__}.Unpicklable: strange"),
    ("http status", RemoteError, "httpx.HTTPStatusError: Client error '404 Not Found' for url "
                                 "'https://store.example/v1/data/gone'"),
], ids=["plain", "keyword-only", "unpicklable", "http-status"])
def test_remote_exceptions_are_raised_again_or_described(client, kind, raised, summary):
    with pytest.raises(raised) as caught:
        client.run(fail, kind)
    assert type(caught.value) is raised and str(caught.value).startswith(summary)
    note = caught.value.__notes__[-1]
    assert note.startswith("remote traceback:\nTraceback") and ", in fail\n" in note
    assert note.count("Traceback") == 1
    assert client.run(len, "still works") == 11


def fail_to_load():
    raise ValueError("cannot be rebuilt")


class Fragile:
    def __reduce__(self):
        return fail_to_load, ()


def test_a_result_that_cannot_be_loaded_here(client):
    with pytest.raises(SerializationError, match="the result of Fragile cannot be loaded: "
                                                 "ValueError: cannot be rebuilt"):
        client.run(Fragile)
    assert client.run(len, "still works") == 11


@pytest.mark.parametrize("key", ["sk-secret\n", "sk-secret ", "sk-secret\r", "sk-secret\x00",
                                 "sk-sécret", "\tsk-secret"])
def test_keys_that_cannot_go_in_a_header_are_refused_unshown(key, monitors, caplog):
    with pytest.raises(ValueError, match="cannot be sent in an HTTP header") as caught:
        Lumbra(api_key=key)
    assert "secret" not in "".join(traceback.format_exception(caught.value))
    # The monitor's warning names the error, never the key.
    assert monitors(policy="off", api_key=key)._get_lumbra() is None
    assert "cannot be sent in an HTTP header" in caplog.text and "secret" not in caplog.text


@pytest.mark.parametrize("key, error", [(None, None), ("", None), ("sk- a~", None),
                                        (b"sk-secret", TypeError)])
def test_keys_that_can_go_in_a_header(key, error):
    if error is None:
        assert Lumbra(api_key=key).api_key == key
    else:
        with pytest.raises(error, match="api_key must be a str or None, not bytes"):
            Lumbra(api_key=key)


def test_user_modules_cannot_be_imported_by_the_worker(client, tmp_path):
    user = load_module(tmp_path, "def triple(x):\n    return 3 * x\n", prefix="client_user")
    with pytest.raises(ModuleNotFoundError, match=user.__name__):
        client.run(user.triple, 2)
    cloudpickle.register_pickle_by_value(user)
    try:
        assert client.run(user.triple, 2) == 6
    finally:
        cloudpickle.unregister_pickle_by_value(user)


def test_timeouts_and_crashes_replace_the_worker(client):
    with pytest.raises(TimeoutError):
        client.run(time.sleep, 5, timeout=0.2)
    assert client.run(len, "ab") == 2
    with pytest.raises(RemoteError, match="exit code 3"):
        client.run(os._exit, 3)
    assert client.run(len, "abc") == 3


def test_the_worker_is_a_session_of_its_own(client):
    # Signals to the program's process group or from its terminal miss it.
    pid = client._worker.process.pid
    assert os.getsid(pid) == os.getpgid(pid) == pid
    assert os.getsid(0) != pid and os.getpgid(0) != pid


@pytest.mark.parametrize("sent", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT],
                         ids=lambda sent: sent.name)
def test_a_worker_killed_between_calls_is_replaced_at_the_next(client, capfd, sent):
    worker, folder = client._worker.process, client._worker.directory
    assert client.run(os.getpid) == worker.pid
    worker.send_signal(sent)
    worker.wait(timeout=30)
    assert client.run(os.getpid) == client._worker.process.pid != worker.pid
    assert not os.path.exists(folder)
    assert capfd.readouterr() == ("", "")  # neither a traceback nor an error


def test_threads_share_the_client(client):
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda i: client.run(pow, i, 2), range(32)))
    assert results == [i * i for i in range(32)]


def test_lifecycle():
    lu = Lumbra()
    with pytest.raises(RuntimeError, match="entered client"):
        lu.run(len, "x")
    with lu:
        worker = lu._worker.process
        assert lu.run(len, "x") == 1
    assert worker.poll() == 0 and lu._worker is None
    with pytest.raises(RuntimeError):
        lu.run(len, "x")


def uses_numpy(x):
    import json  # noqa: F401  the standard library needs nothing
    return np.asarray(x).sum()


def test_local_package_detection(client):
    version = importlib.metadata.version("numpy")
    src = "def f():\n    import numpy\n    from ostrel import redadara\n    import pytest\n"
    assert client._detect_local_packages(uses_numpy, "") == [f"numpy=={version}"]
    assert client._detect_local_packages(len, src) == [
        f"numpy=={version}", f"pytest=={importlib.metadata.version('pytest')}"]
    assert client._detect_local_packages(len, "def broken(:") == []


def test_a_packages_distributions_are_those_the_full_table_names():
    # Looked up for one name at a time, by the rule of the table of all.
    table = importlib.metadata.packages_distributions()
    for root in [*table, "not_installed_anywhere", "json"]:
        assert _distributions_providing(root) == table.get(root, []), root


def test_the_submodules_a_function_reaches_are_those_loaded_at_each_pickling(tmp_path, monkeypatch):
    # cloudpickle's search for them is remembered between calls: a submodule
    # loaded, or loaded anew, since the last one is found all the same.
    import cloudpickle.cloudpickle as pickler

    package = tmp_path / "reachpkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "sub.py").write_text("VALUE = 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("reachpkg", "reachpkg.sub"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import reachpkg

    code = compile("reachpkg.sub.VALUE", "<reach>", "eval")
    assert pickler._find_imported_submodules(code, [reachpkg]) == []
    assert pickler._find_imported_submodules(code, [reachpkg]) == []
    import reachpkg.sub
    assert pickler._find_imported_submodules(code, [reachpkg]) == [reachpkg.sub]
    first = sys.modules.pop("reachpkg.sub")
    again = importlib.import_module("reachpkg.sub")
    assert again is not first
    assert pickler._find_imported_submodules(code, [reachpkg]) == [again]
