"""What the program's own signal handler raises while a call is away (a
SIGALRM time-out) is the program's, wherever in the call it goes off: the
very exception reaches the program at once, nothing is written back, the
function does not run again locally and is not blamed, and its next call
leaves the process as before. Each row sets the alarm off at one place of
a real offloaded call (the client stand-in, its worker process, the service
stand-in for large arguments), from a hook placed there, never by timing."""

import io
import logging
import os
import pathlib
import signal
import sys
import threading
import time
import types

import cloudpickle
import pytest

import ostrel._client.wire as client_wire
import ostrel.client as client_module
import ostrel.redadara as rd
import ostrel.stowage as st
from program_alarm import Expired, program_alarm

PARENT = os.getpid()
MAIN = threading.main_thread().ident

# The phase whose hook sets the alarm off next, in this process only.
TRIP = {"phase": None}


def fire():
    """SIGALRM to the main thread, from any thread. (Defined here: the
    worker gets this module's functions by value.)"""
    signal.pthread_kill(MAIN, signal.SIGALRM)


def trip(phase):
    if TRIP["phase"] == phase and os.getpid() == PARENT:
        TRIP["phase"] = None
        fire()


def trip_loaded():
    trip("loading")


class Tripwire:
    """Goes off where it is pickled (phase "pickling") or unpickled ("loading")."""

    def __reduce__(self):
        trip("pickling")
        return trip_loaded, ()


class Items(list):
    """A list whose whole-slice assignment, as the write-back makes it, goes off."""

    def __setitem__(self, index, value):
        trip("write-back")
        super().__setitem__(index, value)


class Output(io.StringIO):
    """A standard stream that goes off once its first write is done."""

    def write(self, text):
        written = super().write(text)
        trip("output")
        return written


def grow(items, data, mode=None, marker=None):
    items.append(len(data))
    if mode == "print":
        print("first line")
        print("second line", file=sys.stderr)
    elif mode == "descriptor":  # past the run's capture: the client relays it
        os.write(1, b"straight to the descriptor\n")
    elif mode == "wait":
        pathlib.Path(marker).touch()
        time.sleep(60)
    elif mode == "tripwire":
        return Tripwire()
    return len(items)


SIG = rd._sig_key(grow)
SINGLE, MULTIPART = 96 << 10, 600 << 10  # bytes of the large argument
STORE = "/store/{data_key}"


def client_pickler(dumps=None, loads=None):
    """The client's cloudpickle with `dumps` or `loads` replaced."""
    return types.SimpleNamespace(dumps=dumps or cloudpickle.dumps, loads=loads or cloudpickle.loads)


def when_pickled(ctx):
    # The call is pickled with a tripwire inside: the alarm goes off inside
    # cloudpickle's pickler, and the client wraps it in its SerializationError.
    ctx.monkeypatch.setattr(client_module, "cloudpickle", client_pickler(
        dumps=lambda obj, *a, **k: cloudpickle.dumps([Tripwire(), obj], *a, **k)))
    TRIP["phase"] = "pickling"


def when_uploaded(ctx):
    # The store holds the PUT back; the alarm goes off as it arrives.
    ctx.service.script("PUT", STORE, hook=fire, delay=30.0)


def when_waiting(ctx):
    # The worker marks that it runs, then sleeps: the alarm goes off in the wait.
    marker = ctx.tmp_path / "running"

    def watch():
        while not marker.exists():
            time.sleep(0.01)
        fire()

    threading.Thread(target=watch, daemon=True).start()
    return {"mode": "wait", "marker": str(marker)}


def when_relayed(ctx):
    # The client relays the worker's own output while it waits and swallows
    # any error of the stream it writes to: the alarm with it.
    ctx.monkeypatch.setattr("sys.stdout", Output())
    TRIP["phase"] = "output"
    return {"mode": "descriptor"}


def when_client_loads(ctx):
    # The client's loading of the reply goes off as the reply arrives.
    tripwire = cloudpickle.dumps(Tripwire())
    real = client_wire.loads

    def loads(*args, **kwargs):
        cloudpickle.loads(tripwire)
        return real(*args, **kwargs)

    ctx.monkeypatch.setattr(client_wire, "loads", loads)
    TRIP["phase"] = "loading"


def when_result_loads(ctx):
    # The call's result goes off as the reply is loaded here.
    TRIP["phase"] = "loading"
    return {"mode": "tripwire"}


def when_written_back(ctx):
    TRIP["phase"] = "write-back"


