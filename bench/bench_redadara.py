"""The monitored local call: a wrapped heavy function that the decision
keeps local, side by side in one process with the same function called
directly, through a plain Python pass-through wrapper, and through a
plain-Python model of the same per-call path (wrapper, dispatcher,
decision, timed local run, bookkeeping). Overheads are per call, above the
direct call; the ratios are against the pass-through wrapper's overhead.

Cases: policy "off"; "loaded" without load pressure; "auto" refusing a
function that is not heavy; and a heavy method called through the monitored
bound method (policy "loaded", no load)."""

import sys
import tempfile
import textwrap
import threading
import time
import timeit
from pathlib import Path

import ostrel.redadara as rd

SOURCE = """
import numpy as np

def simulate(x):
    # a heavy-looking function whose body costs next to nothing
    for _ in range(0):
        np.dot(x, x)
    return x + 1

def tidy(x):
    return x + 1

class Model:
    def simulate(self, x):
        for _ in range(0):
            np.dot(x, x)
        return x + 1
"""


def user_code():
    """User-code functions: one the monitor predicts heavy, one it does not."""
    folder = Path(tempfile.mkdtemp(prefix="ostrel_bench_"))
    (folder / "bench_user_code.py").write_text(textwrap.dedent(SOURCE))
    sys.path.insert(0, str(folder))
    import bench_user_code

    return bench_user_code


def passthrough(func):
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


# ---- the same per-call path written in Python -------------------------------
# What the C++ does for a call kept local, as a Python module would write it:
# late-bound globals, methods looked up on the instance, an argument tuple, a
# keyword dict, a thunk and a decision record per call.

class Decision:
    __slots__ = ("action", "reason")

    def __init__(self, action, reason):
        self.action = action
        self.reason = reason


LOCAL, OFFLOAD = "local", "offload"
POLICY_OFF, NOT_HEAVY, NOT_OVERLOADED, UNPROVEN = "policy_off", "not_heavy", "not_overloaded", "unproven"
_HOOK_DEADLINE = 8.0


def _local(reason):
    return Decision(LOCAL, reason)


def _sig_key(func):
    code = getattr(func, "__code__", None)
    if code is None:
        return (repr(func), getattr(func, "__name__", "?"), 0)
    return (code.co_filename, getattr(code, "co_qualname", code.co_name), code.co_firstlineno)


class PyGate:
    def __init__(self):
        self._overloaded = False

    def sustained_overloaded(self):
        return self._overloaded


class PyMonitor:
    def __init__(self, policy, gate):
        self.policy = policy
        self.min_seconds = 2.0
        self._running = True
        self._forward_open = False
        self._caller_globals = None
        self._clock = time.monotonic
        self._tls = threading.local()
        self._load_gate = gate
        self._predict_cache = {}
        self._relaxed_cache = {}
        self._demoted = set()
        self._benefit_ok = set()
        self._offload_incompatible = set()
        self._observed_seconds = {}

    def _executing(self):
        stack = getattr(self._tls, "stack", None)
        if stack is None:
            stack = self._tls.stack = set()
        return stack

    def _under_pressure(self):
        gate = self._load_gate
        return False if gate is None else gate.sustained_overloaded()

    def _predict_heavy(self, func):
        return self._predict_cache[_sig_key(func)]

    def _relaxed_heavy(self, func):
        return self._relaxed_cache[_sig_key(func)]

    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        if self._forward_open and self._caller_globals is not None:
            pass  # the window is closed in every case measured here
        executing = self._executing()
        if sig in executing:
            return thunk()
        executing.add(sig)
        try:
            return self._dispatch_inner(func, args, kwargs, sig, name, thunk, is_method)
        finally:
            executing.discard(sig)

    def _dispatch_inner(self, func, args, kwargs, sig, name, thunk, is_method):
        t0 = self._clock()
        try:
            decision = self._should_offload(func, args, kwargs, is_method)
        except Exception:
            return thunk()
        if decision.action is LOCAL:
            result = thunk()
            self._record_local_time(func, sig, self._clock() - t0, decision.reason)
            return result
        raise AssertionError("the model covers calls kept local only")

    def _should_offload(self, func, args, kwargs, is_method=False):
        if self.policy == "off":
            return _local(POLICY_OFF)
        sig = _sig_key(func)
        if self.policy == "loaded":
            if not self._under_pressure():
                return _local(NOT_OVERLOADED)
        elif not self._predict_heavy(func):
            if not self._under_pressure() or not self._relaxed_heavy(func):
                return _local(NOT_HEAVY)
        raise AssertionError("the model covers refusals only")

    def _record_local_time(self, func, sig, dt, reason):
        self._observed_seconds[sig] = dt
        if dt >= self.min_seconds:
            self._benefit_ok.add(sig)
            self._demoted.discard(sig)
            return
        if reason is UNPROVEN and sig not in self._benefit_ok and self._relaxed_cache.get(sig):
            self._demoted.add(sig)


