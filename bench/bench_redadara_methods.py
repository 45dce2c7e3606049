"""A light method of a small class of the program, called in a loop: the
plain program against the same program with the `redadara()` line, under
the policies "off" and "auto", side by side in one run.

Two copies of one user module are imported; the line wraps the methods of
the one it starts on, the other stays plain. Reported: nanoseconds per
loop turn (the loop's own cost included, as in a program) for `v.get()`,
`v.add(w)` and `v.scale(2.0).get()`, and the ratio against the plain
program. Rounds alternate between the variants, and the best round of each
is taken, so a burst of load hits both alike."""

import sys
import tempfile
import textwrap
import timeit
from pathlib import Path

import ostrel.redadara as rd

SOURCE = """
import sys


class Vec:
    def __init__(self, x):
        self.x = x

    def get(self):
        return self.x

    def add(self, other):
        return self.x + other.x

    def scale(self, k):
        return Vec(self.x * k)


def here():
    return sys._getframe(0)


def loop_get(v, n):
    for _ in range(n):
        v.get()


def loop_add(v, w, n):
    for _ in range(n):
        v.add(w)


def loop_chain(v, n):
    for _ in range(n):
        v.scale(2.0).get()
"""

CASES = [
    ("v.get()", "loop_get", lambda mod: (mod.Vec(1.0),)),
    ("v.add(w)", "loop_add", lambda mod: (mod.Vec(1.0), mod.Vec(2.0))),
    ("v.scale(2.0).get()", "loop_chain", lambda mod: (mod.Vec(1.0),)),
]


def user_modules():
    """Two copies of one user module: one for the line, one left plain."""
    folder = Path(tempfile.mkdtemp(prefix="ostrel_bench_"))
    for name in ("bench_methods_plain", "bench_methods_line"):
        (folder / f"{name}.py").write_text(textwrap.dedent(SOURCE))
    sys.path.insert(0, str(folder))
    import bench_methods_line
    import bench_methods_plain

    return bench_methods_plain, bench_methods_line


def per_turn_ns(runs, number=200_000, rounds=25):
    """Nanoseconds per loop turn of each run, best of interleaved rounds."""
    best = [float("inf")] * len(runs)
    for _ in range(rounds):
        for i, run in enumerate(runs):
            best[i] = min(best[i], timeit.timeit(lambda: run(number), number=1))
    return [t / number * 1e9 for t in best]


def runner(mod, loop_name, make_args):
    loop, args = getattr(mod, loop_name), make_args(mod)
    return lambda n: loop(*args, n)


def main():
    plain, line = user_modules()
    rows = []
    for policy in ("off", "auto"):
        monitor = rd.redadara(policy=policy, verbose=False, _caller_frame=line.here())
        try:
            assert type(line.Vec.__dict__["get"]) is rd._RedadaraMethod
            assert type(plain.Vec.__dict__["get"]) is not rd._RedadaraMethod
            for label, loop_name, make_args in CASES:
                base, watched = per_turn_ns([runner(plain, loop_name, make_args),
                                             runner(line, loop_name, make_args)])
                rows.append((label, policy, base, watched))
        finally:
            monitor.stop()

    print("a light method's call in a loop, ns per turn; ratio against the plain program")
    print(f"{'call':22} {'policy':8} {'plain':>7} {'line':>7} {'line/plain':>11}")
    for label, policy, base, watched in rows:
        print(f"{label:22} {policy:8} {base:7.1f} {watched:7.1f} {watched / base:10.2f}x")


if __name__ == "__main__":
    main()
