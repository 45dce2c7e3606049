import functools
import inspect
import sys
import types

import numpy
import pytest

import ostrel.redadara as redadara

# Functions under test live in a file of their own, outside the package.
SAMPLES = '''
import numpy
import numpy as np

nothing = None


def deco(f):
    return f


def lib_dot(a):
    return numpy.dot(a, a)


def lib_loop(n):
    total = 0
    while total < n:
        total += 1
    return numpy.zeros(total)


def lib_only(x):
    return numpy.asarray(x)


def loop_dot(m):
    for _ in range(3):
        m = m.dot(m)
    return m


def simulate(n):
    t = 0
    for i in range(n):
        t += i
    return t


def loop_only(n):
    for _ in range(n):
        pass


def compute_only(x):
    return x.dot(x)


def mult(a, b):
    return np.dot(a, b)


def Train_Model(x):
    return np.asarray(x)


def comment_only(x):
    # numpy would be faster here
    return x


def jax_substring(x):
    return "ajax"


@deco
def decorated(n):
    for _ in range(n):
        pass


def compute_while_paren(x):
    while(x):
        x = 0


def compute_for_list(items):
    for item in items:
        pass


def compute_arange(n):
    for i in helper.arange(n):
        pass


def compute_enumerate(items):
    for i, item in enumerate(items):
        pass


def train_step(v):
    return later(v)


def make_trainer(lib):
    def train(x):
        return lib(x)
    return train


lam = lambda x: np.asarray(x)


def scans(v):
    return (a_missing, nothing, b_missing, np)


def make_closure_scan():
    lib = numpy

    def scans_closure():
        return (a_missing, lib)
    return scans_closure


def make_empty_cell():
    def inner():
        return (a_empty, b_lib)
    b_lib = numpy
    if False:
        a_empty = None
    return inner


class Box:
    def method(self):
        return 1
'''


@pytest.fixture
def samples(fixture_module):
    return fixture_module(SAMPLES)


@pytest.mark.parametrize(("name", "strict", "relaxed"), [
    ("lib_dot", True, True),          # library + compute
    ("lib_loop", True, True),         # library + loop
    ("lib_only", False, True),        # library alone
    ("loop_dot", False, True),        # loop + compute
    ("simulate", False, True),        # loop + name
    ("loop_only", False, False),
    ("compute_only", False, False),   # compute + name, no loop
    ("mult", True, True),             # library through the global np
    ("Train_Model", True, True),      # library + lower-cased name
    ("lam", False, True),             # a lambda's name holds no token
    ("decorated", False, True),       # "@" of the decorator + loop
    ("compute_while_paren", False, False),
    ("compute_for_list", False, False),
    ("compute_arange", False, True),  # "range(" inside "arange("
    ("compute_enumerate", False, True),
])
def test_truth_table(monitor, samples, name, strict, relaxed):
    func = getattr(samples, name)
    assert monitor._predict_heavy(func) is strict
    assert monitor._relaxed_heavy(func) is relaxed
    key = redadara._sig_key(func)
    assert monitor._predict_cache == {key: strict}
    assert monitor._relaxed_cache == {key: relaxed}


def test_each_verdict_fills_only_its_own_cache(monitor, samples):
    monitor._relaxed_heavy(samples.mult)
    assert monitor._predict_cache == {}
    key = redadara._sig_key(samples.mult)
    assert monitor._libref_cache == {key: True} and key in monitor._src_cache


@pytest.mark.parametrize(("name", "src", "expected"), [
    ("lib_only", "", True),                    # by its reference to the numpy module
    ("comment_only", None, True),              # numpy named in a comment
    ("jax_substring", None, True),             # "jax" inside "ajax"
    ("compute_only", "import pytorch_lightning", True),
    ("compute_only", None, False),
])
def test_lib_hit(monitor, samples, name, src, expected):
    func = getattr(samples, name)
    text = monitor._get_src(func) if src is None else src
    assert monitor._lib_hit(func, text) is expected


def test_lib_hit_text_match_is_not_cached(monitor, samples):
    assert monitor._lib_hit(samples.compute_only, "numpy") is True
    assert monitor._libref_cache == {}
    assert monitor._lib_hit(samples.compute_only, "") is False
    assert monitor._libref_cache == {redadara._sig_key(samples.compute_only): False}


class Stop(BaseException):
    pass


