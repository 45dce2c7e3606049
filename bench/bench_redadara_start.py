"""What the redadara line costs a program's start, against the interpreter's
own start and against `import numpy`.

Each case runs in a process of its own, the cases alternated round by round
(the order turning each round); reported is the median wall time of each
case and what the line adds: importing `ostrel.redadara` alone, and a small
program (`start/small_program.py`) with the line under "off" and "auto"
against the same program plain. Also counted: the modules that importing
the module loads, and those that the line's start loads.

    python bench/bench_redadara_start.py [--rounds N] [--before DIR]

--before DIR also runs the import and the line with DIR first on the module
path (an earlier build of the package, installed there with
`pip install --target DIR`), in the same rounds."""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

PROGRAM = str(Path(__file__).resolve().parent / "start" / "small_program.py")

# Prints the modules that `import ostrel.redadara` loads, then those that
# `redadara()` loads on top of them.
MODULE_COUNT = """
import sys
before = set(sys.modules)
import ostrel.redadara as r
imported = set(sys.modules)
r.redadara(policy="off")
started = set(sys.modules)
r._active_monitor.stop()
print(len(imported - before), len(started - imported))
"""


def cases(before):
    """name -> (command, extra environment)."""
    table = {
        "interpreter start": ([sys.executable, "-c", "pass"], {}),
        "import numpy": ([sys.executable, "-c", "import numpy"], {}),
        "small program": ([sys.executable, PROGRAM], {}),
    }
    builds = {"": {}}
    if before:
        builds[" (before)"] = {"PYTHONPATH": before}
    for label, env in builds.items():
        table["import ostrel.redadara" + label] = (
            [sys.executable, "-c", "import ostrel.redadara"], env)
        for policy in ("off", "auto"):
            table[f"small program + line {policy}{label}"] = (
                [sys.executable, PROGRAM], {**env, "START_POLICY": policy})
    return table


def run(command, extra):
    env = {key: value for key, value in os.environ.items()
           if key not in ("START_POLICY", "PYTHONPATH")}
    env.update(extra)
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def module_counts(extra):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    env.update(extra)
    done = subprocess.run([sys.executable, "-c", MODULE_COUNT], env=env, check=True,
                          capture_output=True, text=True)
    return tuple(int(word) for word in done.stdout.split())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=21, help="rounds (default 21)")
    parser.add_argument("--before", metavar="DIR", help="an earlier build to compare")
    options = parser.parse_args()

    table = cases(options.before)
    names = list(table)
    times = {name: [] for name in names}
    for number in range(options.rounds + 1):
        turn = number % len(names)
        for name in names[turn:] + names[:turn]:
            seconds = run(*table[name])
            if number:  # the first round warms the file cache
                times[name].append(seconds)
    ms = {name: statistics.median(values) * 1000 for name, values in times.items()}

    print(f"median of {options.rounds} rounds, wall time of the whole process:")
    for name in names:
        print(f"  {name:40} {ms[name]:7.1f} ms")
    interpreter = ms["interpreter start"]
    numpy = ms["import numpy"] - interpreter
    print(f"\n  numpy's import adds {numpy:.1f} ms to the interpreter's {interpreter:.1f} ms")
    builds = [""] + ([" (before)"] if options.before else [])
    for label in builds:
        added = ms["import ostrel.redadara" + label] - interpreter
        print(f"  import ostrel.redadara{label} adds {added:5.1f} ms "
              f"({added / interpreter:.2f}x the interpreter's start, {added / numpy:.2f}x numpy's import)")
        for policy in ("off", "auto"):
            added = ms[f"small program + line {policy}{label}"] - ms["small program"]
            print(f"  the line under {policy:4}{label} adds {added:5.1f} ms "
                  f"({added / interpreter:.2f}x the interpreter's start, {added / numpy:.2f}x numpy's import)")
    for label in builds:
        imported, started = module_counts({"PYTHONPATH": options.before} if label else {})
        print(f"  modules{label}: {imported} loaded by the import, {started} more by redadara()")


if __name__ == "__main__":
    main()
