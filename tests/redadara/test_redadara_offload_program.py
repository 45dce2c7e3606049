"""A whole program under the monitor, run as a subprocess, whose heavy calls
really leave the process: through the client stand-in to its worker
process, keywords named like run options reaching the function, the
caller's arguments updated in place, rollback, cooldown, incompatibility,
and a user module that travels by value."""

import importlib.metadata
import json
import re
import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

HELPERS = """
import numpy as np


def normalise(values):
    # Lives in a module of its own next to the program.
    total = float(np.sum(values))
    for i in range(len(values)):
        values[i] = values[i] / total
    return total
"""

PROGRAM = """
import json, logging, os, threading

import numpy as np

records = []


class Catch(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())


logging.getLogger("ostrel.redadara").addHandler(Catch())
logging.getLogger("ostrel.redadara").setLevel(logging.INFO)

import ostrel.redadara as rd

monitor = rd.redadara(policy="always", verbose=False)

from helpers import normalise

HOME = os.getpid()


def where():
    return "remote" if os.getpid() != HOME else "local"


def simulate(n):
    return where(), float(np.arange(n).sum())


def fit_window(data, *, timeout=1):
    return where(), float(np.mean(data)), timeout


def transform(items, table, buffer, array):
    items.append(len(items))
    table["seen"] = where()
    buffer[:] = b"remote"
    array += np.ones(array.shape)
    return where()


class Model:
    def __init__(self):
        self.history = []
        self.meta = {"epochs": 0}
        self.count = 0  # an int attribute, never written back

    def train(self, rate):
        self.history.append(float(np.float64(rate) * 2))
        self.meta.update(epochs=len(self.history))
        return where()


def tune(items, frozen):
    seen = [where(), list(items)]
    items.append("tuned")
    if where() == "remote":
        frozen.shape = tuple(np.array([2, 1]))  # the caller's array cannot take that
    return seen


def evaluate(x):
    if where() == "remote":
        raise RuntimeError("remote side broken")
    return "local" if np.isfinite(x) else "?"


def predict_lock(x):
    return threading.Lock() if where() == "remote" else np.float64(x)


from ostrel.client import Lumbra

Lumbra.MAX_REQUEST_BYTES = 1 << 20  # a lowered request limit
GRID = np.arange(1 << 18, dtype=np.float64)  # 2 MiB, taken along by value


def weigh(k):
    part = GRID[:k]
    return where(), float(np.dot(part, part))


report = {}
report["plain"] = simulate(10)
report["run option named"] = fit_window([1.0, 3.0], timeout=9)

items, table, buffer, array = [0], {"k": 1}, bytearray(b"x"), np.zeros(3)
ids = [id(o) for o in (items, table, buffer, array)]
report["capture"] = [transform(items, table, buffer, array), items, table, bytes(buffer).decode(),
                     array.tolist(), ids == [id(o) for o in (items, table, buffer, array)]]

model = Model()
history = model.history
report["method"] = [model.train(0.5), model.history, model.history is history, model.meta,
                    model.count]
# The class came back with the instance: its method is still monitored.
report["still_wrapped"] = type(Model.__dict__["train"]).__name__

values = [1.0, 3.0]
report["by_value"] = [normalise(values), values]

# The write-back fails on the reshaped array after the list was written:
# the list is restored before the local run sees it.
frozen = np.zeros(2)
frozen.flags.writeable = False
listed = ["a"]
report["rollback"] = [tune(listed, frozen), listed, frozen.tolist()]

report["failures"] = [evaluate(1) for _ in range(4)]
report["serialisation"] = [str(predict_lock(2)), str(predict_lock(3))]
report["too_large"] = [weigh(k) for k in (2, 3, 4)]
report["verdicts"] = sorted((name, why.value) for (_, name, _), why
                            in monitor._remote_verdicts.items())

report["incompatible"] = sorted(name for _, name, _ in monitor._offload_incompatible)
report["options"] = monitor._lumbra.run_options
report["log"] = [line for line in records if "monitor" not in line]
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("program")
    (folder / "helpers.py").write_text(textwrap.dedent(HELPERS))
    (folder / "program.py").write_text(textwrap.dedent(PROGRAM))
    proc = subprocess.run([sys.executable, "program.py"], cwd=folder, capture_output=True,
                          text=True, timeout=120,
                          env=clean_env(OSTREL_REDADARA_LOOP_MAX="100"))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_calls_run_remotely_with_their_keywords(report):
    assert report["plain"] == ["remote", 45.0]
    assert report["run option named"] == ["remote", 2.0, 9]
    assert all("timeout" not in options for options in report["options"])  # it reached the function


def test_mutated_arguments_come_back_in_place(report):
    assert report["capture"] == ["remote", [0, 1], {"k": 1, "seen": "remote"}, "remote",
                                 [1.0, 1.0, 1.0], True]
    assert report["method"] == ["remote", [1.0], True, {"epochs": 1}, 0]
    assert report["still_wrapped"] == "_RedadaraMethod"


def test_a_user_module_travels_by_value(report):
    assert report["by_value"] == [4.0, [0.25, 0.75]]


def test_a_failed_write_back_restores_every_argument(report):
    seen, listed, frozen = report["rollback"]
    # The result is the local run's, which saw the list as it was.
    assert seen == ["local", ["a"]]
    assert listed == ["a", "tuned"] and frozen == [0.0, 0.0]
    assert ("redadara write-back for tune() unsafe (ndarray write-back shape/dtype mismatch) — "
            "running locally") \
        in report["log"]


def test_failures_make_functions_incompatible(report):
    assert report["failures"] == ["local"] * 4
    failed = [line for line in report["log"] if line.startswith("cloud offload of evaluate()")]
    assert len(failed) == 3  # the fourth call is refused as incompatible
    assert report["serialisation"] == ["2.0", "3.0"]
    assert [line for line in report["log"] if "predict_lock" in line][-1].startswith(
        "cloud offload of predict_lock() failed (the result of type lock cannot be serialised")
    assert report["incompatible"] == ["evaluate", "predict_lock", "tune"]


def test_a_call_too_large_to_send_keeps_its_function_local_at_once(report):
    # Refused by the client once, pickled whole once: the later calls are
    # decided local before anything is pickled.
    assert report["too_large"] == [["local", 1.0], ["local", 5.0], ["local", 14.0]]
    announced, refused = [line for line in report["log"] if "weigh()" in line]
    assert announced == "Offloading weigh() to cloud"
    carried = re.fullmatch(r"redadara: a call of weigh\(\) is too large to send \(the call of "
                           r"weigh would carry (\d+) bytes, more than the 1048576 that a "
                           r"request to the service takes\) — it runs locally from now on",
                           refused)
    assert carried and int(carried[1]) > 2 << 20
    assert report["verdicts"] == [["weigh", "too_large"]]
    assert "weigh" not in report["incompatible"]


def test_every_offload_is_announced_with_its_run_options(report):
    offloads = [line for line in report["log"] if line.startswith("Offloading")]
    assert offloads[:3] == ["Offloading simulate() to cloud", "Offloading fit_window() to cloud",
                            "Offloading transform() to cloud"]
    numpy = f"numpy=={importlib.metadata.version('numpy')}"
    # A plain call names no packages; one carrying a keyword named like a run
    # option does, as does one whose arguments come back.
    assert report["options"][:3] == [{}, {"pip_packages": [numpy]}, {"pip_packages": [numpy]}]


COOLDOWN_PROGRAM = """
import json, math, time
import numpy as np
import ostrel.redadara as rd

