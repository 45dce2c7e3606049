"""The self-mutation test and the callee walk: two per-function verdicts of
the safety chain, read from source with the interpreter's ast."""

import sys

import pytest

import ostrel.redadara as rd


@pytest.mark.parametrize(
    "src, expected",
    [
        ("def f(self):\n    self.x = 1\n", True),
        ("def f(self):\n    self.n += 1\n", True),
        ("def f(self):\n    self.x: int = 1\n", True),
        ("def f(self):\n    del self.x\n", True),
        ("def f(self):\n    self.x.y = 1\n", True),
        ("def f(self, k):\n    self.cache[k] = 1\n", True),
        ("def f(self, i, j):\n    self.grid[i][j] = 1\n", True),
        ("def f(self, other):\n    other[self.i] = 1\n", True),  # mentioned in an index
        ("def f(self):\n    a, self.x = 1, 2\n", True),
        ("def f(self, xs):\n    *self.rest, a = xs\n", True),
        ("def f(obj, v):\n    obj.value = v\n", True),  # a plain function's first parameter
        ("def f(s, /, t):\n    s.x = 1\n", True),  # positional-only comes first
        ("async def f(self):\n    self.x = 1\n", True),
        ("    def f(self):\n        self.x = 1\n", True),  # a method's text, indented
        ("import os\n\ndef f(self):\n    self.x = 1\n", True),  # statements before it
        # A nested function is matched against the same name.
        ("def f(self):\n    def g(self):\n        self.x = 1\n", True),
        ("def f(self):\n    g = lambda: None\n    self.x = g\n", True),
        ("", False),
        ("def f(:\n", False),  # does not parse
        ("class C:\n    def f(self):\n        self.x = 1\n", False),  # no def at the top
        ("f = lambda self: setattr(self, 'x', 1)\n", False),
        ("def f(*, self):\n    self.x = 1\n", False),  # keyword-only does not count
        ("def f(*args, **kw):\n    args.x = 1\n", False),
        ("def f(s, /, t):\n    t.x = 1\n", False),
        ("def f(self, k, v):\n    self[k] = v\n", False),
        ("def f(self, v):\n    self.items.append(v)\n", False),
        ("def f(self, other):\n    other.x = 1\n", False),
        ("def f(self):\n    y: int = self.y\n", False),
        ("def f(self, xs):\n    for self.x in xs:\n        pass\n", False),  # loop targets
        ("def f(self, cm):\n    with cm as self.x:\n        pass\n", False),
        ("def f(self):\n    setattr(self, 'x', 1)\n", False),
        ("def f(a):\n    return a\n\ndef g(self):\n    self.x = 1\n", False),  # first def only
    ],
)
def test_self_mutation(src, expected):
    assert rd._self_mutates(src) is expected


def mutates(obj):
    obj.x = 1


def pure(obj):
    return obj.x


def test_self_mutation_gate_caches_per_function(monitor):
    reads = []
    original = monitor._get_src

    def counting(func):
        reads.append(func)
        return original(func)
    monitor._get_src = counting
    assert [monitor._self_mutates_gate(f) for f in (mutates, pure, mutates, pure)] == \
        [True, False, True, False]
    assert reads == [mutates, pure]
    assert monitor._self_mut_cache == {rd._sig_key(mutates): True, rd._sig_key(pure): False}


def test_self_mutation_gate_stores_nothing_on_error(monitor):
    def broken(func):
        raise KeyError("src")
    monitor._get_src = broken
    with pytest.raises(KeyError):
        monitor._self_mutates_gate(mutates)
    assert monitor._self_mut_cache == {}


# ---- the callee walk ----

