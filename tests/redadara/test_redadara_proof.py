"""A remote run proves what it changed: each way it can change what does not
come back makes the run a failed offload. Each case is a program run in a
fresh interpreter under `redadara(policy="always")` whose function changes
something the source reading does not see; the run must name what changed
(in the INFO line), write nothing back, leave only the local run's output,
and keep the function local afterwards with the reason given."""

import json
import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

HEAD = """
import io, json, logging, os, sys
import numpy as np

log = io.StringIO()
logging.getLogger("ostrel.redadara").addHandler(logging.StreamHandler(log))
logging.getLogger("ostrel.redadara").setLevel(logging.INFO)
HOME = os.getpid()


def where():
    return "here" if os.getpid() == HOME else "there"
"""

TAIL = """
import ostrel.redadara as rd
monitor = rd.redadara(policy="always", verbose=False)
result = step(ARG)
print(json.dumps({
    "result": result,
    "arg": state(),
    "log": [line for line in log.getvalue().splitlines() if "remote run of" in line],
    "next": monitor._should_offload(step.__wrapped__, (ARG,), {}).reason.value,
}))
"""

# label -> (the program's definitions of ARG, step(arg) and state(), what
# the log line names, the reason the function is kept local by afterwards)
CASES = {
    "module state reached through getattr": ("""
        class Namespace:
            pass
        NS = Namespace()
        NS.h = []
        ARG = np.ones(2)
        def step(a):
            print("ran", where())
            getattr(NS, "h").append(float(np.sum(a)))
            return len(NS.h)
        def state():
            return NS.h
    """, "NS", "side_effect"),
    "numpy's global generator drawn through getattr": ("""
        np.random.seed(7)
        ARG = np.ones(2)
        def step(a):
            print("ran", where())
            draw = getattr(np.random, "ra" + "nd")
            return float(np.sum(a)) + 0 * float(draw())
        def state():
            return float(np.random.rand())
    """, "numpy's global generator", "side_effect"),
    "a file written by a name the tokens miss": ("""
        ARG = np.ones(2)
        def step(a):
            print("ran", where())
            getattr(np, "sa" + "ve")("out.npy", a)
            return float(np.sum(a))
        def state():
            return os.path.exists("out.npy")
    """, "file written: out.npy", "side_effect"),
    "an environment variable set": ("""
        ARG = np.ones(2)
        def step(a):
            print("ran", where())
            getattr(os, "environ").update(MARK="1")
            return float(np.sum(a))
        def state():
            return os.environ.get("MARK")
    """, "environment variable set: MARK", "side_effect"),
    # Its entries cannot be read where the call runs, nor the fills made
    # there put into the program's cache.
    "a functools cache called": ("""
        import functools
        @functools.lru_cache(maxsize=4)
        def basis(n):
            return tuple(range(n))
        ARG = np.ones(2)
        def step(a):
            print("ran", where())
            return float(np.sum(a)) + len(basis(3))
        def state():
            return list(basis.cache_info())
    """, "basis (its functools cache)", "side_effect"),
    # The argument is held under its own name in the call's folder, where
    # writing it is no less a write than here.
    "a relative file argument written by a name the tokens miss": ("""
        np.save("arg.npy", np.zeros(2))
        ARG = "./arg.npy"
        def step(path):
            print("ran", where())
            getattr(np, "sa" + "ve")(path, np.ones(2))
            return path
        def state():
            return np.load("arg.npy").tolist()
    """, "arg.npy", "side_effect"),
    "an array of objects changed": ("""
        ARG = np.array([[1.0], [2.0]], dtype=object)
        def step(a):
            print("ran", where())
            a[0] = [float(np.sum(np.ones(3)))]
            return len(a)
        def state():
            return [list(x) for x in ARG]
    """, "an array of objects", "unsyncable_mutation"),
}


def run(folder, text):
    folder.mkdir()
    (folder / "prog.py").write_text(text)
    proc = subprocess.run([sys.executable, "prog.py"], cwd=folder, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert proc.returncode == 0, proc.stderr
    *printed, report = proc.stdout.splitlines()
    return printed, json.loads(report)


@pytest.mark.parametrize("label", CASES)
def test_a_run_that_changed_what_cannot_come_back_runs_locally(tmp_path, label):
    body, named, reason = CASES[label]
    plain_out, plain = run(tmp_path / "plain", HEAD + textwrap.dedent(body) + """
result = step(ARG)
print(json.dumps({"result": result, "arg": state()}))
""")
    out, report = run(tmp_path / "line", HEAD + textwrap.dedent(body) + TAIL)
    # Only the local run's output, and the state of one local run.
    assert plain_out == out == ["ran here"]
    assert (report["result"], report["arg"]) == (plain["result"], plain["arg"])
    [line] = report["log"]
    assert line.startswith("redadara: a remote run of step() changed ") and named in line
    assert report["next"] == reason
