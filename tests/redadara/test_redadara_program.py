"""A whole program under the monitor, run in a fresh interpreter: nothing
starts at import, the program's heavy functions and methods are wrapped
before their first call, every call is decided and returns its value, and
stop() puts every binding back."""

import json
import subprocess
import sys
import textwrap

import pytest

PROGRAM = """
import atexit, json, logging, sys, threading, types

records = []

class Catch(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())

logging.getLogger().addHandler(Catch())
logging.getLogger().setLevel(logging.DEBUG)
threads, handlers = threading.active_count(), atexit._ncallbacks()

import ostrel.redadara as rd

report = {"import": [threading.active_count() - threads, atexit._ncallbacks() - handlers,
                     sys.gettrace() is None, list(records), rd._active_monitor is None]}
import numpy as np

decided = []
decide = rd._RedadaraMonitor._should_offload

def counting(self, func, *args, **kwargs):
    decided.append(func.__name__)
    return decide(self, func, *args, **kwargs)

rd._RedadaraMonitor._should_offload = counting
monitor = rd.redadara(POLICY_ARGUMENT verbose=False)


def simulate(n):
    total = 0.0
    for i in range(n):
        total += float(np.sqrt(i))
    return total


class Trainer:
    def fit(self, data):
        return float(np.dot(data, data))

    def describe(self):
        return "trainer"


report["before_first_call"] = [type(simulate).__name__, type(Trainer.__dict__["fit"]).__name__,
                               type(Trainer.__dict__["describe"]).__name__]
report["values"] = [simulate(4), Trainer().fit([1.0, 2.0]), Trainer().describe()]


def late_heavy(a):
    return float(np.dot(a, a))


report["late"] = [type(late_heavy).__name__, late_heavy([3.0])]
report["decided"] = decided
originals = [simulate.__wrapped__, Trainer.__dict__["fit"]._func, late_heavy.__wrapped__]
monitor.stop()
report["after_stop"] = [simulate is originals[0], Trainer.__dict__["fit"] is originals[1],
                        late_heavy is originals[2], type(Trainer().fit).__name__,
                        sys.gettrace() is None, monitor._load_gate is None]
print(json.dumps(report))
"""


@pytest.mark.parametrize("policy", ['policy="always",', ""])
def test_program_under_the_monitor(tmp_path, policy):
    script = tmp_path / "user_program.py"
    script.write_text(textwrap.dedent(PROGRAM).replace("POLICY_ARGUMENT", policy))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          cwd=tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["import"] == [0, 0, True, [], True]
    assert report["before_first_call"] == ["_RedadaraCallable", "_RedadaraMethod", "_RedadaraMethod"]
    assert report["values"] == [pytest.approx(1 + 2 ** 0.5 + 3 ** 0.5), 5.0, "trainer"]
    assert report["late"] == ["_RedadaraCallable", 9.0]
    # `describe` is light: its descriptor hands out a plain bound method.
    assert report["decided"] == ["simulate", "fit", "late_heavy"]
    assert report["after_stop"] == [True, True, True, "method", True, True]