monitor = rd.redadara(policy="always", verbose=False)
# The forward window opened on the real clock: the fake one starts where
# it stands (a whole second, so that the steps below add up exactly), and
# the window stays open until `simulate` below is wrapped.
START = float(math.floor(time.monotonic()))


class Clock:
    now = START

    def __call__(self):
        return self.now


clock = Clock()
monitor._clock = clock
made = []


def factory():
    made.append(clock.now)
    if len(made) < 4:
        raise OSError("service unreachable")
    import ostrel.client
    return ostrel.client.Lumbra()


monitor._lumbra_factory = factory


def simulate(n):
    return float(np.arange(n).sum())


steps = []
for advance in [0, 10, 30, 59, 1, 119, 1, 0]:
    clock.now += advance
    decision = monitor._should_offload(simulate, (3,), {})
    result = simulate(3)
    steps.append([clock.now - START, decision.reason.value, monitor._lumbra_backoff])
print(json.dumps({"steps": steps, "attempts": [t - START for t in made]}))
"""


def test_client_failures_cool_down_with_doubling_backoff(tmp_path):
    (tmp_path / "cooling.py").write_text(textwrap.dedent(COOLDOWN_PROGRAM))
    proc = subprocess.run([sys.executable, "cooling.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=clean_env(OSTREL_REDADARA_LOOP_MAX="100"))
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["attempts"] == [0.0, 40.0, 100.0, 220.0]
    assert got["steps"] == [
        [0.0, "offload_ok", 60.0],  # the call fails to get a client: 30 s, then 60
        [10.0, "cooldown", 60.0],
        [40.0, "offload_ok", 120.0],  # retried at 30 s, failed again
        [99.0, "cooldown", 120.0],
        [100.0, "offload_ok", 240.0],
        [219.0, "cooldown", 240.0],
        [220.0, "offload_ok", 30.0],  # created: the backoff returns to the base
        [220.0, "offload_ok", 30.0],
    ]


PREWARM_PROGRAM = """
import json, os, threading
import numpy as np
import ostrel.redadara as rd
import ostrel.client

