"""Runs a program with `redadara()` at its top: its heavy function is sent
to the service (here the client stand-in's local worker process) and its
mutated arguments come back into the program's own objects."""

import subprocess
import sys
from pathlib import Path

PROGRAMS = Path(__file__).parent / "programs"


def main():
    print("Redadara offloading calibrate.py's heavy call to the service:")
    done = subprocess.run([sys.executable, "calibrate.py"], cwd=PROGRAMS, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    print(done.stdout.rstrip("\n"))
    if done.returncode:
        raise SystemExit(f"calibrate.py failed with exit code {done.returncode}")


if __name__ == "__main__":
    main()
