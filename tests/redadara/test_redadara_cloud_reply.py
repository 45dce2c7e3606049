"""What a remote run's reply means for the caller: the result with the
arguments written back as the caller's own objects, and only what the call
changed; the output, log records and warnings replayed once written back;
a malformed reply or one without a result failing the run; the reply's
classes and functions as the caller's own."""

import io
import logging
import pickle
import sys
import time
import warnings

import cloudpickle
import numpy as np
import pytest

import ostrel.redadara as rd
from fake_client import SerializationError

R = rd.Reason


def test_mutated_arguments_are_written_back(cloud):
    items, table = [1], {"a": 1}

    def mutate(xs, t=None):
        xs.append(2)
        t["b"] = 2
        return "done"

    assert cloud._cloud_execute(mutate, (items,), {"t": table}) == "done"
    assert items == [1, 2] and table == {"a": 1, "b": 2}


def hold(table, key, value):
    table[key] = value
    return value


def fills(a, b, items, table, keys, key):
    items.append(a)
    table["b"] = b
    keys.add(key)
    return (a, items)


@pytest.mark.parametrize(
    "func, args, check",
    [
        # The function returns its argument, or puts it into another one.
        (lambda v: v, (np.ones(2),), lambda result, args: result is args[0]),
        (hold, ({}, "k", np.ones(2)),
         lambda result, args: result is args[2] and args[0]["k"] is args[2]),
        # Members of list and dict arguments, and of a set argument the call
        # filled.
        (fills, (np.ones(1), np.zeros(1), [], {}, set(), ("k", 1)),
         lambda result, args: result[0] is args[0] and result[1] is args[2]
         and args[2][0] is args[0] and args[3]["b"] is args[1]
         and [key is args[5] for key in args[4]] == [True]),
        # Wherever they are in the result.
        (lambda a, b: [b, {"a": [a]}], (np.ones(1), np.zeros(1)),
         lambda result, args: result[0] is args[1] and result[1]["a"][0] is args[0]),
        (lambda a: {"a": a}, (np.ones(1),), lambda result, args: result["a"] is args[0]),
    ],
)
def test_arguments_come_back_as_the_callers_own(cloud, func, args, check):
    result = cloud._cloud_execute(func, args, {})
    assert check(result, args)


def test_an_argument_holding_one_float_twice_comes_back(cloud):
    # Pickling gives the worker two floats where the caller holds one twice.
    items = [0.5] * 2
    cloud._cloud_execute(lambda xs: xs.append(1.0), (items,), {})
    assert items == [0.5, 0.5, 1.0]


def test_a_keyword_argument_comes_back_as_the_callers_own(cloud):
    array = np.ones(2)
    assert cloud._cloud_execute(lambda *, v: v, (), {"v": array}) is array


