"""The offload safety chain: which check refuses a call, in which order the
checks run, and what a refusal leaves behind."""

import functools
import inspect
import json  # noqa: F401  (named by a sample below)
import threading
import types

import numpy
import pytest

import ostrel.redadara as rd
from fake_torch import cpu, cuda
from redadara_support import run_python

R = rd.Reason


# ---- samples: their source texts are what the chain reads ----

def plain(x, y=0):
    return x * 2 + y


def generator(n):
    yield n


async def coroutine(n):
    return n


async def async_generator(n):
    yield n


@inspect.markcoroutinefunction
def marked_coroutine(n):
    return n


class Steps:
    def walk(self, n):
        yield n


def _generated(text):
    namespace = {}
    exec(compile(text, "<generated>", "exec"), namespace)
    return next(v for k, v in namespace.items() if k != "__builtins__")


made = _generated("def made(x):\n    return x\n")
made_generator = _generated("def made_generator(x):\n    yield x\n")


def reads(path):
    return open(path).read()


def mentions_open(x):
    # nothing here calls open( on anything
    return x


def reads_and_writes(frame, path):
    frame.to_csv(path)
    return open(path)


def dumps_json(obj, f):
    json.dump(obj, f)


class Counter:
    def bump(self, k):
        self.n += k
        return self.n


def sets_first(obj, v):
    obj.value = v
    return v


def read_table(path):
    return path.read_csv(path)


def calls_reader(path):
    return read_table(path)


def closing_over(value):
    def inner(x):
        return (value, x)
    return inner


@pytest.fixture
def chain(monitors):
    """A monitor whose state transfer test answers `transfer_ok`."""
    monitor = monitors(policy="off", max_payload_bytes=100)
    monitor.transfer_ok = True
    monitor.transfers = []

    def transfer(args, kwargs, is_method=False):
        monitor.transfers.append(is_method)
        return monitor.transfer_ok
    monitor._state_transfer_ok = transfer
    return monitor


LOCK = threading.Lock()

CASES = [
    # (function, args, kwargs, is_method, reason, marks the function)
    pytest.param(generator, (1,), {}, False, R.GENERATOR, False, id="generator"),
    pytest.param(coroutine, (1,), {}, False, R.GENERATOR, False, id="coroutine"),
    pytest.param(async_generator, (1,), {}, False, R.GENERATOR, False, id="async-generator"),
    pytest.param(made_generator, (1,), {}, False, R.GENERATOR, False, id="generator-no-source"),
    pytest.param(marked_coroutine, (1,), {}, False, R.GENERATOR, False, id="marked-coroutine"),
    pytest.param(functools.partial(generator, 1), (), {}, False, R.GENERATOR, False,
                 id="partial-generator"),
    pytest.param(Steps().walk, (1,), {}, False, R.GENERATOR, False, id="bound-generator"),
    pytest.param(made, (1,), {}, False, R.INCOMPATIBLE, False, id="no-source"),
    pytest.param(reads, ("p",), {}, False, R.LOCAL_IO, False, id="local-read"),
    pytest.param(mentions_open, (1,), {}, False, R.LOCAL_IO, False, id="token-in-comment"),
    pytest.param(reads_and_writes, (1, "p"), {}, False, R.LOCAL_IO, False, id="read-before-write"),
    pytest.param(dumps_json, (1, 2), {}, False, R.SIDE_EFFECT, False, id="side-effect"),
    pytest.param(Counter.bump, (Counter(), 1), {}, True, R.SELF_MUTATION, False, id="method-augments"),
    pytest.param(sets_first, (types.SimpleNamespace(), 1), {}, False, R.SELF_MUTATION, False,
                 id="function-assigns-first"),
    pytest.param(plain, (cuda(),), {}, False, R.LIVE_CUDA, False, id="cuda-arg"),
    pytest.param(plain, (1,), {"y": cuda()}, False, R.LIVE_CUDA, False, id="cuda-kwarg"),
    pytest.param(closing_over(cuda()), (1,), {}, False, R.LIVE_CUDA, False, id="cuda-closure"),
    pytest.param(calls_reader, ("p",), {}, False, R.SIDE_EFFECT, False, id="callee-reads"),
    pytest.param(plain, (b"x" * 101,), {}, False, R.TOO_LARGE, False, id="too-large"),
    pytest.param(closing_over(LOCK), (1,), {}, False, R.UNPICKLABLE, True, id="closure-lock"),
    pytest.param(plain, (LOCK,), {}, False, R.UNPICKLABLE, False, id="lock-arg"),
    pytest.param(plain, (1,), {"y": [LOCK]}, False, R.UNPICKLABLE, False, id="trial-fails"),
    pytest.param(plain, (b"x" * 100,), {}, False, R.OFFLOAD_OK, False, id="size-at-limit"),
    pytest.param(plain, (numpy.ones(3), cpu()), {"y": 2}, False, R.OFFLOAD_OK, False, id="admitted"),
]


