"""The callee walk: whether a function's callees in the program's own code
read local files or have side effects, a per-function verdict of the safety
chain read from source with the interpreter's ast; its budget of call
sites, its cache, and how a call's target is resolved."""

import pytest

import ostrel.redadara as rd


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
