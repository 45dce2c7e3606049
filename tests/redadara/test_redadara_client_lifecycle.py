"""The service client's lifecycle: lazy creation, cooldown with doubling
backoff, the prewarm thread, and what stop() and pickling do with it."""

import logging
import pickle
import sys
import threading

import pytest

import ostrel.redadara as rd
from redadara_support import Clock, run_python, unchanged_reply


class Client:
    made = 0

    def __init__(self, fail_enter=False):
        Client.made += 1
        self.entered, self.exited, self.fail_enter, self.progress = 0, [], fail_enter, True

    def __enter__(self):
        self.entered += 1
        if self.fail_enter:
            raise RuntimeError("enter failed")
        return "not the client"

    def __exit__(self, *exc):
        self.exited.append(exc)


class Factory:
    """Fails while `failing` is true, else makes clients."""

    def __init__(self, failing=False):
        self.failing, self.clients = failing, []

    def __call__(self):
        if self.failing:
            raise OSError("service down")
        self.clients.append(Client())
        return self.clients[-1]


def test_one_client_made_entered_and_shared(monitors):
    factory = Factory()
    monitor = monitors(lumbra_factory=factory)
    first = monitor._get_lumbra()
    assert first is factory.clients[0] and first.entered == 1
    assert monitor._get_lumbra() is first and len(factory.clients) == 1
    assert monitor._in_cooldown() is False


def test_failures_cool_down_with_doubling_backoff(monitors, caplog):
    caplog.set_level(logging.WARNING, "ostrel.redadara")
    clock, factory = Clock(0.0), Factory(failing=True)
    monitor = monitors(lumbra_factory=factory, clock=clock)
    cooldowns = []
    for _ in range(7):
        failed_at = clock.now
        assert monitor._get_lumbra() is None
        cooldowns.append(monitor._lumbra_retry_at - failed_at)
        clock.now = monitor._lumbra_retry_at - 0.5
        assert monitor._in_cooldown() and monitor._get_lumbra() is None  # no attempt
        clock.now += 0.5  # exactly the retry time ends the cooldown
        assert not monitor._in_cooldown()
    assert cooldowns == [30.0, 60.0, 120.0, 240.0, 480.0, 600.0, 600.0]
    assert len(caplog.records) == 7
    record = caplog.records[0]
    assert record.msg == "redadara lumbra unavailable (%s) — retrying after cooldown"
    assert str(record.args[0]) == "service down"

    factory.failing = False
    assert monitor._get_lumbra() is factory.clients[0]
    assert monitor._lumbra_backoff == 30.0 and not monitor._in_cooldown()


@pytest.mark.parametrize(
    "base, cap, expected",
    [
        (100.0, 50.0, [100.0, 50.0, 50.0]),  # the first cooldown is the base itself
        (0, 600.0, [0, 0, 0]),  # no cooldown: every call tries again
    ],
)
def test_backoff_edges(monitors, base, cap, expected):
    clock = Clock(0.0)
    monitor = monitors(lumbra_factory=Factory(failing=True), clock=clock,
                       cooldown_base=base, cooldown_cap=cap)
    seen = []
    for _ in expected:
        monitor._get_lumbra()
        seen.append(monitor._lumbra_retry_at - clock.now)
        clock.now = monitor._lumbra_retry_at
    assert seen == expected


def test_a_client_that_fails_to_enter_is_dropped(monitors):
    made = []

    def factory():
        made.append(Client(fail_enter=len(made) == 0))
        return made[-1]

    monitor = monitors(lumbra_factory=factory, cooldown_base=0)
    assert monitor._get_lumbra() is None and monitor._lumbra is None
    assert made[0].exited == []  # never exited
    assert monitor._get_lumbra() is made[1]


def test_the_real_client_is_built_with_the_monitors_settings(monitors, monkeypatch):
    seen = []

    class Lumbra:
        def __init__(self, **kwargs):
            seen.append(list(kwargs.items()))

        def __enter__(self):
            pass

    import ostrel.client

    monkeypatch.setattr(ostrel.client, "Lumbra", Lumbra)
    monitor = monitors(api_key="k", api_url="http://u", fast=True)
    assert isinstance(monitor._get_lumbra(), Lumbra)
    assert seen == [[("_internal", True), ("api_key", "k"), ("fast", True),
                     ("api_url", "http://u"), ("progress", False)]]


