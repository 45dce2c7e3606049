"""The hot-loop guard in a tight loop: a function predicted heavy, called
back to back under the default policy, so that every call after the first
few of a window is refused as LOOP_HOT and runs locally.

A clock that advances a fixed step at each reading stands in for time, so
that the 20 s window holds a chosen number of calls (the first argument,
default 1,000,000; a real tight loop makes about half a million calls a
second) and fills in seconds.

Side by side in one run: the monitored call; the same function called
directly; and the same direct call behind a plain-Python model of the guard
that keeps every call time of the window in a list (append, prune the front
with `del list[0]`, count). Reported: calls per second while the window
fills and once it is full, their ratio, and the memory that the guard holds
for the function once the window is full (its list and the call times in
it) and the growth of the resident set while the window fills."""

import itertools
import sys
import time

import ostrel.redadara as rd
from bench_redadara import user_code


class StepClock:
    """Reads advance the time by `step`; `reads()` counts them, its own
    reading included."""

    def __init__(self, step):
        self.step = step
        self._ticks = itertools.count()
        self.read = lambda: next(self._ticks) * step

    def reads(self):
        return int(self.read() / self.step)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def held_bytes(times):
    return sys.getsizeof(times) + sum(sys.getsizeof(t) for t in times)


def rate(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call(1)
    return calls / (time.perf_counter() - start)


def steady_rate(call, seconds=1.0):
    """Calls per second once the window is full, over at least `seconds`."""
    done, batch, start = 0, 10, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(batch):
            call(1)
        done += batch
        batch = min(batch * 2, 100_000)
    return done / elapsed


def list_guard(func, clock, window, limit):
    """The guard as a list of every call time of the window, then the call."""
    recents = []

    def call(x):
        now = clock()
        recents.append(now)
        cutoff = now - window
        while recents and recents[0] < cutoff:
            del recents[0]
        len(recents) > limit
        return func(x)

    return call, recents


def measure(label, call, per_window, held):
    before = resident_bytes()
    filling = rate(call, per_window)
    grown = resident_bytes() - before
    full = steady_rate(call)
    return label, filling, full, held(), grown


def main():
    per_window = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    func = user_code().simulate  # predicted heavy; its body costs next to nothing
    window, limit = rd._LOOP_HOT_WINDOW, rd._LOOP_HOT_MAX
    rows = []

    probe = StepClock(1.0)
    monitor = rd._RedadaraMonitor(verbose=False, clock=probe.read,
                                  sample_source=lambda: (0.0, 0.0))
    monitor.start()
    try:
        wrapped = rd._RedadaraCallable(func, monitor)
        sig = rd._sig_key(func)

        def hot_already():
            # As after the first calls of the loop, which the guard let pass.
            monitor._recent_calls[sig] = [monitor._clock() for _ in range(limit + 1)]

        hot_already()
        before = probe.reads()
        for _ in range(100):
            wrapped(1)
        # the dispatcher's and the guard's readings (the sampling thread's are few)
        reads_per_call = round((probe.reads() - before - 1) / 100)
        monitor._clock = StepClock(window / (per_window * reads_per_call)).read
        hot_already()
        rows.append(measure("monitored call", wrapped, per_window,
                            lambda: held_bytes(monitor._recent_calls[sig])))
        assert monitor._should_offload(func, (1,), {}).reason is rd.Reason.LOOP_HOT
    finally:
        monitor.stop()

    model, recents = list_guard(func, StepClock(window / per_window).read, window, limit)
    rows.append(measure("list model (Python)", model, per_window,
                        lambda: held_bytes(recents)))
    rows.append(measure("direct call", func, per_window, lambda: 0))

    print(f"a window of {per_window:,} calls ({window:g} s), limit {limit}")
    print(f"{'variant':22} {'calls/s filling':>16} {'calls/s full':>13} {'full/filling':>13} "
          f"{'held after fill':>16} {'RSS growth':>11}")
    for label, filling, full, held, grown in rows:
        print(f"{label:22} {filling:16,.0f} {full:13,.0f} {full / filling:12.3f}x "
              f"{held:14,d} B {grown / 1e6:8.1f} MB")
    monitored, modelled = rows[0], rows[1]
    print(f"window full, monitored against list model: {monitored[2] / modelled[2]:.1f}x "
          f"the calls/s, {monitored[3] / modelled[3]:.2g}x the memory")


if __name__ == "__main__":
    main()
