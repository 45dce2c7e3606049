"""What an offloaded call returns comes back as a local run would have
returned it: sets iterate in the order the call left them, whatever their
history, and a dict solved in place digests alike on both sides."""

import random

import pytest

from redadara_support import LOAD_REMOTE_RUN, remote_run, run_python


@pytest.fixture
def cloud(monitors):
    """A monitor whose client runs each call here on cloudpickle copies, as
    a worker holds them (the interpreter's hashes are this one's)."""
    import cloudpickle

    class Client:
        def __enter__(self):
            return None

        def run(self, fn, *args, **kwargs):
            fn, args = cloudpickle.loads(cloudpickle.dumps((fn, args)))
            return cloudpickle.loads(cloudpickle.dumps(fn(*args)))

        def _detect_local_packages(self, func, src):
            return None

    return monitors(lumbra_factory=Client)


def grown_and_shrunk(n, kept):
    s = set(range(n))
    for v in range(n):
        if v not in kept:
            s.discard(v)
    return s


def churned(n):
    # Members come and go: dummies steer where later ones land.
    s = set()
    for v in range(n):
        s.add(v * 37 % 101)
        if v % 3 == 0:
            s.discard(v * 11 % 101)
    return s


def colliding():
    s = set(range(0, 2048, 64))  # one home slot for many members
    for v in range(0, 2048, 128):
        s.discard(v)
    s.update((1, 65, 129))
    return s


def churned_at_random(seed, n):
    """Members come and go in a random order: the table's history leaves
    members far from their home slots, past removed ones."""
    r = random.Random(seed)
    s = set()
    for _ in range(n):
        if r.random() < 0.7:
            s.add(r.randrange(10**6))
        elif s:
            s.discard(next(iter(s)))
    return s


def words():
    s = {f"w{v}" for v in range(300)}
    return s - {f"w{v}" for v in range(0, 300, 7)}


def sparse():
    s = set(range(100_000))  # a vast table that keeps two members
    s.intersection_update({7, 70_007})
    return s


SETS = [
    lambda: grown_and_shrunk(20, {1, 16}),  # the table of 20 members kept for two
    lambda: grown_and_shrunk(5, {0, 4}),
    lambda: {8, 0, 16},  # three members on one slot of the smallest table
    lambda: churned(60),
    colliding,
    words,  # strings: their hashes are this process's on both sides here
    lambda: {(v, -v) for v in range(50)} - {(v, -v) for v in range(10, 40)},
    lambda: set(range(5000)) - set(range(3, 4990)),
    sparse,
    lambda: {float(v) / 4 for v in range(64)},
    # histories for which no placement in slot order fits the table: only
    # the worker's own layout, built again, gives its order
    lambda: churned_at_random(3, 300),
    lambda: churned_at_random(4, 100),
    lambda: churned_at_random(7, 100),
    lambda: churned_at_random(9, 300),
]


@pytest.mark.parametrize("make", SETS)
def test_a_returned_set_iterates_as_the_calls_did(cloud, make):
    expected = make()
    back = cloud._cloud_execute(make, (), {})
    assert back == expected and list(back) == list(expected)
    # It is a set like any other: it grows and shrinks as sets do.
    back.add("new")
    back.discard("new")
    assert back == expected


def as_the_worker_iterates(seed, n):
    s = churned_at_random(seed, n)
    return s, list(s)


@pytest.mark.parametrize("seed, n", [(3, 300), (7, 100), (9, 300)])
def test_a_set_from_a_worker_process_iterates_as_it_did_there(monitors, seed, n):
    from ostrel.client import Lumbra

    with Lumbra() as client:
        monitor = monitors(lumbra_factory=lambda: client)
        back, order = monitor._cloud_execute(as_the_worker_iterates, (seed, n), {})
    assert list(back) == order


OTHER_SEED = """
import json, os, sys
os.environ["PYTHONHASHSEED"] = "0"  # the worker's; this program's is 1
import ostrel.redadara as rd
from ostrel.client import Lumbra

def words(n):
    return {f"w{v}" for v in range(n)}

def thinned(n, kept):
    s = set(range(n))
    for v in range(n):  # one by one: the table stays as large
        if v not in kept:
            s.discard(v)
    return s

def ordered(make, *args):
    s = make(*args)
    return s, list(s)

with Lumbra() as client:
    monitor = rd._RedadaraMonitor(policy="always", lumbra_factory=lambda: client)
    try:
        back, order = monitor._cloud_execute(ordered, CASE, {})
    finally:
        monitor.stop()
# in the worker's order; and whether a set built plainly would be
print(json.dumps([list(back) == order, list(set(order)) == order, sys.getsizeof(back)]))
"""