def test_lib_hit_stores_false_after_a_failing_scan(monitor, samples, monkeypatch):
    def fail(func):
        raise ValueError("scan")

    monkeypatch.setattr(redadara, "_refs_heavy_lib", fail)
    assert monitor._lib_hit(samples.mult, "") is False
    assert monitor._libref_cache == {redadara._sig_key(samples.mult): False}

    def interrupt(func):
        raise Stop

    monkeypatch.setattr(redadara, "_refs_heavy_lib", interrupt)
    with pytest.raises(Stop):
        monitor._lib_hit(samples.lib_only, "")
    assert redadara._sig_key(samples.lib_only) not in monitor._libref_cache


def test_no_source_and_no_code_is_never_heavy(monitor):
    class Instance:
        def __call__(self):
            return numpy

    for obj in (Instance(), functools.partial(numpy.dot, 1), numpy.dot):
        assert monitor._predict_heavy(obj) is False
        assert monitor._relaxed_heavy(obj) is False
        assert monitor._get_src(obj) == ""
        assert redadara._refs_heavy_lib(obj) is False


def test_code_without_source_uses_references_and_name(monitor):
    namespace = {"np": numpy}
    exec("def predict(x):\n    return np.asarray(x)\n", namespace)
    exec("def helper(x):\n    return np.asarray(x)\n", namespace)
    assert monitor._get_src(namespace["predict"]) == ""
    assert monitor._predict_heavy(namespace["predict"]) is True  # reference + name
    assert monitor._predict_heavy(namespace["helper"]) is False
    assert monitor._relaxed_heavy(namespace["helper"]) is True


def test_name_tokens_are_matched_against_the_lower_cased_name(monitors, samples,
                                                              monkeypatch):
    monkeypatch.setattr(redadara, "_NAME_TOKENS", ("Train",))
    assert monitors(policy="off")._predict_heavy(samples.Train_Model) is False
    monkeypatch.setattr(redadara, "_NAME_TOKENS", ("model",))
    assert monitors(policy="off")._predict_heavy(samples.Train_Model) is True


def test_verdict_errors_store_nothing(monitor):
    class OddName:
        __name__ = 5

        def __call__(self):
            pass

    with pytest.raises(AttributeError):
        monitor._predict_heavy(OddName())
    with pytest.raises(AttributeError):
        monitor._relaxed_heavy(OddName())
    assert monitor._predict_cache == {} and monitor._relaxed_cache == {}


def test_stored_verdicts_do_not_follow_later_changes(monitor, monitors, samples):
    samples.later = None
    assert monitor._predict_heavy(samples.train_step) is False
    samples.later = numpy.asarray
    assert monitor._predict_heavy(samples.train_step) is False
    assert monitors(policy="off")._predict_heavy(samples.train_step) is True


def test_closures_of_one_def_share_every_entry(monitor, monitors, samples):
    plain, heavy = samples.make_trainer(len), samples.make_trainer(numpy.asarray)
    assert monitor._relaxed_heavy(plain) is False
    assert monitor._predict_heavy(plain) is False
    assert monitor._relaxed_heavy(heavy) is False and monitor._predict_heavy(heavy) is False
    fresh = monitors(policy="off")
    assert fresh._predict_heavy(heavy) is True and fresh._predict_heavy(plain) is True


