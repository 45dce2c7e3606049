"""Wrapped functions and methods pickle as the plain ones do: by reference
to where the program binds them for pickle, multiprocessing and copy, and as
the plain function, by value, for cloudpickle. A child made by os.fork()
runs its wrapped calls itself and leaves the parent's client alone."""

import concurrent.futures
import copy
import json
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import ostrel.redadara as rd
from redadara_support import clean_env, run_python

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

SOURCE = """
def simulate(seed):
    return seed * 2


def make_local():
    def local(seed):
        return seed
    return local


class Model:
    def fit(self, x):
        return x + 1
"""


class Stopped:
    """A monitor that is not running: the wrappers call straight through."""

    _running = False


def function_bound_as_wrapper(mod):
    mod.simulate = rd._RedadaraCallable(mod.simulate, Stopped())
    return mod.simulate, mod.simulate


def function_put_back(mod):
    # What stop() leaves a program that still holds the wrapper.
    return rd._RedadaraCallable(mod.simulate, Stopped()), mod.simulate


def method_descriptor(mod):
    plain = mod.Model.__dict__["fit"]
    mod.Model.fit = rd._RedadaraMethod(plain, Stopped(), "fit")
    return mod.Model.__dict__["fit"], plain


# label -> makes (the object pickled, what loading it gives)
BY_REFERENCE = {
    "function bound as its wrapper": function_bound_as_wrapper,
    "function bound as the plain one again": function_put_back,
    "method descriptor in its class": method_descriptor,
}


@pytest.mark.parametrize("label", BY_REFERENCE)
def test_pickles_and_copies_as_the_binding(fixture_module, label):
    obj, binding = BY_REFERENCE[label](fixture_module(SOURCE))
    for protocol in PROTOCOLS:
        assert pickle.loads(pickle.dumps(obj, protocol)) is binding, protocol
    assert copy.copy(obj) is binding and copy.deepcopy(obj) is binding


def test_bound_wrapper_pickles_to_the_plain_function_bytes(fixture_module):
    mod = fixture_module(SOURCE)
    plain = [pickle.dumps(mod.simulate, protocol) for protocol in PROTOCOLS]
    function_bound_as_wrapper(mod)
    assert [pickle.dumps(mod.simulate, protocol) for protocol in PROTOCOLS] == plain


def rebound(mod):
    plain = mod.simulate
    mod.simulate = len
    return plain


# label -> makes a plain function that pickle refuses
REFUSED = {
    "local function": lambda mod: mod.make_local(),
    "name bound to another object": rebound,
}


@pytest.mark.parametrize("label", REFUSED)
def test_fails_as_the_plain_function_fails(fixture_module, label):
    plain = REFUSED[label](fixture_module(SOURCE))
    with pytest.raises(Exception) as expected:
        pickle.dumps(plain)
    with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
        pickle.dumps(rd._RedadaraCallable(plain, Stopped()))


MODELS = """
import numpy as np


def simulate(seed):
    return float(np.random.default_rng(seed).normal())


class Model:
    def fit(self, x):
        return float(np.sum(x))
"""

PICKLER = """
import json, pickle
import numpy as np
import models
from ostrel.redadara import redadara

redadara(policy="off", verbose=False)
made = {"function": models.simulate, "method": models.Model.__dict__["fit"],
        "bound": models.Model().fit}
pickles = {kind: pickle.dumps(obj) for kind, obj in made.items()}
with open("pickles", "wb") as out:
    pickle.dump(pickles, out)
here = {kind: pickle.loads(data) for kind, data in pickles.items()}
print(json.dumps([{kind: type(obj).__name__ for kind, obj in made.items()},
                  here["function"] is models.simulate,
                  here["method"] is models.Model.__dict__["fit"]._func,
                  here["bound"] == here["bound"].__self__.fit]))
"""

LOADER = """
import json, pickle, sys
sys.modules["ostrel"] = None  # loading needs the standard library only
import models
with open("pickles", "rb") as f:
    pickles = pickle.load(f)
loaded = {kind: pickle.loads(data) for kind, data in pickles.items()}
print(json.dumps([loaded["function"] is models.simulate,
                  pickles["function"] == pickle.dumps(models.simulate),
                  loaded["method"] is models.Model.fit,
                  type(loaded["bound"]).__name__, loaded["bound"].__func__ is models.Model.fit]))
"""