def when_replayed(ctx):
    ctx.monkeypatch.setattr("sys.stdout", Output())
    ctx.monkeypatch.setattr("sys.stderr", io.StringIO())
    TRIP["phase"] = "output"
    return {"mode": "print"}


# (where the alarm goes off, bytes of the large argument, whether the
# arguments were written back by then)
PHASES = {
    "pickling of the call": (when_pickled, 16, False),
    "upload, single presigned PUT": (when_uploaded, SINGLE, False),
    "upload, multipart": (when_uploaded, MULTIPART, False),
    "the wait for the worker": (when_waiting, 16, False),
    # Swallowed on the way: it reaches the program before anything is written.
    "the wait, inside the client's output relay": (when_relayed, 16, False),
    "reply loading, by the client": (when_client_loads, 16, False),
    "reply loading, the call's result": (when_result_loads, 16, False),
    "write-back": (when_written_back, 16, False),
    # After the write-back the call has happened: the output is written whole.
    "replay of the output": (when_replayed, 16, True),
}


@pytest.fixture
def alarm():
    TRIP["phase"] = None
    with program_alarm() as raised:
        yield raised
    TRIP["phase"] = None


@pytest.fixture
def offloading(monitors, service, monkeypatch):
    """A running monitor that offloads every call through the client
    stand-in, large arguments through the service stand-in."""
    monkeypatch.setattr(st, "_DEFAULT_SIZE_THRESHOLD", 64 << 10)
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 512 << 10)
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 128 << 10)
    monitor = monitors(policy="always", verbose=False, api_url=service.url, api_key="test-key")
    monitor._running = True
    monitor._should_offload = lambda *args: rd._OFFLOAD
    return monitor


def call(monitor, items, data, **kwargs):
    """One dispatched call of `grow`; the local runs it made, if any."""
    runs = []

    def thunk():
        runs.append(True)
        return grow(items, data, **kwargs)

    return monitor._dispatch(grow, (items, data), kwargs, SIG, "grow", thunk), runs


@pytest.mark.parametrize("phase", PHASES)
def test_the_alarm_reaches_the_program_wherever_it_goes_off(offloading, alarm, service, caplog,
                                                            tmp_path, phase):
    caplog.set_level(logging.DEBUG)
    setup, size, written = PHASES[phase]
    items, data = Items(), bytes(size)
    with pytest.MonkeyPatch.context() as patch:
        kwargs = setup(types.SimpleNamespace(monkeypatch=patch, service=service,
                                             tmp_path=tmp_path)) or {}
        with pytest.raises(Expired) as raised:
            call(offloading, items, data, **kwargs)
        shown = [getattr(stream, "getvalue", str)() for stream in (sys.stdout, sys.stderr)]
    # The handler's own exception, raised once, and no local run meanwhile.
    assert alarm == [raised.value]
    assert items == ([size] if written else [])
    if phase == "replay of the output":  # what comes after the alarm is written as well
        assert shown == ["first line\n", "second line\n"]
    # The function is not blamed, and no upload fell back to another path.
    assert offloading._offload_failures == {} and offloading._offload_incompatible == set()
    assert offloading._remote_verdicts == {}
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    paths = [r.path for r in service.requests]
    assert "/v1/data/upload" not in paths
    if size == MULTIPART:
        assert "/v1/data/upload-init" not in paths
        assert "/v1/data/upload-abort-multipart" in paths  # parts in flight may follow it

    # The next call leaves the process as before.
    result, runs = call(offloading, items, data)
    assert (result, runs) == (len(items), [])
    assert alarm == [raised.value]


@pytest.fixture
def tools_taken():
    """Another tool holds the monitoring tool ids the modules would use."""
    taken = [i for i in (3, 4) if sys.monitoring.get_tool(i) is None]
    for i in taken:
        sys.monitoring.use_tool_id(i, "another tool")
    yield
    for i in taken:
        sys.monitoring.free_tool_id(i)


def test_without_a_free_tool_id_a_wrapped_alarm_is_known_by_its_traceback(
        offloading, alarm, service, tools_taken, tmp_path, monkeypatch):
    when_pickled(types.SimpleNamespace(monkeypatch=monkeypatch, service=service,
                                       tmp_path=tmp_path))
    items = Items()
    with pytest.raises(Expired) as raised:
        call(offloading, items, b"x")
    assert alarm == [raised.value] and items == []
    assert offloading._offload_failures == {} and offloading._offload_incompatible == set()