made, warmed_on = [], []
real_init, real_warm = ostrel.client.Lumbra.__init__, rd._RedadaraMonitor._warm_lumbra


def counting_init(self, **kwargs):
    made.append(sorted(kwargs.items()))
    real_init(self, **kwargs)


def recording_warm(self):
    warmed_on.append(threading.current_thread().name)
    real_warm(self)


ostrel.client.Lumbra.__init__ = counting_init
rd._RedadaraMonitor._warm_lumbra = recording_warm
monitor = rd.redadara(policy="always", verbose=False)
HOME = os.getpid()


def simulate(n):
    return os.getpid() != HOME, float(np.arange(n).sum())


results = [simulate(3), simulate(4)]
print(json.dumps({"results": results, "made": made, "warmed_on": warmed_on}))
"""


def test_prewarm_makes_the_one_client_on_its_thread(tmp_path):
    (tmp_path / "warm.py").write_text(textwrap.dedent(PREWARM_PROGRAM))
    proc = subprocess.run([sys.executable, "warm.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120,
                          env=clean_env(OSTREL_REDADARA_PREWARM="yes", OSTREL_API_KEY="k",
                                        OSTREL_API_URL="http://127.0.0.1:9"))
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["results"] == [[True, 3.0], [True, 6.0]]
    assert got["warmed_on"] == ["ostrel-lumbra-warm"]
    assert got["made"] == [[["_internal", True], ["api_key", "k"], ["api_url", "http://127.0.0.1:9"],
                            ["fast", False], ["progress", False]]]


STOP_WHILE_MAKING_PROGRAM = """
import json, os, threading
import numpy as np
import ostrel.redadara as rd
import ostrel.client

monitor = rd.redadara(policy="always", verbose=False)
making, stopped, made = threading.Event(), threading.Event(), []


def factory():
    # The client comes once stop() has run.
    making.set()
    stopped.wait(10)
    made.append(ostrel.client.Lumbra())
    return made[-1]


monitor._lumbra_factory = factory
HOME = os.getpid()


def simulate(n):
    return os.getpid() != HOME, float(np.arange(n).sum())


wrapped = type(simulate).__name__
results = []
caller = threading.Thread(target=lambda: results.append(simulate(4)))
caller.start()
making.wait(10)
monitor.stop()
stopped.set()
caller.join(10)
print(json.dumps({"wrapped": wrapped, "results": results, "made": len(made),
                  "worker_left": made[0]._worker is not None}))
"""


def test_a_client_that_comes_after_stop_is_closed(tmp_path):
    # The stand-in's worker process and its folder go with the client.
    (tmp_path / "stopping.py").write_text(textwrap.dedent(STOP_WHILE_MAKING_PROGRAM))
    proc = subprocess.run([sys.executable, "stopping.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got == {"wrapped": "_RedadaraCallable", "results": [[False, 6.0]], "made": 1,
                   "worker_left": False}
