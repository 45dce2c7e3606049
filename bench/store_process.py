"""The service stand-in in a process of its own, so that the store's work
does not share the benchmark's interpreter."""

import contextlib
import subprocess
import sys
from pathlib import Path

SERVICE = Path(__file__).resolve().parents[1] / "standins" / "service.py"


@contextlib.contextmanager
def store(key="bench-key", keep_payloads=False):
    args = [sys.executable, str(SERVICE), "--key", key]
    if not keep_payloads:
        args.append("--no-payloads")
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield process.stdout.readline().strip()
    finally:
        process.stdin.close()
        process.wait(timeout=30)