def test_a_factory_keeps_the_client_module_unimported():
    got = run_python("""
        import json, sys
        import ostrel.redadara as rd

        class Made:
            def __enter__(self):
                return self

        monitor = rd._RedadaraMonitor(policy="off", lumbra_factory=Made)
        monitor._get_lumbra()
        print(json.dumps([type(monitor._lumbra).__name__, "ostrel.client" in sys.modules]))
    """)
    assert got == ["Made", False]


def test_a_missing_client_module_starts_a_cooldown(monitors, monkeypatch):
    monkeypatch.setitem(sys.modules, "ostrel.client", None)
    monitor = monitors(clock=Clock(5.0))
    assert monitor._get_lumbra() is None and monitor._lumbra_retry_at == 35.0


def warm_threads():
    return [t for t in threading.enumerate() if t.name == "ostrel-lumbra-warm"]


def test_prewarm_starts_one_daemon_thread(monitors):
    gate = threading.Event()
    factory = Factory()
    monitor = monitors(prewarm=True, api_key="k",
                       lumbra_factory=lambda: gate.wait(5) and factory())
    monitor._maybe_prewarm()
    [thread] = warm_threads()
    assert thread.daemon and monitor._prewarmed is True
    monitor._maybe_prewarm()
    assert len(warm_threads()) == 1
    gate.set()
    thread.join(5)
    assert monitor._lumbra is factory.clients[0]


@pytest.mark.parametrize("prewarm, key", [(False, "k"), (True, None), (True, "")])
def test_no_prewarm_without_the_setting_or_a_key(monitors, prewarm, key):
    monitor = monitors(prewarm=prewarm, lumbra_factory=Factory())
    monitor.api_key = key
    monitor._maybe_prewarm()
    assert warm_threads() == [] and monitor._prewarmed is False


def test_a_failed_prewarm_is_not_retried(monitors):
    monitor = monitors(prewarm=True, api_key="k", lumbra_factory=Factory(failing=True))
    monitor._maybe_prewarm()
    for thread in warm_threads():
        thread.join(5)
    assert monitor._lumbra is None and monitor._in_cooldown()
    monitor._maybe_prewarm()
    assert warm_threads() == []


def test_stop_exits_the_client_and_keeps_the_backoff(monitors):
    factory = Factory()
    monitor = monitors(lumbra_factory=factory)
    monitor.start()
    client = monitor._get_lumbra()
    monitor._lumbra_backoff, monitor._prewarmed = 120.0, True
    monitor.stop()
    assert client.progress is False and client.exited == [(None, None, None)]
    assert monitor._lumbra is None and monitor._lumbra_backoff == 120.0 and monitor._prewarmed
    assert monitor._get_lumbra() is factory.clients[1]  # a later call builds a new one


def work(x):
    return x * 2


class Remote(Client):
    def run(self, shim, func, args, kwargs, settings, *rest, **options):
        return unchanged_reply("remote", args, kwargs)


class HeldFactory:
    """Makes clients; the first creation waits until the test lets it go,
    which it does once stop() has run."""

    def __init__(self):
        self.clients, self.making, self.go = [], threading.Event(), threading.Event()

    def __call__(self):
        client = Remote()
        self.clients.append(client)
        if len(self.clients) == 1:
            self.making.set()
            self.go.wait(10)
        return client


@pytest.mark.parametrize(
    "makers, restart",
    [
        pytest.param(["call"], False, id="call"),
        pytest.param(["call"], True, id="call-restarted"),
        pytest.param(["prewarm"], False, id="prewarm"),
        pytest.param(["prewarm"], True, id="prewarm-restarted"),
        pytest.param(["prewarm", "call"], False, id="call-waiting-for-the-prewarm"),
    ],
)
def test_a_client_made_while_stop_runs_is_closed(monitors, makers, restart):
    # An offloaded call on a thread of its own, or the prewarm thread, makes
    # the client; stop() runs meanwhile. That client is closed, the call
    # runs locally, and a restarted monitor makes a client of its own, even
    # while the stale creation still waits.
    factory = HeldFactory()
    monitor = monitors(policy="always", verbose=False, lumbra_factory=factory,
                       prewarm="prewarm" in makers, api_key="k")
    monitor._should_offload = lambda *args: rd._OFFLOAD
    monitor.start()
    wrapped = rd._RedadaraCallable(work, monitor)
    if "prewarm" in makers:
        monitor._maybe_prewarm()
    results, reached, get_lumbra = [], threading.Event(), monitor._get_lumbra
    monitor._get_lumbra = lambda: reached.set() or get_lumbra()
    started = warm_threads()
    if "call" in makers:
        started.append(threading.Thread(target=lambda: results.append(wrapped(21))))
        started[-1].start()
        assert reached.wait(5)
    assert factory.making.wait(5)
    monitor.stop()
    if restart:
        monitor.start()
        assert wrapped(1) == "remote"
    factory.go.set()
    for thread in started:
        thread.join(5)
    stale = factory.clients[0]
    assert results == ([42] if "call" in makers else [])
    assert stale.progress is False and stale.exited == [(None, None, None)]
    assert len(factory.clients) == 1 + restart and not monitor._in_cooldown()
    if restart:
        assert monitor._lumbra is factory.clients[1] and factory.clients[1].exited == []
    else:
        assert monitor._lumbra is None