@pytest.mark.parametrize("func, args, kwargs, is_method, expected, marks", CASES)
def test_chain_reason(chain, torch, func, args, kwargs, is_method, expected, marks):
    decision = chain._offload_safety(func, args, kwargs, is_method)
    assert decision.reason is expected
    if expected is R.OFFLOAD_OK:
        assert decision is rd._OFFLOAD
    else:
        assert decision.action is rd.Action.LOCAL
    assert (rd._sig_key(func) in chain._offload_incompatible) is marks


def test_patched_inspect_predicates_are_asked(chain, monkeypatch):
    monkeypatch.setattr(inspect, "isasyncgenfunction", lambda func: func is plain)
    assert chain._offload_safety(plain, (1,), {}).reason is R.GENERATOR
    # A function that names a partial method is left to inspect to judge.
    monkeypatch.undo()

    def odd(x):
        return x
    odd.__partialmethod__ = functools.partialmethod(generator)
    assert chain._offload_safety(odd, (1,), {}).reason is R.GENERATOR


def test_predicates_replaced_before_import_are_asked():
    reason = run_python("""
        import inspect, json
        inspect.isgeneratorfunction = lambda func: True
        import ostrel.redadara as rd
        monitor = rd._RedadaraMonitor(policy="off")
        def f(x):
            return x
        print(json.dumps(monitor._offload_safety(f, (1,), {}).reason.value))
    """)
    assert reason == "generator"


def test_refused_transfer(chain):
    chain.transfer_ok = False
    assert chain._offload_safety(plain, (1,), {}).reason is R.UNSYNCABLE_MUTATION
    assert chain._offload_safety(plain, (1,), {}, is_method=True).reason is R.UNSYNCABLE_MUTATION
    # Only this step hears whether the first argument is the instance.
    assert chain.transfers == [False, True]


def test_admitted_calls_share_one_decision(chain, no_torch):
    decisions = {id(chain._offload_safety(plain, (i,), {})) for i in range(3)}
    assert decisions == {id(rd._OFFLOAD)}


def test_closure_mark_refuses_later_calls_before_the_chain(chain, monkeypatch):
    func = closing_over(LOCK)
    assert chain._offload_safety(func, (1,), {}).reason is R.UNPICKLABLE
    chain.policy = "always"
    monkeypatch.setattr(chain, "_offload_safety", None)  # never reached again
    assert chain._should_offload(func, (1,), {}).reason is R.INCOMPATIBLE


# ---- order: each check stubbed, recording that it was asked ----

STEPS = ["generator", "coroutine", "async-generator", "source", "self-mutation", "cuda-args",
         "cuda-closure", "walk", "transfer", "size", "fast-unpicklable", "trial"]


@pytest.fixture
def staged(chain, monkeypatch):
    """The chain with every check stubbed; `refuse(step, value)` makes one
    step answer `value`, all others pass."""
    asked = []
    answers = {"source": "def f(x):\n    return x\n", "size": 100, "fast-unpicklable": None,
               "transfer": True, "trial": True}

    def step(label):
        def answer(*args):
            asked.append(label)
            return answers.get(label, False)
        return answer

    monkeypatch.setattr(rd, "inspect", types.SimpleNamespace(
        isgeneratorfunction=step("generator"), iscoroutinefunction=step("coroutine"),
        isasyncgenfunction=step("async-generator")))
    monkeypatch.setattr(rd, "_has_live_cuda_tensor", step("cuda-args"))
    monkeypatch.setattr(rd, "_closure_has_live_cuda", step("cuda-closure"))
    for attr, label in [("_get_src", "source"), ("_self_mutates_gate", "self-mutation"),
                        ("_transitive_effect", "walk"), ("_state_transfer_ok", "transfer"),
                        ("_cheap_size", "size"), ("_fast_unpicklable", "fast-unpicklable"),
                        ("_picklable", "trial")]:
        setattr(chain, attr, step(label))

    def refuse(label, value):
        answers[label] = value
        return chain._offload_safety(plain, (1,), {}), asked
    return refuse