# sets whose slots in the worker's table cannot be reached here
PLACED_AGAIN = [
    # strings from a worker with another hash seed: in 8 slots there, none
    # of the orders of 8 fits, 16 do
    "(words, 4)",
    "(words, 5)",  # 32 slots there, 64 here
    # a few members left in a table of 262,144 slots take one of their own
    "(thinned, 100_000, (8, 5, 13, 2))",
]


@pytest.mark.parametrize("case", PLACED_AGAIN)
def test_a_set_whose_worker_slots_are_out_of_reach_is_placed_anew_in_its_order(case):
    in_order, plain, size = run_python(OTHER_SEED.replace("CASE", case),
                                       env={"PYTHONHASHSEED": "1"})
    assert in_order and not plain  # (a set built plainly would iterate otherwise)
    # A table of a size near its members' (at most 128 slots of 16 bytes),
    # however vast the worker's was.
    assert size < 128 * 16 + 256


GROWN_WHILE_READ = LOAD_REMOTE_RUN + """
import json, os, sys

rr = load_remote_run("remote_run_under_test")
OUTCOMES = ["before", "before, no slots", "after", "after, no slots", "wrong"]


class Reply:
    sets = {}


def order(s):
    Reply.sets = {}
    return rr.set_id(s, Reply)


def attempt(at):
    s, more, lines = set(range(40000)), set(range(40000, 200000)), 0

    def grow(frame, event, arg):
        # A thread the call left running: it may run at any line.
        nonlocal lines
        if event == "line" and frame.f_code.co_filename == "<remote run under test>":
            lines += 1
            if lines == at:
                s.update(more)
        return grow

    sys.settrace(grow)
    try:
        _, members, size, slots = order(s)
    finally:
        sys.settrace(None)
    for name, made in (("before", set(range(40000))), ("after", s)):
        _, expected, expected_size, expected_slots = order(made)
        if list(members) == list(expected):
            if (size, slots) == (expected_size, expected_slots):
                return name
            return name + ", no slots" if slots is None else "wrong"
    return "wrong"


order({1, 2, 3})  # the reader, made once
outcomes = []
for at in range(1, 20):
    # Each attempt in a process of its own, whose allocator has freed no
    # large table yet: a table freed by the growth is unmapped, and a read
    # of it ends the process.
    pid = os.fork()
    if pid == 0:
        os._exit(OUTCOMES.index(attempt(at)))
    _, status = os.waitpid(pid, 0)
    outcomes.append(OUTCOMES[os.waitstatus_to_exitcode(status)] if os.WIFEXITED(status)
                    else f"killed by signal {os.WTERMSIG(status)}")
print(json.dumps(outcomes))
"""


def test_a_set_that_grows_while_its_order_is_read_never_crashes_the_worker():
    # The worker's reading of a set's order, with the set grown fivefold (its
    # table freed) at each line it runs in turn.
    outcomes = run_python(GROWN_WHILE_READ)
    # The set as it was or as it grew, with its slots or none: never a
    # wrong order or a dead process.
    assert set(outcomes) <= {"before", "before, no slots", "after", "after, no slots"}, str(outcomes)
    # Grown before the reading began, the set gives the grown one's order.
    assert outcomes[0] == "after"


def pair_of_one(make):
    s = make()
    return [s, {"again": s}]


def test_a_set_the_result_names_twice_is_one_set(cloud):
    first, second = cloud._cloud_execute(pair_of_one, (words,), {})
    assert first is second["again"] and list(first) == list(words())


@pytest.mark.parametrize("make, shared", [
    (lambda: ["45".replace("5", ""), str(4), f"{4}"], "4"),  # three objects of one value
    (lambda: [b"45".replace(b"5", b""), b"4".replace(b"5", b"")], b"4"),
])
def test_equal_short_strings_digest_alike_whichever_objects_they_are(make, shared):
    # The worker's one-character strings arrive here as the interpreter's
    # shared ones (and the reverse): a state digests by their values.
    rr = remote_run()
    distinct = make()
    forms = (distinct, [shared] * len(distinct), [shared, *distinct[1:]])
    for refs in (rr.argument_refs((), {}), rr.argument_refs((forms[1], shared), {})):
        flat = {rr.ref_digest(list(form), refs) for form in forms}
        nested = {rr.ref_digest({"k": list(form), "o": [object()]}, refs) for form in forms}
        assert len(flat) == 1 and len(nested) == 1
