"""Reference leaks on the hot entry points: many calls, then no growth of
the memory the interpreter traces and no reference left on the objects the
calls were given. A leak of one small object per call shows as tens of
kilobytes over these loops; the bounds leave room for caches that fill once."""

import gc
import itertools
import sys
import tracemalloc
import types

import pytest

import ostrel.pool as pool
import ostrel.redadara as rd
import ostrel.serve as serve
import ostrel.stowage as stowage
from ostrel._pacing import DepthController
from redadara_support import Clock, load_module

CALLS = 20_000
GROWTH_BYTES = 64 * 1024


def assert_no_leak(call, probes=(), calls=CALLS, growth=GROWTH_BYTES):
    """Runs `call` `calls` times after a warm-up; neither traced memory nor
    the reference count of any of `probes` may grow."""
    for _ in range(200):
        call()
    gc.collect()
    counts = [sys.getrefcount(p) for p in probes]
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(calls):
            call()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < growth, f"traced memory grew by {after - before} bytes"
    assert [sys.getrefcount(p) for p in probes] == counts


HEAVY = """
import numpy as np

def simulate(x, scale=1):
    for _ in range(0):
        np.dot(x, x)
    return x

class Model:
    def fit(self, x):
        for _ in range(0):
            np.dot(x, x)
        return x
"""


@pytest.fixture
def heavy(tmp_path):
    return load_module(tmp_path, HEAVY, prefix="leak_user_code")


@pytest.mark.parametrize("running", [True, False], ids=["running", "stopped"])
def test_wrapper_calls(monitors, heavy, running):
    monitor = monitors(policy="loaded", verbose=False, clock=Clock(),
                       sample_source=lambda: (0.0, 0.0))
    monitor._running = running
    func = rd._RedadaraCallable(heavy.simulate, monitor)
    method = rd._RedadaraMethod(heavy.Model.__dict__["fit"], monitor, "fit")
    cls = type("M", (heavy.Model,), {"fit": method})
    instance = cls()
    arg, scale = object(), object()

    def call():
        func(arg, scale=scale)
        instance.fit(arg)

    assert_no_leak(call, probes=(arg, scale, instance, heavy.simulate))


def test_dispatch(monitors, heavy):
    monitor = monitors(policy="loaded", verbose=False, clock=Clock(),
                       sample_source=lambda: (0.0, 0.0))
    monitor._running = True
    sig = rd._sig_key(heavy.simulate)
    arg = object()
    args, kwargs = (arg,), {"scale": 2}
    thunk = lambda: arg  # noqa: E731
    assert_no_leak(lambda: monitor._dispatch(heavy.simulate, args, kwargs, sig, "simulate", thunk),
                   probes=(arg, args, kwargs, thunk))


def test_hot_loop_guard(monitors, heavy):
    # A tight loop: every call within the window, each one's time recorded.
    clock = Clock()
    monitor = monitors(policy="always", verbose=False, clock=clock)
    monitor._offload_safety = lambda *args: None

    def call():
        clock.now += 1e-6
        monitor._should_offload(heavy.simulate, (1,), {})

    assert_no_leak(call)


def test_serve_chunks():
    words = [f"w{i}" for i in range(8)]

    def call():
        for _ in serve._iter_response(iter(words)):
            pass
        for _ in serve._iter_response("whole answer"):
            pass

    assert_no_leak(call, probes=(words,), calls=CALLS // 4)


def test_depth_controller_record():
    clock = Clock(0.0)

    def tick():
        clock.now += 0.001
        return clock.now

    controller = DepthController(2, 32, clock=tick)
    nbytes = 1 << 20
    assert_no_leak(lambda: controller.record(nbytes), probes=(tick,))


def test_stowage_upload_served_from_the_cache():
    # Pickled into a payload that holds the large buffers by reference, then
    # hashed; every hit after the first upload.
    import numpy as np

    off = stowage.DataOffloader("http://store.invalid", "k")
    keys = itertools.count()  # a key of its own for each content
    for path in ("_upload_multipart_to_r2", "_upload_direct_to_r2", "_upload_legacy"):
        setattr(off, path, lambda *args: f"key-{next(keys)}")
    large, array = b"x" * (256 << 10), np.arange(40_000.0)
    assert_no_leak(lambda: off._upload(large) and off._upload(array), probes=(large, array),
                   calls=CALLS // 10)


class Reply:
    status_code = 200

    def json(self):
        return {"ok": True}


def test_pool_request_frame(monkeypatch):
    # The request frame alone, against an httpx without a network.
    fake = types.ModuleType("httpx")
    fake.get = fake.post = fake.delete = lambda url, **kwargs: Reply()
    monkeypatch.setitem(sys.modules, "httpx", fake)
    name = "team/env"
    assert_no_leak(lambda: pool.get_environment(name, api_key="k", api_url="http://x", org_id="o"),
                   probes=(name,), calls=CALLS // 4)


def test_pool_request_against_the_stand_in(api):
    # Real HTTP, so few calls: only references left on the arguments show.
    path = "sha-one"
    for _ in range(3):
        pool.share(shas=[path])
    count = sys.getrefcount(path)
    for _ in range(20):
        pool.share(shas=[path])
    gc.collect()
    assert sys.getrefcount(path) == count
