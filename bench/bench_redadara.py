"""The monitored local call: a wrapped heavy function that the decision
keeps local, against the same function called directly and through a plain
Python pass-through wrapper, side by side in one process."""

import sys
import tempfile
import textwrap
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
"""


def heavy_function():
    """A user-code function the monitor predicts heavy."""
    folder = Path(tempfile.mkdtemp(prefix="ostrel_bench_"))
    (folder / "bench_user_code.py").write_text(textwrap.dedent(SOURCE))
    sys.path.insert(0, str(folder))
    import bench_user_code

    return bench_user_code.simulate


def passthrough(func):
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def per_call_ns(call, number=200_000, repeat=7):
    return min(timeit.repeat(lambda: call(1), number=number, repeat=repeat)) / number * 1e9


def main():
    simulate = heavy_function()
    # "loaded" without load pressure: every call is decided, refused as
    # NOT_OVERLOADED, run locally and timed.
    monitor = rd._RedadaraMonitor(policy="loaded", verbose=False,
                                  sample_source=lambda: (0.0, 0.0))
    monitor.start()
    monitored = rd._RedadaraCallable(simulate, monitor)
    assert monitor._predict_heavy(simulate)
    decided = monitor._should_offload(simulate, (1,), {})
    assert decided.reason is rd.Reason.NOT_OVERLOADED, decided.reason
    try:
        direct = per_call_ns(simulate)
        wrapped = per_call_ns(passthrough(simulate))
        watched = per_call_ns(monitored)
    finally:
        monitor.stop()
    print(f"{'call of a trivial heavy function':44} {'ns/call':>8}")
    print(f"{'direct':44} {direct:8.0f}")
    print(f"{'plain Python pass-through wrapper':44} {wrapped:8.0f}")
    print(f"{'monitored, decided local (NOT_OVERLOADED)':44} {watched:8.0f}")
    print(f"monitored / direct:       {watched / direct:6.1f}x")
    print(f"monitored / pass-through: {watched / wrapped:6.1f}x")
    print(f"monitor overhead per call: {watched - direct:.0f} ns")


if __name__ == "__main__":
    main()