class TestSourceCache:
    def test_source_as_inspect_gives_it(self, monitor, samples):
        assert monitor._get_src(samples.decorated).startswith("@deco\ndef decorated(n):")
        assert monitor._get_src(samples.Box.method).startswith("    def method(self):")
        assert monitor._get_src(samples.Box().method) == monitor._get_src(samples.Box.method)

    def test_read_once_per_key(self, monitor, samples, monkeypatch):
        reads = []
        real = redadara._safe_getsource
        monkeypatch.setattr(redadara, "_safe_getsource",
                            lambda func: reads.append(func) or real(func))
        first, second = samples.make_trainer(1), samples.make_trainer(2)
        src = monitor._get_src(first)
        assert src.lstrip().startswith("def train(x):")
        assert monitor._get_src(second) is src
        assert monitor._predict_heavy(first) is False and monitor._relaxed_heavy(first) is False
        assert monitor._get_src(len) == "" and monitor._get_src(len) == ""
        assert reads == [first, len]
        assert monitor._src_cache[redadara._sig_key(len)] == ""

    @pytest.mark.parametrize("error", [OSError, TypeError, IndexError])
    def test_missing_source_is_empty(self, monitor, samples, monkeypatch, error):
        def fail(func):
            raise error("no source")

        monkeypatch.setattr(inspect, "getsource", fail)
        assert redadara._safe_getsource(samples.lib_only) == ""
        assert monitor._get_src(samples.lib_only) == ""

    def test_other_errors_pass_and_store_nothing(self, monitor, samples, monkeypatch):
        def fail(func):
            raise RuntimeError("broken loader")

        monkeypatch.setattr(inspect, "getsource", fail)
        with pytest.raises(RuntimeError):
            monitor._get_src(samples.lib_only)
        with pytest.raises(RuntimeError):
            monitor._predict_heavy(samples.lib_only)
        assert monitor._src_cache == {} and monitor._predict_cache == {}
        monkeypatch.undo()
        assert monitor._predict_heavy(samples.lib_only) is False
        assert monitor._relaxed_heavy(samples.lib_only) is True


class TestReferenceScan:
    @pytest.mark.parametrize(("cap", "expected"), [(3, False), (4, True), (0, False),
                                                   (-1, False)])
    def test_global_cap(self, samples, monkeypatch, cap, expected):
        # co_names: a_missing, nothing (bound to None), b_missing, np
        assert samples.scans.__code__.co_names == ("a_missing", "nothing", "b_missing", "np")
        monkeypatch.setattr(redadara, "_GLOBAL_SCAN_CAP", cap)
        assert redadara._refs_heavy_lib(samples.scans) is expected

    @pytest.mark.parametrize(("factory", "cap", "expected"), [
        ("make_closure_scan", 1, False),  # the missing global takes the only place
        ("make_closure_scan", 2, True),
        ("make_empty_cell", 1, False),    # the empty cell counts too
        ("make_empty_cell", 2, True),
    ])
    def test_closure_cells_after_globals(self, samples, monkeypatch, factory, cap, expected):
        monkeypatch.setattr(redadara, "_GLOBAL_SCAN_CAP", cap)
        assert redadara._refs_heavy_lib(getattr(samples, factory)()) is expected

    def test_default_cap_and_match_order(self, samples):
        assert redadara._GLOBAL_SCAN_CAP == 512
        assert redadara._refs_heavy_lib(samples.mult) is True
        assert redadara._refs_heavy_lib(samples.simulate) is False  # built-ins are not consulted

    def test_failing_objects_are_skipped(self, fixture_module):
        module = fixture_module('''
            import numpy

            class Weird:
                @property
                def __module__(self):
                    raise RuntimeError("no module")

            weird = Weird()

            def uses():
                return weird, numpy
        ''')
        with pytest.raises(RuntimeError):
            redadara._module_root_heavy(module.weird)
        assert redadara._refs_heavy_lib(module.uses) is True

    def test_globals_that_are_not_a_dict(self, samples):
        fake = types.SimpleNamespace(__code__=samples.mult.__code__, __globals__=[("np", numpy)])
        assert redadara._refs_heavy_lib(fake) is False
        fake.__globals__ = type("Globals", (dict,), {})(np=numpy)
        assert redadara._refs_heavy_lib(fake) is True


class Named:
    def __init__(self, module):
        self.__module__ = module


class ModuleName(str):
    pass


@pytest.mark.parametrize(("obj", "expected"), [
    (numpy, True),
    (numpy.linalg, True),
    (numpy.dot, True),
    (types.ModuleType("PIL.Image"), True),
    (types.ModuleType("pytorch_lightning"), True),
    (types.ModuleType("mytorch"), False),
    (Named("torch.nn.modules"), True),
    (Named(ModuleName("jax.numpy")), True),
    (Named(None), False),
    (Named(""), False),
    (Named(5), False),
    (5, False),
    (sys, False),
    (Named, False),
])
def test_module_root_heavy(obj, expected):
    assert redadara._module_root_heavy(obj) is expected


def test_roots_are_looked_up_at_use(monkeypatch):
    monkeypatch.setattr(redadara, "_HEAVY_ROOTS", frozenset({"foo"}))
    assert redadara._module_root_heavy(types.ModuleType("foo.bar")) is True
    assert redadara._module_root_heavy(numpy) is False
