"""The client stand-in: calls run in a local worker process through
cloudpickle, with run options taken apart from the function's keywords."""

import importlib.metadata
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import cloudpickle
import numpy as np
import pytest

from ostrel.client import RUN_OPTIONS, Lumbra, RemoteError, SerializationError
from redadara_support import load_module


@pytest.fixture(scope="module")
def client():
    # The worker cannot import this test module: its functions travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        with Lumbra(progress=False) as lu:
            yield lu
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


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


def test_remote_exceptions_are_raised_again(client):
    def broken(x):
        raise KeyError(x)

    with pytest.raises(KeyError) as caught:
        client.run(broken, "k")
    assert "remote traceback" in caught.value.__notes__[0]

    class Odd(Exception):
        def __reduce__(self):
            raise TypeError("no pickling")

    def odd():
        raise Odd("strange")

    with pytest.raises(RemoteError, match="Odd: strange"):
        client.run(odd)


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
