"""Another thread's change to an argument while its call is away is never
written over: the reply is not written, the call runs locally on the
arguments as they now are (as if it had started after that change), and
the function stays as eligible as it was. A change that lands while the
write-back itself runs is kept as well."""

import logging
import threading

import cloudpickle
import numpy as np
import pytest

import ostrel.redadara as rd
from redadara_support import Clock, remote_run

rr = remote_run()


class Service:
    """A service client that runs each call here, on a cloudpickle copy as
    a worker holds it; `meanwhile` runs once, on a thread of its own, after
    the call was sent and before its reply is back."""

    def __init__(self, meanwhile=None):
        self.meanwhile, self.runs = meanwhile, 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None

    def run(self, fn, *args, **kwargs):
        for option in rd._RESERVED & kwargs.keys():
            kwargs.pop(option)
        fn, args, kwargs = cloudpickle.loads(cloudpickle.dumps((fn, args, kwargs)))
        reply = fn(*args, **kwargs)
        self.runs += 1
        if self.meanwhile is not None:
            other = threading.Thread(target=self.meanwhile)
            self.meanwhile = None
            other.start()
            other.join()
        return cloudpickle.loads(cloudpickle.dumps(reply))


def append(items, x):
    items.append(x)
    return len(items)


def put(table, x):
    table["x"] = x
    return len(table)


def extend(buffer, x):
    buffer.extend(x)
    return len(buffer)


def scale(a, x):
    a *= x
    return float(np.sum(a))


# function, the argument, the call's other argument, the other thread's
# change, what the argument holds after the call, the call's result
CHANGED_MEANWHILE = [
    (append, lambda: [1], 2, lambda items: items.append("theirs"), [1, "theirs", 2], 3),
    (put, lambda: {"a": 1}, 2, lambda table: table.update(b=3), {"a": 1, "b": 3, "x": 2}, 3),
    (extend, lambda: bytearray(b"a"), b"c", lambda buffer: buffer.extend(b"b"),
     bytearray(b"abc"), 3),
    (scale, lambda: np.ones(2), 2.0, lambda a: a.__setitem__(0, 5.0), np.array([10.0, 2.0]),
     12.0),
]


@pytest.mark.parametrize("func, make, x, change, after, result", CHANGED_MEANWHILE,
                         ids=["list", "dict", "bytearray", "array"])
def test_a_change_made_while_the_call_is_away_is_kept(monitors, caplog, func, make, x, change,
                                                      after, result):
    caplog.set_level(logging.DEBUG, "ostrel.redadara")
    argument = make()
    service = Service(lambda: change(argument))
    clock = Clock()
    monitor = monitors(policy="always", clock=clock, verbose=False, prewarm=False,
                       lumbra_factory=lambda: service)
    monitor._running = True
    wrapped = rd._RedadaraCallable(func, monitor)
    sig = rd._sig_key(func)
    monitor._offload_failures[sig] = 1
    # Run again here after the other thread's change, as if it had started after it.
    assert wrapped(argument, x) == result and service.runs == 1
    assert np.array_equal(argument, after) if isinstance(after, np.ndarray) else argument == after
    [record] = [r for r in caplog.records if "while its call was away" in r.msg]
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == (f"redadara: argument 0 of {func.__name__}() changed while its "
                                   "call was away — running locally")
    # Not the function's fault: no failure counted, no verdict, still offloaded.
    assert monitor._offload_failures == {sig: 1} and sig not in monitor._offload_incompatible
    assert sig not in monitor._remote_verdicts
    clock.now += rd._LOOP_HOT_WINDOW + 1.0  # no hot loop
    wrapped(argument, x)
    assert service.runs == 2 and monitor._offload_failures == {}
    assert len([r for r in caplog.records if "while its call was away" in r.msg]) == 1


# ---- a change that lands while the write-back runs ----

class Holder:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Meddler:
    """Held by an argument, so that the write-back digests it: at its
    `at`-th digest from being armed, it appends to `target`, as another
    thread could right then."""

    def __init__(self):
        self.target, self.at = None, 0

    def arm(self, target, at):
        self.target, self.at = target, at

    def __reduce__(self):
        if self.target is not None:
            self.at -= 1
            if self.at == 0:
                self.target.append("theirs")
                self.target = None
        return Meddler, ()


def whole(value, args, before):
    refs = rr.argument_refs(args, {})
    return ("whole", (value,), rr.ref_digest(value, refs), rr.ref_digest(before, refs))


def instance_entry(holder, args, **bound):
    """The entry of `holder` whose call bound `bound`: its digests after and
    before the call."""
    refs = rr.argument_refs(args, {})
    before = rr.ref_digest(holder, refs)
    saved = dict(vars(holder))
    vars(holder).update(bound)
    after = rr.ref_digest(holder, refs)
    vars(holder).clear()
    vars(holder).update(saved)
    changes = {name: ("bound", value) for name, value in bound.items()}
    return ("attrs", changes, (), after, before)


def test_a_change_between_the_test_and_the_write_stops_it(monitor):
    # The list passes its test; the instance's, taken next, lets the other
    # thread in: the list is then no longer as it was tested.
    items, meddler = [1], Meddler()
    holder = Holder(n=1, meddler=meddler)
    args = (items, holder)
    entries = [whole([1, 2], args, [1]), instance_entry(holder, args, n=2)]
    meddler.arm(items, at=1)
    with pytest.raises(rd._ChangedMeanwhileError) as caught:
        monitor._apply_writeback(args, {}, entries, {})
    assert caught.value.args == ("argument 0",)
    assert items == [1, "theirs"] and holder.n == 1  # nothing written


def test_a_change_after_the_write_stays(monitor):
    # The instance is checked after the write, before the list: the other
    # thread's append lands between the write and the list's check.
    items, meddler = [1], Meddler()
    holder = Holder(n=1, meddler=meddler)
    args = (holder, items)
    entries = [instance_entry(holder, args, n=2), whole([1, 2], args, [1])]
    meddler.arm(items, at=2)  # the test before the write digests it first
    monitor._apply_writeback(args, {}, entries, {})
    assert items == [1, 2, "theirs"] and holder.n == 2


def test_a_change_to_an_instances_attribute_after_the_write_stays(monitor):
    # The call appended to the list an attribute holds; the other thread's
    # append lands while the instance is checked after the write.
    meddler, log = Meddler(), [1]
    holder = Holder(meddler=meddler, log=log)
    args = (holder,)
    refs = rr.argument_refs(args, {})
    before = rr.ref_digest(holder, refs)
    log.append(2)
    after = rr.ref_digest(holder, refs)
    del log[1:]
    entry = ("attrs", {"log": ("in place", ([1, 2],), rr.ref_digest([1, 2], refs))}, (), after,
             before)
    meddler.arm(log, at=2)  # the test before the write digests it first
    monitor._apply_writeback(args, {}, [entry], {})
    assert holder.log is log and log == [1, 2, "theirs"]