@pytest.mark.parametrize(
    "label, value, expected",
    [
        ("generator", True, R.GENERATOR),
        ("coroutine", 1, R.GENERATOR),
        ("async-generator", "yes", R.GENERATOR),
        ("source", "", R.INCOMPATIBLE),
        ("source", "x = open(p)", R.LOCAL_IO),
        ("source", "x.to_csv(p)", R.SIDE_EFFECT),
        ("self-mutation", True, R.SELF_MUTATION),
        ("cuda-args", True, R.LIVE_CUDA),
        ("cuda-closure", True, R.LIVE_CUDA),
        ("walk", True, R.SIDE_EFFECT),
        ("transfer", False, R.UNSYNCABLE_MUTATION),
        ("size", 101, R.TOO_LARGE),
        ("fast-unpicklable", "closure", R.UNPICKLABLE),
        ("fast-unpicklable", "arg", R.UNPICKLABLE),
        ("trial", False, R.UNPICKLABLE),
    ],
)
def test_checks_run_in_order_and_stop_at_the_first_refusal(staged, label, value, expected):
    decision, asked = staged(label, value)
    assert decision.reason is expected
    assert asked == STEPS[:STEPS.index(label) + 1]


def test_every_check_asked_for_an_admitted_call(staged):
    decision, asked = staged("fast-unpicklable", "other")  # neither "closure" nor "arg"
    assert decision is rd._OFFLOAD
    assert asked == STEPS


def test_a_failing_check_propagates_and_marks_nothing(chain, staged):
    def broken(*args):
        raise LookupError("size")
    chain._cheap_size = broken
    with pytest.raises(LookupError, match="size"):
        staged("fast-unpicklable", "closure")
    assert chain._offload_incompatible == set()


# ---- the built-in token lists on the lines programs write ----

@pytest.mark.parametrize(
    "line, expected",
    [
        # files written, moved or removed where the caller runs
        ('np.savez_compressed("out.npz", a=a)', R.SIDE_EFFECT),
        ("numpy.savez(path, a=a)", R.SIDE_EFFECT),
        ("np.savetxt(path, a)", R.SIDE_EFFECT),
        ('frame.to_parquet("out.parquet")', R.SIDE_EFFECT),
        ("frame.write_parquet(path)", R.SIDE_EFFECT),  # polars
        ('np.memmap(path, dtype="f4", mode="w+", shape=(4,))', R.SIDE_EFFECT),
        ("Path(folder).mkdir(parents=True)", R.SIDE_EFFECT),
        ("Path(path).touch()", R.SIDE_EFFECT),
        ("path.unlink()", R.SIDE_EFFECT),
        ("copytree(src, dst)", R.SIDE_EFFECT),  # from shutil import copytree
        ("pickle.dump(obj, f)", R.SIDE_EFFECT),
        ("torch.save(model.state_dict(), path)", R.SIDE_EFFECT),
        ('h5py.File(path, "w")', R.SIDE_EFFECT),
        ('File(path, mode="a")', R.SIDE_EFFECT),  # from h5py import File
        ("Dataset(path, 'r+')", R.SIDE_EFFECT),  # from netCDF4 import Dataset
        ("ds.to_netcdf(path)", R.SIDE_EFFECT),
        ('zipfile.ZipFile(path, "w")', R.SIDE_EFFECT),
        ('logging.basicConfig(filename="run.log")', R.SIDE_EFFECT),
        # figures drawn on pyplot's current figure, or saved
        ("plt.plot(x, y)", R.SIDE_EFFECT),
        ("matplotlib.pyplot.hist(x)", R.SIDE_EFFECT),
        ('frame.plot(kind="bar")', R.SIDE_EFFECT),
        ('fig.savefig("loss.png")', R.SIDE_EFFECT),
        # open() in any mode is a local read first
        ('open(path, "a")', R.LOCAL_IO),
        ('Path(path).open(mode="wb")', R.LOCAL_IO),
        # read-only lines that look alike
        ('np.pad(x, 2, mode="wrap")', R.OFFLOAD_OK),
        ('ndimage.convolve(x, k, mode="reflect")', R.OFFLOAD_OK),
        ('frame.rename(columns={"a": "b"})', R.OFFLOAD_OK),
        ('getattr(point, "x")', R.OFFLOAD_OK),
        ('xr.DataArray(img, dims=("h", "w"))', R.OFFLOAD_OK),
        ('text.replace(",", "a")', R.OFFLOAD_OK),
        ("json.dumps(obj) + str(pickle.dumps(obj))", R.OFFLOAD_OK),
        ("frame.to_numpy() @ weights", R.OFFLOAD_OK),
        ('ax.set_title("loss")', R.OFFLOAD_OK),  # the Axes argument is what keeps it here
    ],
)
def test_builtin_tokens_on_program_lines(staged, line, expected):
    decision, _ = staged("source", f"def f(x):\n    return {line}\n")
    assert decision.reason is expected


# ---- the token scan, against Python's own substring test ----