WALK = '''
from textwrap import dedent

def reader(path):
    return path.read_csv(path)

def writer(frame):
    frame.to_parquet("out")

def clean(x):
    return x + 1

def process(x):
    return x.read_parquet(x)

def calls_reader(x):
    return clean(reader(x))

def calls_writer_deep(x):
    return calls_clean(writer(x))

def calls_clean(x):
    return clean(clean(x))

def stdlib_only(x):
    return dedent(x)

def recursive(n):
    return recursive(n - 1) + recursive(n - 2) if n > 1 else clean(n)

def method_style(obj):
    return obj.process()

def instance_style(self):
    return self.run_step()

def closure_wins():
    def process(x):
        return x
    def inner(x):
        return process(x)
    return inner

closure_wins = closure_wins()

def through_wrapper(x):
    return wrapped_reader(x)
'''


@pytest.fixture
def walk(fixture_module, monitor):
    module = fixture_module(WALK)
    module.wrapped_reader = rd._RedadaraCallable(module.reader, monitor)
    return module


@pytest.mark.parametrize(
    "name, expected",
    [
        ("calls_reader", True),  # a local-read token in a callee
        ("calls_writer_deep", True),  # a side-effect token two calls down
        ("clean", False),
        ("calls_clean", False),
        ("stdlib_only", False),  # library code is neither followed nor counted
        ("recursive", False),
        ("method_style", True),  # obj.process() followed to the module's process
        ("instance_style", False),  # nothing named run_step: not followed
        ("closure_wins", False),  # the closure's clean process, not the module's
        ("through_wrapper", True),  # seen through the monitor's function wrapper
    ],
)
def test_callee_walk(monitor, walk, name, expected):
    assert monitor._transitive_full(getattr(walk, name)) is expected


def call_sites(fixture_module, count):
    lines = "\n".join("    leaf(x)" for _ in range(count))
    return fixture_module(f"def leaf(x):\n    return x\n\ndef many(x):\n{lines}\n").many


@pytest.mark.parametrize("count, expected", [(500, False), (501, True)])
def test_walk_budget_at_the_default_cap(monitor, fixture_module, count, expected):
    assert rd._EFFECT_VISIT_CAP == 500
    assert monitor._transitive_full(call_sites(fixture_module, count)) is expected


@pytest.mark.parametrize(
    "cap, expected",
    [(3, False), (2, True), (0, True), (-1, True), (10**30, False)],
)
def test_walk_budget_counts_call_sites(monkeypatch, monitor, walk, cap, expected):
    # recursive(): two recursive call sites and one call of clean()
    monkeypatch.setattr(rd, "_EFFECT_VISIT_CAP", cap)
    assert monitor._transitive_full(walk.recursive) is expected


def test_walk_scans_each_function_once(monitor, walk):
    scanned = []
    original = monitor._get_src

    def counting(func):
        scanned.append(func.__name__)
        return original(func)
    monitor._get_src = counting
    assert monitor._transitive_full(walk.recursive) is False
    assert scanned == ["recursive", "clean"]


def test_library_calls_never_count(monkeypatch, monitor, walk):
    monkeypatch.setattr(rd, "_EFFECT_VISIT_CAP", 0)
    assert monitor._transitive_full(walk.stdlib_only) is False
    assert monitor._transitive_full(walk.clean) is False


def test_walk_verdict_is_cached(monitor, walk):
    assert monitor._transitive_effect(walk.calls_reader) is True
    monitor._transitive_full = None  # a second computation would fail
    assert monitor._transitive_effect(walk.calls_reader) is True
    assert monitor._effect_cache == {rd._sig_key(walk.calls_reader): True}


def test_walk_skips_unreadable_and_unparsable_callees(monitor, walk):
    monitor._src_cache[rd._sig_key(walk.clean)] = "def clean(:\n"
    assert monitor._transitive_full(walk.calls_clean) is False


def test_walk_propagates_lookup_errors(monitor, walk):
    def broken(node, func):
        raise RuntimeError("lookup")
    monitor._resolve_callee = broken
    with pytest.raises(RuntimeError):
        monitor._transitive_effect(walk.calls_reader)
    assert monitor._effect_cache == {}