class PyCallable:
    __slots__ = ("_original", "_monitor", "_sig", "__dict__")

    def __init__(self, original, monitor):
        self._original = original
        self._monitor = monitor
        self._sig = _sig_key(original)
        self.__name__ = original.__name__

    def __call__(self, *args, **kwargs):
        monitor = self._monitor
        if monitor is None or not monitor._running:
            return self._original(*args, **kwargs)

        def thunk():
            return self._original(*args, **dict(kwargs))

        return monitor._dispatch(self._original, args, kwargs, self._sig, self.__name__, thunk)


class PyBound:
    __slots__ = ("_func", "_obj", "_monitor", "_sig", "_name", "__dict__")

    def __init__(self, func, obj, monitor, sig, name):
        self._func, self._obj, self._monitor, self._sig, self._name = func, obj, monitor, sig, name

    def __call__(self, *args, **kwargs):
        monitor = self._monitor
        if monitor is None or not monitor._running:
            return self._func(self._obj, *args, **kwargs)
        full = (self._obj,) + args

        def thunk():
            return self._func(self._obj, *args, **dict(kwargs))

        return monitor._dispatch(self._func, full, kwargs, self._sig, self._name, thunk,
                                 is_method=True)


# ---- measurement ------------------------------------------------------------

def per_call_ns(calls, number=20_000, rounds=40):
    """Nanoseconds per call of each callable, measured in interleaved rounds
    (so a burst of load on the machine hits every variant alike) and taken
    as the best round of each."""
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for i, call in enumerate(calls):
            best[i] = min(best[i], timeit.timeit(lambda: call(1), number=number))
    return [t / number * 1e9 for t in best]


def monitor_for(policy):
    monitor = rd._RedadaraMonitor(policy=policy, verbose=False, sample_source=lambda: (0.0, 0.0))
    monitor.start()
    return monitor


def cases(code):
    """(label, policy, expected reason, C++ callable maker, Python model maker, direct)"""
    model = code.Model()
    plain_method = model.simulate

    def function(func):
        return (lambda m: rd._RedadaraCallable(func, m),
                lambda m: PyCallable(func, m), func)

    def method():
        def native(m):
            descriptor = rd._RedadaraMethod(code.Model.simulate, m, "simulate")
            bound = descriptor.__get__(model, code.Model)
            assert type(bound) is rd._BoundRedadara
            return bound

        def python(m):
            return PyBound(code.Model.simulate, model, m, _sig_key(code.Model.simulate), "simulate")

        return native, python, plain_method

    return [
        ('policy "off"', "off", rd.Reason.POLICY_OFF, *function(code.simulate)),
        ('"loaded", no load', "loaded", rd.Reason.NOT_OVERLOADED, *function(code.simulate)),
        ('"auto", not heavy', "auto", rd.Reason.NOT_HEAVY, *function(code.tidy)),
        ('method, "loaded", no load', "loaded", rd.Reason.NOT_OVERLOADED, *method()),
    ]


def main():
    code = user_code()
    rows = []
    for label, policy, reason, native_of, python_of, direct_fn in cases(code):
        monitor = monitor_for(policy)
        try:
            native = native_of(monitor)
            func = code.Model.simulate if label.startswith("method") else direct_fn
            args = (code.Model(), 1) if label.startswith("method") else (1,)
            decided = monitor._should_offload(func, args, {})
            assert decided.reason is reason, (label, decided.reason)
            gate = PyGate()
            model = PyMonitor(policy, gate if policy in ("auto", "loaded") else None)
            model._predict_cache[_sig_key(func)] = monitor._predict_heavy(func)
            model._relaxed_cache[_sig_key(func)] = monitor._relaxed_heavy(func)
            python = python_of(model)
            assert native(1) == python(1) == direct_fn(1)
            direct, wrapped, watched, modelled = per_call_ns(
                [direct_fn, passthrough(direct_fn), native, python])
        finally:
            monitor.stop()
        rows.append((label, direct, wrapped - direct, watched - direct, modelled - direct))

    print("overhead per call above the direct call, ns; ratios against the pass-through wrapper")
    print(f"{'case':28} {'direct':>7} {'pass':>6} {'C++':>6} {'Python':>7} "
          f"{'C++/pass':>9} {'Py/pass':>8} {'Py/C++':>7}")
    for label, direct, wrapped, watched, modelled in rows:
        print(f"{label:28} {direct:7.0f} {wrapped:6.0f} {watched:6.0f} {modelled:7.0f} "
              f"{watched / wrapped:8.1f}x {modelled / wrapped:7.1f}x {modelled / watched:6.1f}x")


if __name__ == "__main__":
    main()