def _texts(rng):
    alphabet = ["a", "b", ".", "(", " ", "é", "€", "𝄞", "\ud800", "ab", "a("]
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def test_token_scan_matches_substring_search(chain, monkeypatch):
    import random
    rng = random.Random(7)
    texts = {}
    chain._get_src = lambda func: texts["src"]
    monkeypatch.setattr(rd, "_SIDE_EFFECT_TOKENS", ("",))  # whatever the first scan misses
    for _ in range(3000):
        tokens = tuple({_texts(rng) or "x" for _ in range(rng.randrange(1, 6))})
        texts["src"] = _texts(rng) or "y"
        monkeypatch.setattr(rd, "_LOCAL_READ_TOKENS", tokens)
        expected = R.LOCAL_IO if any(t in texts["src"] for t in tokens) else R.SIDE_EFFECT
        assert chain._offload_safety(plain, (1,), {}).reason is expected, (tokens, texts["src"])


@pytest.mark.parametrize(
    "tokens, src, expected",
    [
        (("",), "x", R.LOCAL_IO),  # an empty token occurs everywhere
        (["open("], "open(p)", R.LOCAL_IO),  # a list, searched token by token
        (("he", "she", "hers"), "ushers", R.LOCAL_IO),
        (("hers",), "ushe", R.SIDE_EFFECT),
    ],
)
def test_token_scan_cases(chain, monkeypatch, tokens, src, expected):
    chain._get_src = lambda func: src
    monkeypatch.setattr(rd, "_SIDE_EFFECT_TOKENS", ("",))
    monkeypatch.setattr(rd, "_LOCAL_READ_TOKENS", tokens)
    assert chain._offload_safety(plain, (1,), {}).reason is expected


@pytest.mark.parametrize(
    "owner, name, parameters",
    [
        (rd._RedadaraMonitor, "_offload_safety", "(self, /, func, args, kwargs, is_method=False)"),
        (rd._RedadaraMonitor, "_self_mutates_gate", "(self, /, func)"),
        (rd._RedadaraMonitor, "_transitive_full", "(self, /, func)"),
        (rd._RedadaraMonitor, "_transitive_effect", "(self, /, func)"),
        (rd._RedadaraMonitor, "_resolve_callee", "(self, /, node, func)"),
        (rd._RedadaraMonitor, "_cheap_size", "(self, /, args, kwargs)"),
        (rd._RedadaraMonitor, "_fast_unpicklable", "(self, /, func, args, kwargs)"),
        (rd._RedadaraMonitor, "_picklable", "(self, /, args, kwargs)"),
        (rd, "_self_mutates", "(src)"),
        (rd, "_has_live_cuda_tensor", "(args, kwargs)"),
        (rd, "_closure_has_live_cuda", "(func)"),
        (rd, "_obj_has_live_cuda", "(o)"),
        (rd, "_obj_size", "(obj, depth)"),
        (rd, "_sampled_size", "(seq, depth)"),
        (rd, "_unpicklable_types", "()"),
    ],
)
def test_signatures(owner, name, parameters):
    # Methods take the instance positionally, as the other monitor methods do.
    assert str(inspect.signature(getattr(owner, name))) == parameters


def test_threads_judging_at_once_agree(monitors):
    chain = monitors(policy="off")
    chain._state_transfer_ok = lambda args, kwargs, is_method=False: True
    calls = [(plain, (numpy.ones(4),), {}), (calls_reader, ("p",), {}), (reads, ("p",), {}),
             (closing_over(LOCK), (1,), {})]
    results, start = [], threading.Barrier(8)

    def judge():
        start.wait()
        results.append([chain._offload_safety(f, a, k).reason for f, a, k in calls * 50])
    threads = [threading.Thread(target=judge) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    expected = [R.OFFLOAD_OK, R.SIDE_EFFECT, R.LOCAL_IO, R.UNPICKLABLE] * 50
    assert results == [expected] * 8


class Ledger:
    def __init__(self):
        self.weight = 2.0
        self.log = [object()]

    def weigh(self, values):
        return self.weight * values


@pytest.mark.parametrize(
    "func, args, is_method, expected",
    [
        (plain, (numpy.ones(3),), False, R.OFFLOAD_OK),
        (plain, (Ledger(),), False, R.UNSYNCABLE_MUTATION),  # an ordinary object
        (Ledger.weigh, (Ledger(), numpy.ones(3)), True, R.UNSYNCABLE_MUTATION),
    ],
)
def test_chain_with_the_state_transfer_test(monitors, func, args, is_method, expected):
    monitor = monitors(policy="off")
    assert monitor._offload_safety(func, args, {}, is_method).reason is expected