def run_program(folder, text, *args):
    """Runs `text` as the program file `main.py` in `folder`; its last output
    line, as JSON."""
    (folder / "main.py").write_text(text)
    proc = subprocess.run([sys.executable, "main.py", *args], cwd=folder, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_program_pickles_load_in_a_fresh_interpreter(tmp_path):
    (tmp_path / "models.py").write_text(MODELS)
    kinds, *same_process = run_program(tmp_path, PICKLER)
    assert kinds == {"function": "_RedadaraCallable", "method": "_RedadaraMethod",
                     "bound": "_BoundRedadara"}
    assert same_process == [True, True, True]
    assert run_python(LOADER, cwd=tmp_path) == [True, True, True, "method", True]


# A heavy function handed to process pools and called in a forked child;
# each call reports its value, its process and whether that process is a
# multiprocessing child.
POOLS = """
import json, multiprocessing, os, sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from ostrel.redadara import redadara

HOME = os.getpid()


def simulate(seed):
    value = float(np.random.default_rng(seed).normal())
    return value, os.getpid(), multiprocessing.parent_process() is not None


monitor = redadara(policy=sys.argv[1], verbose=False)
held = simulate
if sys.argv[2] == "stopped":
    monitor.stop()
first = held(0)
with multiprocessing.Pool(2) as pool:
    pooled = pool.map(held, [1, 2])
with ProcessPoolExecutor(2) as executor:
    executed = list(executor.map(held, [3, 4]))
reader, writer = os.pipe()
child = os.fork()
if child == 0:
    os.close(reader)
    value, pid, _ = held(5)
    os.write(writer, json.dumps([value, pid == os.getpid()]).encode())
    sys.exit(0)  # through the exit handlers, the monitor's stop() among them
os.close(writer)
in_child = json.loads(os.read(reader, 1000))
os.waitpid(child, 0)
last = held(6)
print(json.dumps({
    "kind": type(held).__name__,
    "parent": [[value, pid != HOME] for value, pid, _ in (first, last)],
    "pools": [[value, pid != HOME and in_pool] for value, pid, in_pool in pooled + executed],
    "forked": in_child,
}))
"""

# label -> (policy, monitor state before the pools, whether the parent's calls go out)
POOL_CASES = {
    "off": ("off", "running", False),
    "auto": ("auto", "running", True),
    "always": ("always", "running", True),
    "always, stopped": ("always", "stopped", False),
}


def expected(seed):
    return float(np.random.default_rng(seed).normal())


@pytest.fixture(scope="module")
def pool_outputs(tmp_path_factory):
    """Every case of POOL_CASES, run side by side."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as runner:
        jobs = {label: runner.submit(run_program, tmp_path_factory.mktemp("pools"), POOLS,
                                     policy, state)
                for label, (policy, state, _) in POOL_CASES.items()}
        return {label: job.result() for label, job in jobs.items()}


@pytest.mark.parametrize("label", POOL_CASES)
def test_process_pools_and_forked_children_run_wrapped_functions(pool_outputs, label):
    out, offloads = pool_outputs[label], POOL_CASES[label][2]
    assert out["kind"] == "_RedadaraCallable"
    # Each pool worker ran the call itself: nothing went out from there.
    assert out["pools"] == [[expected(seed), True] for seed in (1, 2, 3, 4)]
    assert out["forked"] == [expected(5), True]
    # The parent's client outlived the child's exit.
    assert out["parent"] == [[expected(0), offloads], [expected(6), offloads]]


REGISTRATION = """
import copy, json, sys
import ostrel.redadara as rd


def fresh_cloudpickle():
    for name in [n for n in sys.modules if n.split(".")[0] == "cloudpickle"]:
        del sys.modules[name]
    import cloudpickle
    return cloudpickle


def registered(cloudpickle):
    table = cloudpickle.Pickler.dispatch_table
    return [kind in table for kind in (rd._RedadaraCallable, rd._RedadaraMethod)]


def plain():
    pass


class Stopped:
    _running = False


wrapper = rd._RedadaraCallable(plain, Stopped())
moments = {
    "wrapper made": lambda: rd._RedadaraCallable(plain, Stopped()),
    "method descriptor made": lambda: rd._RedadaraMethod(plain, Stopped(), "plain"),
    "wrapper copied": lambda: copy.copy(wrapper),
    "monitor started": lambda: rd._RedadaraMonitor(policy="off").start(),
    "picklability trial": lambda: rd._RedadaraMonitor(policy="off")._picklable((1,), {}),
}
seen = {}
for moment, act in moments.items():
    cloudpickle = fresh_cloudpickle()
    before = registered(cloudpickle)
    act()
    seen[moment] = [before, registered(cloudpickle)]
print(json.dumps(seen))
"""


MOMENTS = ("wrapper made", "method descriptor made", "wrapper copied", "monitor started",
           "picklability trial")


def test_each_cloudpickle_module_gets_the_reducers_when_met():
    """Each moment meets a freshly imported cloudpickle, whose table lacks
    the reducers before it and holds them after."""
    assert run_python(REGISTRATION) == {moment: [[False, False], [True, True]]
                                        for moment in MOMENTS}


CACHES = """
import fnmatch, functools, json, subprocess, sys
import cloudpickle
import ostrel.redadara as rd


class Stopped:
    _running = False


rd._RedadaraCallable(print, Stopped())  # meets cloudpickle: its reducers go in


@functools.lru_cache(maxsize=3, typed=True)
def square(n):
    return n * n


@functools.cache
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


square(2), fib(10)
LOADER = '''
import json, pickle, sys, fnmatch
sys.modules["ostrel"] = None  # a worker without it
square, fib, library = pickle.loads(sys.stdin.buffer.read())
print(json.dumps([square(3), square.cache_parameters(), square.cache_info().currsize,
                  square.__qualname__, fib(20), fib.cache_info().currsize,
                  fib.__wrapped__.__globals__["fib"] is fib,
                  library is fnmatch._compile_pattern]))
'''
blob = cloudpickle.dumps((square, fib, fnmatch._compile_pattern))
print(subprocess.run([sys.executable, "-c", LOADER], input=blob, capture_output=True,
                     check=True).stdout.decode().strip())
"""


def test_a_functools_cache_travels_with_cloudpickle_as_its_function_does():
    # The program's own by value, rebuilt with its parameters and an empty
    # cache where it loads (a recursive one calling itself there); a
    # library's by reference.
    assert run_python(CACHES) == [9, {"maxsize": 3, "typed": True}, 1, "square", 6765, 21, True,
                                  True]
