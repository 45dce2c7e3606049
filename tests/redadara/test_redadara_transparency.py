"""Adding the redadara() line changes nothing a program computes, prints or
keeps. Each case is a small program run in a fresh interpreter twice, plain
and with the line under the policy "always", and both runs must print the
same; the programs of the second table must also have sent their call to
the worker, so that keeping every call local cannot pass."""

import concurrent.futures
import json
import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

HEADER = """
import contextlib, io, json, os, random, sys, types
import numpy as np
"""

LINE = """
from ostrel.redadara import redadara
redadara(policy="always", verbose=False)
"""

# Programs whose heavy function must stay here, or come back exactly.
SAME_BOTH_WAYS = {
    "module list appended": """
        RESULTS = []
        def simulate(n):
            a = float(np.arange(n).sum())
            RESULTS.append(a)
            return a
        def _case():
            simulate(10)
            return RESULTS
    """,
    "module dict by subscript": """
        TABLE = {}
        def simulate(n):
            TABLE[n] = float(np.arange(n).sum())
        def _case():
            simulate(4)
            return sorted(TABLE.items())
    """,
    "module array filled in place": """
        GRID = np.zeros(4)
        def simulate(i):
            GRID[i] = float(np.arange(i + 2).sum())
        def _case():
            simulate(1)
            return GRID.tolist()
    """,
    "attribute of a module object": """
        STATE = types.SimpleNamespace(total=0.0)
        def simulate(n):
            STATE.total += float(np.arange(n).sum())
        def _case():
            simulate(5)
            return STATE.total
    """,
    "closure cell container": """
        def make():
            seen = []
            def simulate(n):
                seen.append(float(np.arange(n).sum()))
                return len(seen)
            return simulate, seen
        simulate, seen = make()
        def _case():
            simulate(3)
            return seen
    """,
    "random's global generator": """
        def simulate(n):
            return [random.random() for _ in range(n)] + [float(np.arange(n).sum())]
        def _case():
            random.seed(7)
            return [simulate(3), random.random()]
    """,
    "numpy's global generator": """
        def simulate(n):
            return (np.random.rand(n) + np.arange(n)).tolist()
        def _case():
            np.random.seed(7)
            return [simulate(3), float(np.random.rand())]
    """,
    "module-level Generator": """
        RNG = np.random.default_rng(7)
        def simulate(n):
            return (RNG.normal(size=n) + np.zeros(n)).tolist()
        def _case():
            return [simulate(3), float(RNG.normal())]
    """,
    "from random import choice": """
        from random import choice
        def simulate(n):
            return [choice(range(100)) for _ in range(n)] + [float(np.arange(n).sum())]
        def _case():
            random.seed(3)
            return [simulate(3), random.random()]
    """,
    "returned argument is the caller's": """
        def normalise(v):
            v /= np.linalg.norm(v)
            return v
        def _case():
            a = np.array([3.0, 4.0])
            b = normalise(a)
            b[0] = 0.0
            return [b is a, a.tolist()]
    """,
    "argument inserted into a list argument": """
        def simulate(items, v):
            v *= 2
            items.append(v)
            return float(np.sum(v))
        def _case():
            items, v = [], np.ones(2)
            total = simulate(items, v)
            return [total, items[0] is v, v.tolist()]
    """,
    "arguments that share memory": """
        def simulate(a, b):
            a += 1
            b += 10
            return float(np.sum(a))
        def _case():
            base = np.ones(6)
            total = simulate(base, base[:4])
            return [total, base.tolist()]
    """,
    "file written by numpy in the caller's folder": """
        def simulate(n):
            np.savez_compressed(f"out_{HOME}.npz", a=np.arange(n))
            return float(np.arange(n).sum())
        def _case():
            total, name = simulate(4), f"out_{HOME}.npz"
            found = os.path.exists(name)
            if found:
                os.remove(name)
            return [total, found]
    """,
    "file appended in the caller's folder": """
        def simulate(n):
            with open(f"log_{HOME}.txt", "a") as f:
                f.write(str(float(np.arange(n).sum())))
        def _case():
            simulate(4)
            name = f"log_{HOME}.txt"
            found = os.path.exists(name)
            if found:
                os.remove(name)
            return found
    """,
    "printed output captured": """
        def simulate(n):
            print("step", n, "of", 3)
            print("warning: é", file=sys.stderr)
            return float(np.arange(n).sum())
        def _case():
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                total = [simulate(n) for n in range(3)]
            return [total, out.getvalue(), err.getvalue()]
    """,
    "a method after its module's global changed": """
        SCALE = 1.0
        class Model:
            def _factor(self):
                return SCALE
            def predict(self, x):
                return float(np.sum(x)) * self._factor()
        def _case():
            global SCALE
            m, x = Model(), np.ones(4)
            first = m.predict(x)
            SCALE = 3.0
            return [first, m.predict(x), Model()._factor(), Model.__module__]
    """,
}

# Programs whose heavy function only reads module state: it must still go.
STILL_OFFLOADED = {
    "reads a module-level array": """
        WEIGHTS = np.arange(4.0)
        def simulate(x):
            return [float(np.dot(x, WEIGHTS)), os.getpid() != HOME]
        def _case():
            return simulate(np.ones(4))
    """,
    "reads module constants": """
        SCALE, NAMES = 2.5, ("a", "b")
        def simulate(n):
            return [float(np.arange(n).sum()) * SCALE + len(NAMES), os.getpid() != HOME]
        def _case():
            return simulate(4)
    """,
    "reads a module-level model": """
        class Model:
            def __init__(self):
                self.coef = np.array([1.0, 2.0])
        MODEL = Model()
        def simulate(x):
            return [float(np.dot(MODEL.coef, x)), os.getpid() != HOME]
        def _case():
            return simulate(np.ones(2))
    """,
    "its own seeded generator": """
        def simulate(seed):
            rng = np.random.default_rng(seed)
            return [rng.normal(size=2).tolist(), os.getpid() != HOME]
        def _case():
            return simulate(5)
    """,
    "its own containers and numpy's functions": """
        def simulate(n):
            out = []
            for i in range(n):
                out.append(float(np.sort(np.append(np.arange(i), -1))[0]))
            return [out, os.getpid() != HOME]
        def _case():
            return simulate(3)
    """,
}


def program(body, with_line):
    # The line after the definitions: everything is wrapped when the monitor
    # starts, closures and classes included.
    return (HEADER + "HOME = os.getpid()\n" + textwrap.dedent(body) + (LINE if with_line else "")
            + "\nprint(json.dumps(_case()))\n")


def run(path, text):
    path.write_text(text)
    proc = subprocess.run([sys.executable, path.name], cwd=path.parent, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Every program of both tables, plain and with the line, run side by side."""
    folder = tmp_path_factory.mktemp("transparency")
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for number, (label, body) in enumerate({**SAME_BOTH_WAYS, **STILL_OFFLOADED}.items()):
            for with_line in (False, True):
                path = folder / f"case_{number}_{int(with_line)}.py"
                jobs[label, with_line] = pool.submit(run, path, program(body, with_line))
        return {key: job.result() for key, job in jobs.items()}


@pytest.mark.parametrize("label", SAME_BOTH_WAYS)
def test_same_result_with_the_line(outputs, label):
    assert outputs[label, True] == outputs[label, False]


@pytest.mark.parametrize("label", STILL_OFFLOADED)
def test_reading_module_state_is_still_offloaded(outputs, label):
    plain, offloaded = outputs[label, False], outputs[label, True]
    assert plain[-1] is False and offloaded[-1] is True
    assert offloaded[:-1] == plain[:-1]
