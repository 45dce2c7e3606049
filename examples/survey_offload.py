"""Runs the survey program with `redadara()` at its top: its heavy call
leaves the process with a 300 MiB array (through the data store of the
service stand-in, which the client starts on loopback), a folder of files
(packed, written out again in the worker) and a dict that comes back into
the program's own object."""

import os
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent
STANDIN = EXAMPLES.parent / "standins" / "service.py"


def main():
    print("Redadara offloading survey.py's heavy call, its arguments through the data store:",
          flush=True)
    # The default URL: the client serves the data store from the stand-in.
    env = {k: v for k, v in os.environ.items()
           if k not in ("OSTREL_API_URL", "OSTREL_API_KEY", "LUMBRA_API_KEY")}
    env.setdefault("OSTREL_STANDIN_SERVICE", str(STANDIN))
    done = subprocess.run([sys.executable, "survey.py"], cwd=EXAMPLES / "programs", env=env,
                          stderr=subprocess.STDOUT, timeout=600)
    if done.returncode:
        raise SystemExit(f"survey.py failed with exit code {done.returncode}")


if __name__ == "__main__":
    main()
