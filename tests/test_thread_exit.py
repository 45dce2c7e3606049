"""Programs that end while a daemon thread is inside a call of one of the
modules. On its way out CPython 3.13 ends such a thread, when it wants the
GIL back, by unwinding its stack; the program must still end as it would
without the modules: no crash, its own exit status.

Each program runs many times in subprocesses (a crash shows in most runs,
not in all). It prints "inside" once its thread is where the case says,
then takes its way out. A thread is ended only when it wants the GIL back
during finalization: its waits are short naps, so that it wakes up then.
"""

import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS = 12

# The four ways a program ends, with the exit status each must keep.
WAYS_OUT = {
    "normal end": ("pass", 0),
    "sys.exit(3)": ("sys.exit(3)", 3),
    "unhandled exception": ("raise RuntimeError('the program fails')", 1),
    "SIGINT": ("os.kill(os.getpid(), signal.SIGINT); time.sleep(30)", -signal.SIGINT),
}

PRELUDE = """
import os, signal, sys, threading, time
inside = threading.Event()
def start_daemon(target, *args, **kwargs):
    threading.Thread(target=target, args=args, kwargs=kwargs, daemon=True).start()
def nap(*args, **kwargs):
    inside.set()
    while True:
        time.sleep(0.001)
"""

WAIT_INSIDE = """
assert inside.wait(10), "the thread never got inside"
time.sleep(0.05)
print("inside", flush=True)
"""


def run_many(tmp_path, body, way_out="pass", args=(), runs=RUNS):
    script = tmp_path / "program.py"
    script.write_text(PRELUDE + textwrap.dedent(body) + WAIT_INSIDE + way_out + "\n")
    command = [sys.executable, str(script), *args]

    def run(_):
        return subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=tmp_path)

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return list(pool.map(run, range(runs)))


def assert_all_end(results, status):
    crashes = [r for r in results if r.returncode != status or "inside" not in r.stdout]
    assert not crashes, (
        f"{len(crashes)} of {len(results)} runs ended with "
        f"{sorted({r.returncode for r in crashes})} instead of {status}:\n{crashes[0].stderr}")
    for result in results:
        assert "terminate called" not in result.stderr and "Fatal Python error" not in result.stderr


# --- ostrel.redadara: user threads inside monitored calls ---------------------------

# A daemon thread spinning on a monitored function defined after redadara().
SPINNING = """
import numpy as np
from ostrel.redadara import redadara
monitor = redadara(policy=sys.argv[1], verbose=False)
def heavy(n):
    inside.set()
    return float(np.sum(np.arange(n)))
def worker():
    while True:
        heavy(10)
start_daemon(worker)
"""


@pytest.mark.parametrize("policy", ["auto", "loaded", "always", "off"])
def test_daemon_thread_spinning_on_a_monitored_function(tmp_path, policy):
    assert_all_end(run_many(tmp_path, SPINNING, args=[policy]), 0)


# The function is defined first, so that the monitor wraps it at start.
# The client is imported up front: CPython 3.13 forgets an unhandled
# KeyboardInterrupt (and exits with 1 instead of -SIGINT) when any thread
# evaluates source text after it, as a namedtuple's definition in a module
# that a daemon thread's first offload imports does.
IN_MONITORED_CALL = """
import numpy as np
import ostrel.client
from ostrel.redadara import redadara
def heavy(naps):
    inside.set()
    for _ in range(naps):
        time.sleep(0.001)
    return float(np.sum(np.arange(10)))
monitor = redadara(policy="auto", verbose=False)
assert type(heavy).__name__ == "_RedadaraCallable"
"""

# A class's methods: a light one the interpreter calls through the method
# descriptor straight into its function, a monitored one decided and timed
# on the way in.
IN_METHOD_CALLS = """
import ostrel.client
from ostrel.redadara import redadara
class Walker:
    def __init__(self):
        self.steps = 0
    def step(self):
        self.steps += 1
        return self.steps
    def simulate(self, naps):
        inside.set()
        for _ in range(naps):
            time.sleep(0.001)
        return self.step()
monitor = redadara(policy="loaded", verbose=False)
assert type(Walker.__dict__["step"]).__name__ == "_RedadaraMethod"
"""