def scales_second(read, written, last=False):
    if last:
        written.view(np.uint8)[-1] ^= 1
    else:
        written[: len(written) // 2] *= 1.0  # half of it rewritten unchanged
        written[-1] += 1
    return float(read[0])


@pytest.mark.parametrize("last", [False, True])
def test_only_what_the_call_changed_comes_back(cloud, last):
    read, written = np.arange(1 << 20, dtype=float), np.zeros(1 << 20)  # 8 MiB each
    read_before, expected = read.copy(), written.copy()
    scales_second(read_before, expected, last)
    assert cloud._cloud_execute(scales_second, (read, written), {"last": last}) == 0.0
    assert cloud.client.reply_sizes[-1] < (9 << 20)  # one array came back, not two
    assert np.array_equal(written, expected) and np.array_equal(read, read_before)


def naming(ref):
    """An "ok" reply whose result names `ref` as one of the call's objects."""
    out = io.BytesIO()

    class Naming(pickle.Pickler):
        def persistent_id(self, obj):
            return ref if obj == "marker" else None

    Naming(out).dump(("marker", [None], {}, []))
    return ("ok", out.getvalue(), [])


@pytest.mark.parametrize(
    "reply, error",
    [
        (("r", ()), ValueError),
        (("ok", pickle.dumps((1, [None], {}, [])), [], 4), ValueError),
        (7, ValueError),
        (("ok", b"not a pickle", []), pickle.UnpicklingError),
        (naming("(7,)"), pickle.UnpicklingError),  # none of the call's objects
    ],
)
def test_a_malformed_reply_fails_without_writing(cloud, reply, error):
    cloud.client.reply = lambda *a: reply
    items = [1]
    with pytest.raises(error):
        cloud._cloud_execute(lambda xs: xs.append(2), (items,), {})
    assert items == [1] and [step for step, _ in cloud.registered] == ["in", "out"]


@pytest.mark.parametrize(
    "reply, error, args",
    [
        # The function raised: the local run raises it again.
        (("raised", "KeyError: 'k'"), RuntimeError, ("KeyError: 'k'",)),
        # It changed what cannot come back: it stays local.
        (("changed", ["count", "file written: /tmp/x"]), rd._EffectsError,
         (R.SIDE_EFFECT, "count, file written: /tmp/x")),
        # What cannot be sent back fails as the client's own serialisation.
        (("unpicklable", "the result of type lock cannot be serialised: no"), SerializationError,
         ("the result of type lock cannot be serialised: no",)),
    ],
)
def test_a_reply_without_a_result_fails_the_run(cloud, reply, error, args):
    cloud.client.reply = lambda *a: reply
    items = [1]
    with pytest.raises(error) as caught:
        cloud._cloud_execute(lambda xs: xs.append(2), (items,), {})
    assert type(caught.value) is error and caught.value.args == args and items == [1]


USER_LOG = logging.getLogger("user.cloud")


def talks(items):
    print("out")
    USER_LOG.warning("n=%d", 3)
    warnings.warn("careful", UserWarning)
    items.append(1)
    return "done"


def test_the_runs_output_is_replayed_once_written_back(cloud, capsys, caplog, monkeypatch):
    caplog.set_level(logging.WARNING, "user.cloud")
    items = [0]
    with pytest.warns(UserWarning, match="careful"):
        assert cloud._cloud_execute(talks, (items,), {}) == "done"
    assert items == [0, 1] and capsys.readouterr().out == "out\n"
    assert [(r.name, r.msg, r.args) for r in caplog.records] == [("user.cloud", "n=%d", (3,))]
    # A write-back that fails replays nothing.
    caplog.clear()
    monkeypatch.setattr(rd, "_sync_list", lambda local, remote: 1 / 0)
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        with pytest.raises(ZeroDivisionError):
            cloud._cloud_execute(talks, (items,), {})
    assert shown == [] and capsys.readouterr().out == "" and caplog.records == []
    assert items == [0, 1]


def writes_to_both(items):
    items.append(sys.__stdout__ is sys.stdout)
    print("current")
    sys.__stdout__.write("original\n")
    sys.stdout.buffer.write(b"bytes\n")


@pytest.mark.parametrize("same", [True, False])
def test_the_original_stream_is_the_programs(cloud, capsys, monkeypatch, same):
    # One stream in the call where the program has one, written in order.
    original = sys.stdout if same else io.TextIOWrapper(io.BytesIO(), write_through=True)
    monkeypatch.setattr(sys, "__stdout__", original)
    items = []
    cloud._cloud_execute(writes_to_both, (items,), {})
    assert items == [same]
    if same:
        assert capsys.readouterr().out == "current\noriginal\nbytes\n"
    else:
        assert capsys.readouterr().out == "current\nbytes\n"
        assert original.buffer.getvalue() == b"original\n"


def logs_with_its_stack(items):
    USER_LOG.warning("inside", stack_info=True)
    items.append(1)


def test_a_replayed_record_has_the_programs_time_and_stack(cloud, caplog):
    caplog.set_level(logging.WARNING, "user.cloud")

    def call_site():
        return cloud._cloud_execute(logs_with_its_stack, ([0],), {})

    USER_LOG.warning("before")
    start = time.time()
    call_site()
    end = time.time()
    USER_LOG.warning("after")
    before, inside, after = caplog.records
    # Made at a moment of the call here, its time from the program's
    # logging start as logging counts it.
    assert start <= inside.created <= end
    assert before.relativeCreated <= inside.relativeCreated <= after.relativeCreated
    assert inside.relativeCreated == pytest.approx(
        (inside.created * 1e9 - logging._startTime) / 1e6, abs=0.01)
    assert 0 <= inside.msecs < 1000 and int(inside.msecs) == int(inside.created * 1000) % 1000
    # This thread's frames down to the call, then the function's own.
    header, *frames = inside.stack_info.splitlines()
    assert header == "Stack (most recent call last):"
    assert frames[-4:] == [
        f'  File "{__file__}", line {call_site.__code__.co_firstlineno + 1}, in call_site',
        "    return cloud._cloud_execute(logs_with_its_stack, ([0],), {})",
        f'  File "{__file__}", line {logs_with_its_stack.__code__.co_firstlineno + 1}, '
        "in logs_with_its_stack",
        '    USER_LOG.warning("inside", stack_info=True)']
    assert not any("remote run" in line or "capture" in line for line in frames)


# Registries in a library the program imports; its classes join them.
LIBRARY_SOURCE = """
registry = []


class Meta(type):
    def __init__(cls, name, bases, namespace):
        super().__init__(name, bases, namespace)
        registry.append(name)


class Base:
    subclasses = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Base.subclasses.append(cls.__name__)
"""


USER_SOURCE = """
from {library} import Base, Meta


class Plugin(metaclass=Meta):
    level = 1


class Child(Base):
    pass


def helper():
    return 1


def make():
    return Plugin, Child, Plugin(), Child(), helper
"""


def test_classes_and_functions_come_back_as_the_callers_own(cloud, fixture_module):
    library = fixture_module(LIBRARY_SOURCE)
    # A user module: its classes and functions travel by value.
    user = fixture_module(USER_SOURCE.format(library=library.__name__))
    replies = []

    def here(shim, *call):
        # The worker's objects are the caller's: only the reply is loaded. As
        # on a worker, the user module cannot be imported while it runs.
        sys.modules[user.__name__] = None
        try:
            replies.append(shim(*call))
        finally:
            sys.modules[user.__name__] = user
        return replies[-1]

    cloud.client.reply = here
    pickle.dumps((user.Plugin(), user.Child()))  # caches __slotnames__, as the worker's pickling
    namespaces = {cls: dict(vars(cls)) for cls in (user.Plugin, user.Child)}
    plugin, child, a_plugin, a_child, helper = cloud._cloud_execute(user.make, (), {})
    assert plugin is user.Plugin and child is user.Child and helper is user.helper
    assert type(a_plugin) is user.Plugin and type(a_child) is user.Child
    # No class was built again (no metaclass or __init_subclass__ ran) and
    # none had an attribute written.
    assert library.registry == ["Plugin"] and library.Base.subclasses == ["Child"]
    for cls, namespace in namespaces.items():
        assert list(vars(cls)) == list(namespace)
        assert all(vars(cls)[name] is value for name, value in namespace.items())
    # Loaded as cloudpickle loads it, the same reply grows both registries.
    cloudpickle.loads(replies[0][1])
    assert library.registry == ["Plugin"] * 2 and library.Base.subclasses == ["Child"] * 2


class Refusing:
    """A standard output that takes no text."""

    encoding, errors = "utf-8", "strict"

    def write(self, text):
        raise ValueError("no output here")

    def flush(self):
        pass


def appends_and_prints(items):
    items.append(len(items))
    print("appended")


def test_an_error_of_the_replay_after_the_write_back_is_the_programs(cloud, monkeypatch):
    # As where a local run's print fails: raised once, the list changed once.
    items = [0]
    wrapped = rd._RedadaraCallable(appends_and_prints, cloud)
    cloud._running, cloud.verbose = True, False  # no banner on that output
    monkeypatch.setattr(cloud, "_should_offload", lambda *a, **k: rd._OFFLOAD)
    monkeypatch.setattr(sys, "stdout", Refusing())
    with pytest.raises(ValueError, match="no output here"):
        wrapped(items)
    assert items == [0, 1] and len(cloud.client.runs) == 1