@pytest.mark.parametrize(
    "call, resolved",
    [
        ("clean(x)", "clean"),
        ("obj.attr.process(x)", "process"),
        ("handlers[0](x)", None),  # a subscript target
        ("make()(x)", None),  # the result of a call
        ("len(x)", None),  # builtins are never consulted
        ("Exception(x)", None),
        ("missing(x)", None),
    ],
)
def test_resolve_callee(monitor, walk, call, resolved):
    import ast
    node = ast.parse(call).body[0].value.func
    found = monitor._resolve_callee(node, walk.calls_reader)
    assert (found and found.__name__) == resolved


def test_resolve_callee_without_closure_inspection(monitor, walk):
    import ast
    # getclosurevars refuses a builtin; the lookup falls back to its globals
    node = ast.parse("clean(x)").body[0].value.func
    assert monitor._resolve_callee(node, len) is None


# ---- state reached through names that are not the function's own ----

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


NAMESPACE_READS = '''
import importlib
import sys
import __main__ as main_module

THIS = sys.modules[__name__]
NAMESPACE = globals
MODULES = sys.modules

def stage_one(x):
    return x

def by_globals(name):
    return globals().get(name)

def by_membership(name):
    return name in globals()

def by_module(name):
    return getattr(sys.modules[__name__], name, None)

def by_main(name):
    return getattr(sys.modules["__main__"], name, None)

def by_modules_get(name):
    return sys.modules.get(__name__)

def by_held_module(name):
    return getattr(THIS, name)

def by_main_import(name):
    return getattr(main_module, name, None)

def by_import_module(name):
    return importlib.import_module(__name__)

def by_dunder_import(name):
    return __import__("__main__")

def by_alias(name):
    return NAMESPACE()[name]

def by_held_table(name):
    return MODULES[__name__]

def by_eval(name):
    return eval(name)

def by_exec(name):
    exec(f"found = {name}")

def by_exec_none(name, box):
    exec(f"found = {name}", None, box)

def by_function_globals(name):
    return stage_one.__globals__[name]

def by_frame(name):
    return sys._getframe().f_globals[name]

def by_import_inside(name):
    import __main__
    return getattr(__main__, name)

def by_helper(name):
    return by_globals(name)

def own_vars(x, factor=2):
    return sorted(vars())

def eval_with_namespace(expression, x):
    return eval(expression, {"x": x})

def exec_with_namespace(code):
    box = {}
    exec(code, box)
    return box

def local_globals(values):
    globals = {"n": len(values)}
    return globals["n"]

def reads_other_module(name):
    return getattr(importlib, name, None)

def shadowed_eval(name):
    eval = len
    return eval(name)
'''

READS_THE_NAMESPACE = [
    "by_globals", "by_membership", "by_module", "by_main", "by_modules_get", "by_held_module",
    "by_main_import", "by_import_module", "by_dunder_import", "by_alias", "by_held_table",
    "by_eval", "by_exec", "by_exec_none", "by_function_globals", "by_frame", "by_import_inside",
    "by_helper",
]
LOOKS_ALIKE = ["own_vars", "eval_with_namespace", "exec_with_namespace", "local_globals",
               "reads_other_module", "shadowed_eval"]


@pytest.fixture(scope="module")
def namespace_reads(tmp_path_factory):
    import importlib.util
    path = tmp_path_factory.mktemp("namespace") / "namespace_reads_fixture.py"
    path.write_text(NAMESPACE_READS)
    spec = importlib.util.spec_from_file_location("namespace_reads_fixture", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # as an imported module is: sys.modules[__name__]
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


@pytest.mark.parametrize("name", READS_THE_NAMESPACE + LOOKS_ALIKE)
def test_walk_finds_reads_of_the_module_namespace(monitor, namespace_reads, name):
    assert monitor._transitive_full(getattr(namespace_reads, name)) is (name in READS_THE_NAMESPACE)
