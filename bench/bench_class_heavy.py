"""Class-heavy programs with the redadara line: what the line costs programs
that make millions of calls a second of their own methods, none of which
is worth sending away.

Each program in `class_heavy/` runs in a process of its own, plain and with
the line (`import ostrel.redadara as r; r.redadara(policy=...)` after its
imports, switched on by CLASS_HEAVY_POLICY) under the policies "off" and
"auto". A round runs every program in all three modes, the order of the
modes turning from round to round; the first round checks that the
program's classes got wrapped and is not counted. Reported per program: the
plain time and the ratio of each policy's time to plain (the wall time of
the whole process, median of the rounds' ratios); then the median over the
programs. The printed results must be the same in all three modes.

Goal: every program within 1.3x of its plain time, the median within 1.15x.

    python bench/bench_class_heavy.py [--rounds N] [--count] [program ...]

--count also counts each program's calls of its own methods and functions
once, with a profile hook, and reports them per second of its plain time."""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent / "class_heavy"
PROGRAMS = ["constraint_solver", "scheduler", "raytracer", "tree_search", "nbody"]
MODES = ["plain", "off", "auto"]
ROUND_LIMIT = 1.3
MEDIAN_LIMIT = 1.15

# Runs a program as the main module and then tells, on standard error, how
# many public methods of its classes the line wrapped.
WRAPPED_REPORT = """
import runpy, sys, types
path = sys.argv[1]
sys.argv = [path]
namespace = runpy.run_path(path, run_name="__main__")
public = wrapped = 0
for value in list(namespace.values()):
    if isinstance(value, type) and value.__module__ == "__main__":
        for name, member in vars(value).items():
            if name.startswith("_"):
                continue
            is_wrapped = getattr(member, "_redadara_wrapped", False) is True
            public += is_wrapped or isinstance(member, types.FunctionType)
            wrapped += is_wrapped
print(f"wrapped {wrapped} of {public}", file=sys.stderr)
"""

# Counts the calls of code objects of the program's own file.
CALL_COUNT = """
import runpy, sys
path = sys.argv[1]
sys.argv = [path]
calls = 0
def count(frame, event, arg):
    global calls
    if event == "call" and frame.f_code.co_filename == path:
        calls += 1
sys.setprofile(count)
runpy.run_path(path, run_name="__main__")
sys.setprofile(None)
print(f"calls {calls}", file=sys.stderr)
"""


def run(program, mode, harness=None):
    """(seconds, stdout, stderr) of one run of the program in a new process."""
    path = str(HERE / f"{program}.py")
    env = dict(os.environ)
    env.pop("CLASS_HEAVY_POLICY", None)
    if mode != "plain":
        env["CLASS_HEAVY_POLICY"] = mode
    command = [sys.executable, path] if harness is None else [sys.executable, "-c", harness, path]
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{program} ({mode}) failed:\n{done.stderr}")
    return seconds, done.stdout, done.stderr


def check_round(programs):
    """Runs each program once in every mode: same results, classes wrapped."""
    results = {}
    for program in programs:
        _, results[program], _ = run(program, "plain")
        for mode in MODES[1:]:
            _, out, err = run(program, mode, WRAPPED_REPORT)
            if out != results[program]:
                sys.exit(f"{program}: the result under {mode!r} differs from the plain run")
            report = err.strip().splitlines()[-1]
            wrapped, public = (int(word) for word in report.split()[1::2])
            if wrapped == 0 or wrapped != public:
                sys.exit(f"{program} under {mode!r}: {report} public methods")
            print(f"  {program:18} {mode:5} {report} public methods")
    return results


def timed_rounds(programs, rounds, results):
    times = {(program, mode): [] for program in programs for mode in MODES}
    for number in range(rounds):
        order = MODES[number % len(MODES):] + MODES[:number % len(MODES)]
        for program in programs:
            for mode in order:
                seconds, out, _ = run(program, mode)
                if out != results[program]:
                    sys.exit(f"{program}: the result under {mode!r} differs from the plain run")
                times[program, mode].append(seconds)
        print(f"  round {number + 1} of {rounds} done")
    return times


def counted_calls(program):
    _, _, err = run(program, "plain", CALL_COUNT)
    return int(err.strip().splitlines()[-1].split()[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds (default 3)")
    parser.add_argument("--count", action="store_true", help="count each program's own calls")
    parser.add_argument("programs", nargs="*", metavar="program",
                        help=f"some of: {', '.join(PROGRAMS)} (default all)")
    options = parser.parse_args()
    programs = options.programs or PROGRAMS
    if unknown := set(programs) - set(PROGRAMS):
        parser.error(f"unknown programs: {', '.join(sorted(unknown))}")

    print("check round (results compared, wrapped methods counted; not timed):")
    results = check_round(programs)
    times = timed_rounds(programs, options.rounds, results)

    print(f"\n{'program':18} {'plain s':>8} {'off':>7} {'auto':>7}" + ("  calls/s" if options.count else ""))
    ratios = {mode: [] for mode in MODES[1:]}
    for program in programs:
        plain = times[program, "plain"]
        row = f"{program:18} {statistics.median(plain):8.3f}"
        for mode in MODES[1:]:
            ratio = statistics.median(t / p for t, p in zip(times[program, mode], plain))
            ratios[mode].append(ratio)
            row += f" {ratio:6.2f}x"
        if options.count:
            row += f"  {counted_calls(program) / statistics.median(plain) / 1e6:6.1f} M"
        print(row)
    row = f"{'median':18} {'':8}"
    for mode in MODES[1:]:
        row += f" {statistics.median(ratios[mode]):6.2f}x"
    print(row)
    met = all(max(r) <= ROUND_LIMIT and statistics.median(r) <= MEDIAN_LIMIT for r in ratios.values())
    print(f"\ngoal (each within {ROUND_LIMIT}x, median within {MEDIAN_LIMIT}x): "
          f"{'met' if met else 'not met'}; results the same in all modes")


if __name__ == "__main__":
    main()
