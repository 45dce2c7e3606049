"""The remote run (remote_run.py), loaded from its sections as the worker loads
its text: the state digests both sides compare, the references that name
the call's own objects, the proof of what a run changed besides its
arguments, and the entry that says how each argument ended."""

import logging
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import warnings

import numpy as np
import pytest

from redadara_support import (LOAD_REMOTE_RUN, captured, keys, remote_capture, remote_run,
                              run_python, shipped)

rr = remote_run()
NO_REFS = rr.argument_refs((), {})
WIDE = 17 << 20  # large enough to be hashed in slices


def run(func, args=(), kwargs=None):
    """The reply of one run here, loaded (see redadara_support.captured)."""
    return captured(remote_capture, func, args, {} if kwargs is None else kwargs)


class Holder:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


# ---- digests ----

def structured(a, b):
    return np.zeros(2, dtype=[(a, "f8"), (b, "i4")])


def masked(mask):
    return np.ma.array([1.0, 2.0], mask=mask)


def flipped_last_byte(a):
    a.view(np.uint8)[-1] ^= 1
    return a


def pickled(make):
    return lambda: pickle.loads(pickle.dumps(make()))


DIGESTS = [
    # first, second, whether both digest the same
    pytest.param(lambda: [1, "x", (2.0, None)], lambda: [1, "x", (2.0, None)], True,
                 id="equal lists"),
    pytest.param(lambda: {"a": 1, "b": 2}, lambda: {"b": 2, "a": 1}, False,
                 id="a dict's order counts"),
    pytest.param(lambda: [keys("a", "b")], lambda: [keys("b", "a")], True,
                 id="a member set in any order"),
    pytest.param(lambda: keys("a", "b"), lambda: keys("b", "a"), True,
                 id="a set in any order"),
    pytest.param(lambda: np.arange(6.0), lambda: np.arange(6.0), True, id="equal arrays"),
    pytest.param(lambda: np.asfortranarray(np.ones((2, 3))),
                 pickled(lambda: np.asfortranarray(np.ones((2, 3)))), True,
                 id="a Fortran array and its copy"),
    pytest.param(lambda: np.arange(8.0)[::2], pickled(lambda: np.arange(8.0)[::2]), True,
                 id="a strided view and its copy"),
    pytest.param(lambda: masked([0, 1]), pickled(lambda: masked([0, 1])), True,
                 id="a masked array and its copy"),
    pytest.param(lambda: structured("a", "b"), lambda: structured("x", "y"), False,
                 id="dtype field names"),
    pytest.param(lambda: np.zeros(3, "f8"), lambda: np.zeros(3, "i8"), False,
                 id="dtype, same bytes"),
    pytest.param(lambda: np.arange(6.0), lambda: np.arange(6.0).reshape(2, 3), False,
                 id="shape"),
    pytest.param(lambda: np.zeros(3), lambda: np.array([0.0, 0.0, 1.0]), False, id="bytes"),
    pytest.param(lambda: masked([0, 1]), lambda: masked([0, 1]), True, id="equal masked arrays"),
    pytest.param(lambda: masked([0, 1]), lambda: masked([1, 0]), False, id="mask"),
    pytest.param(lambda: np.zeros(WIDE // 8), lambda: np.zeros(WIDE // 8), True,
                 id="large arrays hashed in slices"),
    pytest.param(lambda: np.zeros(WIDE // 8), lambda: flipped_last_byte(np.zeros(WIDE // 8)),
                 False, id="a large array's last byte"),
]


@pytest.mark.parametrize("first, second, same", DIGESTS)
def test_digests_tell_states_apart(first, second, same):
    assert (rr.ref_digest(first(), NO_REFS) == rr.ref_digest(second(), NO_REFS)) is same


def test_a_large_buffer_digests_alike_on_machines_of_any_size(monkeypatch):
    # The caller's and the worker's digests of one state must agree.
    buffer = np.arange(WIDE // 8, dtype=np.float64)
    digests = set()
    for cores in (1, 3, 8):
        monkeypatch.setattr(os, "cpu_count", lambda cores=cores: cores)
        digests.add(rr.ref_digest(buffer, NO_REFS))
    assert len(digests) == 1


class Label(str):
    """A str that carries state: an atom by type, not by content."""


@pytest.mark.parametrize(
    "change",
    [
        lambda items: setattr(items[0], "score", 1.0),  # a member's own state
        lambda items: items.append(2.0),
    ],
)
def test_a_list_argument_changed_through_a_member_is_sent_back(change):
    items = [Label("a")]
    reply = captured(rr.capture, lambda xs: change(xs), (items,), {})
    assert reply[0] == "ok" and reply[2][0] is not None  # not left as it was


class Tag:
    def __repr__(self):
        return "Tag"


def test_a_set_among_the_calls_objects_digests_alike_under_any_hash_seed():
    script = f"""
        import json
        exec({LOAD_REMOTE_RUN!r})
        rr = load_remote_run("rr")
        arg = [{{"alpha", "beta", "gamma", "delta", "epsilon"}}]
        print(json.dumps(rr.ref_digest(arg, rr.argument_refs((arg,), {{}})).hex()))
    """
    assert len({run_python(script, env={"PYTHONHASHSEED": str(seed)}) for seed in range(4)}) == 1


def test_the_sanitising_run_leaves_untouched_arguments_out_of_its_reply():
    nested = [[1, 2], {"a": 3}]
    status, _, entries, _, _ = captured(lambda f, a, k, c=None: rr.capture(f, a, k, c, True),
                                        lambda xs: len(xs), (nested,), {})
    assert status == "ok" and entries == [None]


def test_objects_with_one_repr_are_told_apart():
    first, second = [1], [2]
    refs = rr.argument_refs(({Tag(): first, Tag(): second},), {})
    assert [refs[id(first)], refs[id(second)]] == [1, 2]


def test_the_calls_own_objects_are_named_by_their_first_place():
    inner, member, attribute, keyword = [0], [1], [2], {"k": [3]}
    holder = Holder(v=attribute, again=inner)
    args = (inner, [member, inner], holder, {"in a set"})
    refs = rr.argument_refs(args, {"kw": keyword})
    # The arguments, then their members one level down (of lists, tuples
    # and dicts, and the attributes of instances), each numbered by the first
    # place it is found; not a set's members, nor anything deeper, nor
    # numbers (whose identity pickling does not keep: `0` in `inner`).
    places = [inner, args[1], holder, args[3], keyword,  # the arguments: 0 to 4
              0, member, inner, attribute, inner, keyword["k"]]  # members: 5 to 10
    named = {number: obj for number, obj in enumerate(places)
             if number in (0, 1, 2, 3, 4, 6, 8, 10)}
    assert refs.objects == named and all(refs.objects[n] is obj for n, obj in named.items())
    assert all(refs[id(obj)] == number for number, obj in named.items())


# ---- what the run proves besides its arguments ----

PROOF = [
    # the shipped source, what the run reports changed ([]: nothing)
    pytest.param("count = 0\ndef f():\n    global count\n    count += 1\n", ["count"],
                 id="a global rebound"),
    pytest.param("seen = []\ndef f():\n    seen.append(1)\n", ["seen"], id="a global mutated"),
    pytest.param("def make():\n    cell = [0]\n    def f():\n        cell.append(1)\n    return f\n"
                 "f = make()\n", ["make.<locals>.f (closure cell)"], id="a closure cell"),
    pytest.param("def f(x=[]):\n    x.append(1)\n", ["f (defaults)"], id="a default"),
    pytest.param("class C:\n    n = 0\ndef f():\n    C.n += 1\n", ["C.n"], id="a class attribute"),
    pytest.param("class C:\n    n = 0\ndef f():\n    del C.n\n", ["C.n"],
                 id="a class attribute deleted"),
    pytest.param("import random\ndef f():\n    random.random()\n", ["random's generator"],
                 id="the shared random generator"),
    pytest.param("import itertools\nIDS = itertools.count()\ndef f():\n    return next(IDS)\n",
                 ["IDS"], id="an iterator advanced"),
    pytest.param("data = [1]\nclass C:\n    n = 0\n"
                 "def f(x=[]):\n    return sum(data) + C.n + len(x)\n", [], id="reads only"),
    pytest.param("import logging\ndef f():\n    logging.getLogger(__name__).info('x')\n", [],
                 id="a logger fetched by name"),
    pytest.param("def f():\n    global made\n    made = 1\n", ["made"], id="a new global"),
    pytest.param("class C:\n    pass\ndef f():\n    C.made = 1\n", ["C.made"],
                 id="a new class attribute"),
    pytest.param("def f():\n    f.calls = 1\n", ["f (attributes)"],
                 id="a new function attribute"),
    pytest.param("import logging\ndef f():\n    logging.captureWarnings(True)\n",
                 ["how warnings are shown"], id="warnings sent to logging"),
    pytest.param("import warnings\ndef f():\n    warnings.formatwarning = str\n",
                 ["how warnings are shown"], id="warnings formatted otherwise"),
    pytest.param("b = lambda y=0: y\na = lambda x, acc=[]: acc.append(x)\ndef f():\n    a(1)\n",
                 ["<lambda> (defaults)"], id="one of two functions of one name"),
]


@pytest.mark.parametrize("source, changed", PROOF)
def test_the_run_proves_what_it_changed_besides_its_arguments(source, changed):
    reply = run(shipped(source))
    assert (reply[:2] == ("changed", changed)) if changed else reply[0] == "ok"


def writes(path):
    with open(path, "w") as f:
        f.write("x")


def scratch(path):
    writes(path)
    os.remove(path)


def moves(path):
    os.chdir(os.path.dirname(path))


def starts(path):
    subprocess.run([sys.executable, "-c", "pass"], check=True)


def scratch_files(path):
    with tempfile.NamedTemporaryFile("w") as named, tempfile.TemporaryFile("w") as unnamed:
        named.write("x")
        unnamed.write("x")
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "inner"))
        writes(os.path.join(folder, "inner", "x.txt"))


@pytest.mark.parametrize(
    "func, effects",
    [
        (writes, ["file written: {path}"]),
        (scratch, []),  # made and removed by the call: nothing lasts
        (scratch_files, []),  # the tempfile module's, however it removes them
        (moves, ["working directory changed"]),
        (starts, ["process started (subprocess.Popen)"]),
    ],
)
def test_the_runs_effects_on_its_surroundings_are_reported(tmp_path, func, effects):
    path, cwd = str(tmp_path / "out.txt"), os.getcwd()
    reply = run(func, (path,))
    if effects:
        assert reply[0] == "changed" and {e.format(path=path) for e in effects} <= set(reply[1])
    else:
        assert reply[0] == "ok"
    assert os.getcwd() == cwd  # the worker's own directory is put back


class Local:
    pass


def make_local():
    class Made:  # only the call has it: it must travel by value
        size = 3
    return Made


@pytest.mark.parametrize("make, check", [
    (lambda items: (items, 2.5, "x"), lambda r, items: r[0] is items and r[1:] == (2.5, "x")),
    (lambda items: lambda: len(items), lambda r, items: r() == len(items)),
    (lambda items: (Local(), make_local()), lambda r, items: type(r[0]) is Local and r[1].size == 3),
])
def test_results_only_cloudpickle_takes_come_back_too(make, check):
    items = [1, 2]
    for _ in range(2):  # a function whose reply took cloudpickle once goes there at once
        status, result, *_ = run(lambda xs: make(xs), (items,))
        assert status == "ok" and check(result, items)


def test_an_unpicklable_result_is_reported():
    status, text = run(threading.Lock)
    assert status == "unpicklable" and text.startswith("the result of type lock cannot be")


USER_LOG = logging.getLogger("user.job")  # the caller's: the worker has it from the call


def test_output_log_records_and_warnings_are_events_in_order(capsys):
    def talks():
        print("first")
        USER_LOG.warning("n=%d", 3)
        warnings.warn("careful", UserWarning)
        sys.stdout.buffer.write(b"raw ")
        sys.stdout.buffer.write(b"bytes")
        print("to the original stream", file=sys.__stderr__, flush=True)
        print("last")

    status, result, _, _, events = run(talks)
    # Each event names its kind first, and a stream by its name in sys.
    assert [event[0] for event in events] == ["text", "log", "warning", "bytes", "text", "flush",
                                              "text"]
    assert [events[i][1:] for i in (0, 3, 4, 5, 6)] == [
        ("stdout", "first\n"), ("stdout", b"raw bytes"),
        ("__stderr__", "to the original stream\n"), ("__stderr__", "text"),
        ("stdout", "last\n")]
    record, offset, frames = events[1][1:]
    assert (record.name, record.msg, record.args) == ("user.job", "n=%d", (3,))
    assert 0 <= offset < 60 and frames is None  # seconds from the call's start; no stack asked
    assert events[2][1:3] == ("careful", UserWarning)
    assert capsys.readouterr() == ("", "")  # recorded, not written


def test_a_records_stack_holds_the_programs_frames_only():
    def logs():
        USER_LOG.warning("here", stack_info=True)

    def calls():
        logs()

    *_, events = run(calls)
    record, _, frames = events[0][1:]
    # From the function the run called down to the line that logged; the
    # run's own frames (capture, _proven_run) and the shim's are left out.
    assert [(name, line) for _, line, name in frames] == [
        ("calls", calls.__code__.co_firstlineno + 1), ("logs", logs.__code__.co_firstlineno + 1)]
    assert {file for file, _, _ in frames} == {__file__}


# ---- each argument's entry ----

def reads(*args, **kwargs):
    return float(sum(np.sum(a) for a in args if isinstance(a, np.ndarray)))


def first_half(a):
    a[: len(a) // 2] = a[: len(a) // 2]  # rewritten with what it held
    a[0] += 1


def added_and_taken_out(s):
    s.add(3)
    s.discard(3)


ENTRIES = [
    # function, arguments, each argument's entry kind (None: left as it was)
    (reads, lambda: (np.arange(10.0), np.ones((3, 4), order="F")), [None, None]),
    (reads, lambda: (np.zeros(WIDE // 8), bytearray(b"xyz")), [None, None]),
    (lambda a, b: reads(a), lambda: (np.arange(4.0), np.arange(8.0)[::2]), [None, None]),
    (lambda a: None, lambda: (np.array([None, 1], dtype=object),), [None]),
    (lambda t, n: None, lambda: ((1, "x"), 5), [None, None]),  # atoms
    (flipped_last_byte, lambda: (np.zeros(WIDE // 8),), ["whole"]),
    (first_half, lambda: (np.arange(8.0),), ["whole"]),
    (lambda a: a.resize(2, refcheck=False), lambda: (np.arange(4.0),), ["whole"]),
    (lambda b: b.append(1), lambda: (bytearray(b"ab"),), ["whole"]),
    (lambda s: s.add(3), lambda: ({1},), ["whole"]),
    (lambda a: a.setflags(write=False), lambda: (np.arange(3.0),), ["whole"]),  # a flag
    (added_and_taken_out, lambda: ({1},), [None]),
    (lambda a: a, lambda: (np.arange(3.0),), [None]),  # the result names the argument
    (lambda a, items: items.append(a), lambda: (np.arange(3.0), []), [None, "whole"]),
]


@pytest.mark.parametrize("func, make, kinds", ENTRIES)
def test_each_argument_entry_says_how_it_ended(func, make, kinds):
    args = make()
    refs = rr.argument_refs(args, {})
    befores = [rr.ref_digest(arg, refs) for arg in args]
    _, _, entries, _, _ = run(func, args)
    assert [None if entry is None else entry[0] for entry in entries] == kinds
    for arg, before, entry in zip(args, befores, entries):
        if entry is not None:
            value, digest = entry[1][0], entry[2]
            # The argument's own state by value; the digest the caller's
            # object must have once written back, and the one it must still
            # have when it is written.
            assert value is not arg
            assert digest == rr.ref_digest(arg, refs) == rr.ref_digest(value, refs)
            assert entry[3] == before != digest


def fit(model, data, *, scale):
    model.bias += 1
    model.history.append(float(np.sum(data)))
    model.weights = None
    model.best = model.history
    del model.scratch


def test_an_instances_entry_lists_its_attributes():
    history, bias = [], np.zeros(1)
    model = Holder(weights=np.ones(4), bias=bias, history=history, scratch=[0], kept=np.ones(2))
    args, kwargs = (model, np.ones(3)), {"scale": np.ones(2)}
    refs = rr.argument_refs(args, kwargs)
    before = rr.ref_digest(model, refs)
    _, _, (entry, data), keywords, _ = run(fit, args, kwargs)
    assert data is None and keywords == {"scale": None}
    kind, changes, deleted, digest, found = entry
    assert (kind, deleted, digest, found) == ("attrs", ("scratch",), rr.ref_digest(model, refs),
                                              before)
    assert list(changes) == ["weights", "bias", "history", "best"]
    assert changes["weights"] == ("bound", None)
    # Bound to one of the call's own objects: it comes back as the caller's.
    assert changes["best"][0] == "bound" and changes["best"][1] is history
    for name, value in [("bias", bias), ("history", history)]:
        how, (sent,), after = changes[name]
        assert how == "in place" and sent is not value
        assert after == rr.ref_digest(value, refs) == rr.ref_digest(sent, refs)


def returns_keyword(**named):
    return named["y"]


def grows(items, label):
    items.append(label)
    return len(items)


# function, positional and keyword arguments, which argument (index or
# keyword) the result is, or None for a value of its own
REPLY_RESULTS = [
    (lambda s: s, ("text",), {}, 0),  # an argument's own string
    (lambda s: s + "!", ("text",), {}, None),
    (lambda n: n, (2.5,), {}, None),  # numbers are no one's own
    (returns_keyword, (), {"y": "y"}, "y"),  # named as the keyword that holds it
    (grows, ([0.5], "x"), {}, None),  # a plain list sent back whole
    (lambda items: items, ([0.5],), {}, 0),
]


@pytest.mark.parametrize("func, args, kwargs, which", REPLY_RESULTS)
def test_a_reply_names_the_callers_objects_whether_or_not_it_holds_any(func, args, kwargs,
                                                                       which):
    expected = func(*pickle.loads(pickle.dumps(args)), **pickle.loads(pickle.dumps(kwargs)))
    status, result, entries, keywords, events = captured(remote_capture, func, args, kwargs,
                                                         copied=True)
    assert status == "ok" and events == [] and result == expected
    if which is not None:
        assert result is (args[which] if isinstance(which, int) else kwargs[which])
    if func is grows:
        assert entries[0][0] == "whole" and entries[0][1] == ([0.5, "x"],)