def test_a_call_decided_before_stop_makes_no_client_after_it(monitors):
    factory, deciding, stopped = HeldFactory(), threading.Event(), threading.Event()
    monitor = monitors(policy="always", verbose=False, lumbra_factory=factory)

    def decide(*args):
        deciding.set()
        stopped.wait(5)
        return rd._OFFLOAD

    monitor._should_offload = decide
    monitor.start()
    wrapped, results = rd._RedadaraCallable(work, monitor), []
    caller = threading.Thread(target=lambda: results.append(wrapped(21)))
    caller.start()
    assert deciding.wait(5)
    monitor.stop()
    stopped.set()
    caller.join(5)
    assert results == [42] and factory.clients == [] and monitor._lumbra is None
    factory.go.set()
    assert monitor._get_lumbra() is factory.clients[0]  # asked directly, it still makes one


def test_pickled_monitor_starts_without_client_or_key(monitors):
    monitor = monitors(api_key="secret", clock=Clock(0.0), cooldown_base=7.0)
    monitor._lumbra, monitor._lumbra_retry_at, monitor._lumbra_backoff = Client(), 9.0, 14.0
    monitor._by_value_refs = {1: 1}
    monitor._clock = None  # a Clock pickles, but the default clock matters not here
    state = pickle.loads(pickle.dumps(monitor))
    assert state._lumbra is None and state.api_key is None
    assert (state._lumbra_retry_at, state._lumbra_backoff, state.cooldown_base) == (9.0, 14.0, 7.0)
    assert state._by_value_refs == {1: 1}
    for lock in ("_lumbra_lock", "_prewarm_lock", "_by_value_lock"):
        assert getattr(state, lock) is not getattr(monitor, lock)
        assert getattr(state, lock).acquire(blocking=False)


PREWARM_AT_EXIT = """
import threading, time
import ostrel.redadara as rd

entered = threading.Event()

def slow_client():
    entered.set()
    while True:
        time.sleep(0.001)

monitor = rd._RedadaraMonitor(policy="off", prewarm=True, api_key="k", lumbra_factory=slow_client)
monitor._maybe_prewarm()
entered.wait(5)
print("exiting")
"""


REMOTE_CALL_AT_EXIT = """
import os, threading, time
import ostrel.redadara as rd
from ostrel.client import Lumbra

HOME = os.getpid()


def slow(n):
    if os.getpid() != HOME:
        time.sleep(0.3)  # answers while the interpreter is finalizing
    return n


client = Lumbra().__enter__()  # never closed: the answer comes during exit
monitor = rd._RedadaraMonitor(policy="off", lumbra_factory=lambda: client)
running = threading.Event()


def user():
    running.set()
    monitor._cloud_execute(slow, (3,), {})


class SlowTeardown:
    def __del__(self):
        time.sleep(0.6)  # finalization lasts until the answer has come


keeper = SlowTeardown()
threading.Thread(target=user, daemon=True).start()
running.wait(5)
time.sleep(0.1)
print("exiting")
"""


@pytest.mark.parametrize("script, runs", [(PREWARM_AT_EXIT, 20), (REMOTE_CALL_AT_EXIT, 10)],
                         ids=["prewarm-thread", "awaiting-remote-answer"])
def test_a_thread_survives_interpreter_exit(script, runs):
    import subprocess

    for _ in range(runs):
        proc = subprocess.run([sys.executable, "-c", script],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "exiting\n" and proc.stderr == ""