SCENARIOS = {
    # in the user's function, which sleeps (the GIL released)
    "sleeping in the function": IN_MONITORED_CALL + """
start_daemon(heavy, 10**6)
""",
    # in the monitor's decision, which calls back into Python
    "inside the decision": IN_MONITORED_CALL + """
monitor._should_offload = nap
start_daemon(heavy, 0)
""",
    # busy: many threads in and out of monitored calls
    "many threads calling": IN_MONITORED_CALL + """
def worker():
    while True:
        heavy(1)
for _ in range(4):
    start_daemon(worker)
""",
    # busy: many threads calling methods, light and monitored
    "many threads calling methods": IN_METHOD_CALLS + """
def worker():
    walker = Walker()
    while True:
        walker.simulate(1)
        walker.step()
for _ in range(4):
    start_daemon(worker)
""",
}


@pytest.mark.parametrize("way_out", WAYS_OUT)
@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exit_with_a_thread_inside_a_monitored_call(tmp_path, scenario, way_out):
    code, status = WAYS_OUT[way_out]
    assert_all_end(run_many(tmp_path, SCENARIOS[scenario], code), status)


# --- threads the modules start ------------------------------------------------------

GATE = """
from ostrel.redadara import _LoadGate
def sample():
    inside.set()
    return (0.0, 0.0)
"""

GATE_PLACES = {
    "in its sleep": "_LoadGate(time.monotonic, sample, sample_interval=0.001).start()",
    "in a sample": "_LoadGate(time.monotonic, nap).start()",
    "in the callback": "_LoadGate(time.monotonic, sample, on_sample=nap).start()",
    "measuring often": "_LoadGate(time.monotonic, sample_interval=0.0001).start(); sample()",
}


@pytest.mark.parametrize("way_out", ["normal end", "SIGINT"])
@pytest.mark.parametrize("place", GATE_PLACES)
def test_exit_with_the_sampling_thread(tmp_path, place, way_out):
    code, status = WAYS_OUT[way_out]
    assert_all_end(run_many(tmp_path, GATE + GATE_PLACES[place] + "\n", code), status)


SERVE = """
import io
import ostrel.serve as serve
class SlowOutput(io.StringIO):
    write = nap
"""

SERVE_PLACES = {
    "liveness thread waiting": "serve._TurnAlive(1, 0.001).__enter__(); inside.set()",
    "liveness thread writing": "sys.stdout = SlowOutput(); serve._TurnAlive(1, 0.001).__enter__()\n"
                               "inside.wait(10); sys.stdout = sys.__stdout__",
    "serve loop on a daemon thread": "start_daemon(serve.serve_loop, lambda prompt: prompt, "
                                     "input_path='session.jsonl', poll_interval=0.001, "
                                     "idle_timeout=60); inside.set()",
}


@pytest.mark.parametrize("way_out", ["normal end", "SIGINT"])
@pytest.mark.parametrize("place", SERVE_PLACES)
def test_exit_with_a_serve_thread(tmp_path, place, way_out):
    code, status = WAYS_OUT[way_out]
    assert_all_end(run_many(tmp_path, SERVE + SERVE_PLACES[place] + "\n", code), status)


# --- user threads inside calls of the other modules ---------------------------------

OTHER_MODULES = {
    "pool request": """
import types
sys.modules["httpx"] = types.SimpleNamespace(get=nap)
import ostrel.pool as pool
start_daemon(pool.list_items, api_key="k", api_url="http://127.0.0.1:9")
""",
    "pacing clock": """
from ostrel._pacing import DepthController
start_daemon(DepthController(1, 8, clock=nap).record, 1000)
""",
}


@pytest.mark.parametrize("call", OTHER_MODULES)
def test_exit_with_a_thread_inside_another_module(tmp_path, call):
    assert_all_end(run_many(tmp_path, OTHER_MODULES[call]), 0)
