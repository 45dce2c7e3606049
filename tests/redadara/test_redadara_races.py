"""Races on purpose: threads released together by a barrier start and stop
monitors, many rounds in a subprocess. Whatever the interleaving, what is
stopped ends stopped: every binding is the original again, no sampling
thread lives on, and the process exits cleanly."""

import os
import subprocess
import sys
import textwrap

ROUNDS = 30

PROGRAM = """
import random, sys, threading, time
import numpy as np
import ostrel.redadara as rd

def heavy(n):
    return float(np.sum(np.arange(n)))

class Model:
    def fit(self, n):
        return float(np.sum(np.arange(n)))

ORIGINAL = (heavy, Model.__dict__["fit"])

# Runs each action on a thread of its own, released together, each after a
# random pause of up to a few milliseconds: the interleavings differ from
# round to round.
def together(*actions):
    barrier = threading.Barrier(len(actions))
    def run(action):
        barrier.wait()
        time.sleep(random.uniform(0, 0.004))
        action()
    threads = [threading.Thread(target=run, args=(action,)) for action in actions]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

def assert_all_undone(round, monitors):
    assert (heavy, Model.__dict__["fit"]) == ORIGINAL, f"round {round}: a binding stays wrapped"
    for monitor in monitors:
        assert not monitor._running and monitor._load_gate is None, f"round {round}: still running"
        assert not monitor._wrapped and not monitor._wrapped_classes, f"round {round}"
    for thread in threading.enumerate():
        if thread.name == "ostrel-overflow-load":
            thread.join(2)
            assert not thread.is_alive(), f"round {round}: a sampling thread lives on"
"""

BOTH_CALL_REDADARA = """
for round in range(int(sys.argv[1])):
    got = []
    together(*[lambda: got.append(rd.redadara(policy="auto", verbose=False))] * 2)
    assert rd._active_monitor in got and type(heavy).__name__ == "_RedadaraCallable"
    rd._active_monitor.stop()
    assert_all_undone(round, got)
print("done")
"""

STOP_WHILE_STARTING = """
frame = sys._getframe(0)
for round in range(int(sys.argv[1])):
    monitor = rd._RedadaraMonitor(policy="auto", verbose=False)
    together(lambda: monitor.start(frame), monitor.stop)
    assert type(heavy).__name__ == ("_RedadaraCallable" if monitor._running else "function")
    monitor.stop()  # when the stop came first, the monitor runs until now
    assert_all_undone(round, [monitor])
print("done")
"""


def run_rounds(tmp_path, body):
    script = tmp_path / "races.py"
    script.write_text(textwrap.dedent(PROGRAM) + textwrap.dedent(body))
    env = dict(os.environ, OSTREL_REDADARA_SAMPLE_INTERVAL="0.01")
    return subprocess.run([sys.executable, str(script), str(ROUNDS)], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path, env=env)


def test_two_threads_calling_redadara_leave_one_monitor_to_stop(tmp_path):
    done = run_rounds(tmp_path, BOTH_CALL_REDADARA)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", ""), done.stderr


def test_a_monitor_stopped_while_it_starts_ends_stopped(tmp_path):
    done = run_rounds(tmp_path, STOP_WHILE_STARTING)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", ""), done.stderr
