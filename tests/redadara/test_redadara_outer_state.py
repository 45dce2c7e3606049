"""State reached through names that are not the function's own: the callee
walk finds module state a call writes or draws from (lists, dicts, arrays,
attributes, random generators), and lets through functions that only read
it or change their own objects."""

import pytest

import ostrel.redadara as rd


OUTER = '''
import heapq
import random
import sys
import types
from random import choice

import numpy as np
import numpy.random as npr

RESULTS = []
TABLE = {}
GRID = np.zeros((3, 3))
WEIGHTS = np.ones(3)
HEAP = []
CONFIG = types.SimpleNamespace(scale=2.0, inner=types.SimpleNamespace(values=[0, 0]))
RNG = np.random.default_rng(0)
LEGACY = np.random.RandomState(0)
PYRNG = random.Random(0)
DRAW = PYRNG.random


class Model:
    def __init__(self):
        self.coef = 1.0

    def fit(self, x):
        self.coef = x

    def predict(self, x):
        return x * self.coef


MODEL = Model()


def appends(x):
    RESULTS.append(x)

def fills_dict(k, v):
    TABLE[k] = v

def fills_array(i):
    GRID[i, i] = 1.0

def deep_item(i):
    CONFIG.inner.values[i] = 0

def augments_attribute():
    CONFIG.scale += 1

def deletes(k):
    del TABLE[k]

def out_keyword(a):
    np.add(a, 1, out=WEIGHTS)

def pushes(x):
    heapq.heappush(HEAP, x)

def through_alias(x):
    rows = RESULTS
    rows.append(x)

def through_loop():
    for row in GRID:
        row[0] = 1.0

def module_state():
    sys.path.append("elsewhere")

def counter():
    seen = []
    def count(x):
        seen.append(x)
        return len(seen)
    return count

closure_cell = counter()

def lambda_cell():
    acc = {}
    return lambda k: acc.setdefault(k, k)

lambda_writes = lambda_cell()

def hands_over(x):
    record(RESULTS, x)

def record(items, x):
    items.append(x)

def fits_model(x):
    MODEL.fit(x)

def draws_generator():
    return RNG.normal()

def draws_legacy():
    return LEGACY.rand()

def draws_instance():
    return PYRNG.random()

def draws_bound_method():
    return DRAW()

def draws_choice(xs):
    return choice(xs)

def draws_module_alias():
    return npr.normal()

def draws_random_module():
    return random.random()

def seeds_numpy():
    np.random.seed(0)

# ---- only reads: still offloaded ----

def reads_array(x):
    return x @ WEIGHTS

def reads_constant(x):
    return x * CONFIG.scale + len(RESULTS)

def reads_model(x):
    return MODEL.predict(x)

def own_list(n):
    out = []
    out.append(n)
    out[0] += 1
    return out

def own_generator(seed):
    rng = np.random.default_rng(seed)
    return rng.normal()

def numpy_functions(a):
    return np.sort(np.append(a, 1)) + np.linalg.norm(a)

def nested_own():
    def helper():
        acc = []
        acc.append(1)
        return acc
    return helper()

def comprehension(xs):
    return [row.copy() for row in xs]

def writes_parameter(items):
    items.append(1)
    items[0] = 2

def hands_over_own(x):
    mine = []
    record(mine, x)
    return mine

def rebinds_local_copy():
    grid = GRID.copy()
    grid[0, 0] = 5.0
    return grid
'''


@pytest.fixture(scope="module")
def outer(tmp_path_factory):
    import importlib.util
    import textwrap
    path = tmp_path_factory.mktemp("outer") / "outer_state_fixture.py"
    path.write_text(textwrap.dedent(OUTER))
    spec = importlib.util.spec_from_file_location("outer_state_fixture", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


WRITES_OR_DRAWS = [
    "appends", "fills_dict", "fills_array", "deep_item", "augments_attribute", "deletes",
    "out_keyword", "pushes", "through_alias", "through_loop", "module_state", "closure_cell",
    "lambda_writes", "hands_over", "fits_model", "draws_generator", "draws_legacy",
    "draws_instance", "draws_bound_method", "draws_choice", "draws_module_alias",
    "draws_random_module", "seeds_numpy",
]


ONLY_READS = [
    "reads_array", "reads_constant", "reads_model", "own_list", "own_generator",
    "numpy_functions", "nested_own", "comprehension", "writes_parameter", "hands_over_own",
    "rebinds_local_copy",
]


@pytest.mark.parametrize("name", WRITES_OR_DRAWS + ONLY_READS)
def test_walk_finds_outer_state(monitor, outer, name):
    assert monitor._transitive_full(getattr(outer, name)) is (name in WRITES_OR_DRAWS)


def test_outer_state_refuses_with_side_effect(monitors, outer):
    monitor = monitors(policy="off")
    assert monitor._offload_safety(outer.appends, (1,), {}).reason is rd.Reason.SIDE_EFFECT
    assert monitor._offload_safety(outer.reads_array, (outer.np.ones(3),), {}) is rd._OFFLOAD
