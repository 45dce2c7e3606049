"""Cloud execution of one call: the three run forms and their partition,
run options, pip packages, the GPU pin and by-value registration."""

import sys
import threading
import types

import cloudpickle
import numpy as np
import pytest

import fake_torch
import ostrel.redadara as rd


class FakeClient:
    """Runs each call here, on copies made through cloudpickle, and records
    what it was given."""

    def __init__(self, packages=None, reply=None):
        self.runs, self.packages, self.reply, self.reply_sizes = [], packages, reply, []
        self.progress = True

    def __enter__(self):
        return None

    def __exit__(self, *exc):
        pass

    def run(self, fn, *args, **kwargs):
        options = {k: kwargs.pop(k) for k in list(kwargs) if k in rd._RESERVED}
        self.runs.append((fn, args, kwargs, options))
        if self.reply is not None:
            return self.reply(fn, args, kwargs)
        fn, args, kwargs = cloudpickle.loads(cloudpickle.dumps((fn, args, kwargs)))
        reply = cloudpickle.dumps(fn(*args, **kwargs))
        self.reply_sizes.append(len(reply))
        return cloudpickle.loads(reply)

    def _detect_local_packages(self, func, src):
        if isinstance(self.packages, Exception):
            raise self.packages
        return self.packages


@pytest.fixture
def cloud(monitors):
    """A monitor whose client is a FakeClient; registrations are recorded."""
    client = FakeClient()
    monitor = monitors(lumbra_factory=lambda: client)
    monitor.client = client
    monitor.registered = []
    register, unregister = monitor._register_by_value, monitor._unregister_by_value
    monitor._register_by_value = lambda f: monitor.registered.append(("in", f)) or register(f)
    monitor._unregister_by_value = lambda m: monitor.registered.append(("out", m)) or unregister(m)
    return monitor


def shim_name(fn):
    return fn.__qualname__ if fn.__qualname__.endswith(("capture", "call")) else "raw"


def plain(x, timeout=1):
    return (x, timeout)


def keyword_only(x, *, timeout=1):
    return (x, timeout)


def open_keywords(x, **options):
    return (x, options)


def defaulted(x, y=5):
    return x + y


def positional_only(x, /):
    return x


@pytest.mark.parametrize(
    "func, args, kwargs, expected",
    [
        (defaulted, (1,), {}, ("raw", (1,), {})),  # no collision: no binding, no defaults
        (plain, (1,), {"timeout": 3}, ("raw", (1, 3), {})),
        (keyword_only, (1,), {"timeout": 3}, ("shim", (1,), {"timeout": 3})),
        (open_keywords, (1,), {"gpu": "T4"}, ("shim", (1,), {"gpu": "T4"})),
        (open_keywords, (1,), {"a": 1, "spot": True}, ("shim", (1,), {"a": 1, "spot": True})),
        (positional_only, (1,), {"memory": 2}, ("shim", (1,), {"memory": 2})),  # cannot bind
        (plain, (), {"x": 2, "timeout": 3}, ("raw", (2, 3), {})),
    ],
)
def test_run_form_partition(monitors, func, args, kwargs, expected):
    monitor = monitors()
    mode, call_args, call_kwargs = monitor._partition_call(func, args, kwargs)
    assert (mode, call_args, call_kwargs) == expected
    if expected[0] == "shim" or func is defaulted:
        assert call_args is args and call_kwargs is kwargs  # the very objects


def test_reserved_names_are_the_ten_run_options():
    assert rd._RESERVED == frozenset({"gpu", "gpu_count", "cpu", "memory", "provider", "timeout",
                                      "python_version", "workspace", "spot", "pip_packages"})


def test_raw_form_is_the_plain_remote_call(cloud):
    assert cloud._cloud_execute(plain, (1,), {"timeout": 3}) == (1, 3)
    [(fn, args, kwargs, options)] = cloud.client.runs
    assert (fn, args, kwargs, options) == (plain, (1, 3), {}, {})
    assert cloud.registered == []  # and no package detection
    cloud.client.packages = ZeroDivisionError("never asked")
    assert cloud._cloud_execute(defaulted, (1,), {}) == 6


def test_call_form_carries_reserved_keywords(cloud):
    cloud.client.packages = ["numpy==2.0"]
    assert cloud._cloud_execute(keyword_only, (1,), {"timeout": 3}) == (1, 3)
    [(fn, args, kwargs, options)] = cloud.client.runs
    assert shim_name(fn) == "_call_shim.<locals>.call"
    assert args == (keyword_only, (1,), {"timeout": 3}) and kwargs == {}
    assert options == {"pip_packages": ["numpy==2.0"]}
    assert [step for step, _ in cloud.registered] == ["in", "out"]


@pytest.mark.parametrize("packages", [None, [], (), ValueError("detector broke")])
def test_no_packages_means_no_pip_option(cloud, packages):
    cloud.client.packages = packages
    cloud._cloud_execute(keyword_only, (1,), {"timeout": 3})
    assert cloud.client.runs[0][3] == {}


def test_pinned_calls_use_the_sanitising_shims(cloud, monkeypatch):
    monkeypatch.setenv("OSTREL_REDADARA_GPU", "H100")
    monkeypatch.setenv("OSTREL_REDADARA_GPU_COUNT", "2")
    assert cloud._cloud_execute(plain, (1,), {"timeout": 3}, True) == (1, 3)
    items = [1]
    cloud._cloud_execute(lambda xs: xs.append(2), (items,), {}, gpu_pressure=True)
    (call, args, _, options), (capture, _, _, options2) = cloud.client.runs
    assert shim_name(call) == "_sanitize_call_shim.<locals>.call"
    assert args[1:] == ((1, 3), {})  # a raw partition's rebound arguments
    assert shim_name(capture) == "_sanitize_capture_shim.<locals>.capture"
    assert options == options2 == {"gpu": "H100", "gpu_count": 2}
    assert items == [1, 2]


def test_capture_form_writes_back(cloud):
    items, table = [1], {"a": 1}

    def mutate(xs, t=None):
        xs.append(2)
        t["b"] = 2
        return "done"

    assert cloud._cloud_execute(mutate, (items,), {"t": table}) == "done"
    [(capture, args, kwargs, options)] = cloud.client.runs
    assert shim_name(capture) == "_capture_shim.<locals>.capture"
    assert args[1][0] is items and kwargs == {} and options == {}
    assert items == [1, 2] and table == {"a": 1, "b": 2}


def hold(table, key, value):
    table[key] = value
    return value


def fills(a, b, items, table, keys, key):
    items.append(a)
    table["b"] = b
    keys.add(key)
    return (a, items)


@pytest.mark.parametrize(
    "func, args, check",
    [
        # The function returns its argument, or puts it into another one.
        (lambda v: v, (np.ones(2),), lambda result, args: result is args[0]),
        (hold, ({}, "k", np.ones(2)),
         lambda result, args: result is args[2] and args[0]["k"] is args[2]),
        # One level of a result tuple, list or dict, and of list, dict and
        # set arguments.
        (fills, (np.ones(1), np.zeros(1), [], {}, set(), ("k", 1)),
         lambda result, args: result[0] is args[0] and result[1] is args[2]
         and args[2][0] is args[0] and args[3]["b"] is args[1]
         and [key is args[5] for key in args[4]] == [True]),
        (lambda a, b: [b, {"a": a}], (np.ones(1), np.zeros(1)),
         lambda result, args: result[0] is args[1] and result[1]["a"] is not args[0]),
        (lambda a: {"a": a}, (np.ones(1),), lambda result, args: result["a"] is args[0]),
    ],
)
def test_arguments_come_back_as_the_callers_own(cloud, func, args, check):
    result = cloud._cloud_execute(func, args, {})
    assert check(result, args)


def test_a_keyword_argument_comes_back_as_the_callers_own(cloud):
    array = np.ones(2)
    assert cloud._cloud_execute(lambda *, v: v, (), {"v": array}) is array


def scales_second(read, written, last=False):
    if last:
        written.view(np.uint8)[-1] ^= 1
    else:
        written[: len(written) // 2] *= 1.0  # half of it rewritten unchanged
        written[-1] += 1
    return float(read[0])


@pytest.mark.parametrize("last", [False, True])
def test_only_what_the_call_changed_comes_back(cloud, last):
    read, written = np.arange(1 << 20, dtype=float), np.zeros(1 << 20)  # 8 MiB each
    read_before, expected = read.copy(), written.copy()
    scales_second(read_before, expected, last)
    assert cloud._cloud_execute(scales_second, (read, written), {"last": last}) == 0.0
    assert cloud.client.reply_sizes[-1] < (9 << 20)  # one array came back, not two
    assert np.array_equal(written, expected) and np.array_equal(read, read_before)


def test_the_capture_carries_the_unchanged_check_only_for_buffers(cloud):
    # Only arrays and bytearrays can be told unchanged: without one the
    # capture sent is the lean one, the same in all else.
    items = [1]
    cloud._cloud_execute(lambda xs: xs.append(2), (items,), {})
    cloud._cloud_execute(lambda xs, a: xs.append(2), (items, np.zeros(2)), {})
    (lean, *_), (full, *_) = cloud.client.runs
    assert shim_name(lean) == shim_name(full) == "_capture_shim.<locals>.capture"
    assert "_states" not in lean.__code__.co_varnames
    assert "_states" in full.__code__.co_varnames
    assert items == [1, 2, 2]


def test_a_capture_factory_put_in_place_is_called(cloud, monkeypatch):
    made = []
    own = rd._capture_shim
    monkeypatch.setattr(rd, "_capture_shim", lambda: made.append(own()) or made[-1])
    cloud._cloud_execute(lambda xs: xs.append(2), ([1],), {})
    assert cloud.client.runs[0][0] is made[0]


@pytest.mark.parametrize("reply", [("r", ()), ("r", (), {}, 4), 7])
def test_a_malformed_capture_result_fails_without_writing(cloud, reply):
    cloud.client.reply = lambda *a: reply
    items = [1]
    with pytest.raises((ValueError, TypeError)):
        cloud._cloud_execute(lambda xs: xs, (items,), {})
    assert items == [1] and [step for step, _ in cloud.registered] == ["in", "out"]


def test_a_failed_run_still_releases_the_registration(cloud):
    def broken(*a):
        raise ConnectionError("gone")

    cloud.client.reply = broken
    with pytest.raises(ConnectionError):
        cloud._cloud_execute(keyword_only, (1,), {"timeout": 3})
    assert [step for step, _ in cloud.registered] == ["in", "out"]


def test_no_client_is_a_submit_error(monitors):
    def refuse():
        raise OSError("down")

    monitor = monitors(lumbra_factory=refuse)
    with pytest.raises(rd._SubmitError, match="^lumbra unavailable \\(cooldown\\)$"):
        monitor._cloud_execute(plain, (1,), {})


# ---- GPU pin ----

def gpu_job(model):
    return model.cuda()  # names GPU use


def cpu_job(x):
    return x  # mentions CUDA only in upper case


@pytest.mark.parametrize(
    "env, pin",
    [
        ({}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU": "  l4 "}, {"gpu": "l4", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "2.9"}, {"gpu": "A100", "gpu_count": 2}),
        ({"OSTREL_REDADARA_GPU_COUNT": "0"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "0.4"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "-2"}, {"gpu": "A100", "gpu_count": -2}),
        ({"OSTREL_REDADARA_GPU_COUNT": "many"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "inf"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU_COUNT": "nan"}, {"gpu": "A100", "gpu_count": 1}),
        ({"OSTREL_REDADARA_GPU": "CPU"}, {}),
        ({"OSTREL_REDADARA_GPU": "None"}, {}),
        ({"OSTREL_REDADARA_GPU": "0"}, {}),
        ({"OSTREL_REDADARA_GPU": ""}, {}),
        ({"OSTREL_REDADARA_GPU": "   "}, {}),
    ],
)
def test_gpu_pin_from_the_environment(monitors, monkeypatch, env, pin):
    for name in ("OSTREL_REDADARA_GPU", "OSTREL_REDADARA_GPU_COUNT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monitor = monitors()
    assert monitor._gpu_pin(gpu_job) == pin
    assert list(monitor._gpu_pin(cpu_job, gpu_pressure=True)) == list(pin)
    assert monitor._gpu_pin(cpu_job) == {}


def test_gpu_pressure_skips_the_source_test(monitors, monkeypatch):
    monitor = monitors()
    monkeypatch.setattr(monitor, "_args_need_gpu", lambda *a: pytest.fail("asked"))
    assert monitor._gpu_pin(cpu_job, True) == {"gpu": "A100", "gpu_count": 1}
    assert monitor._gpu_cache == {}


def test_gpu_source_verdict_is_cached(monitors, monkeypatch):
    monitor = monitors()
    assert monitor._needs_gpu(gpu_job) is True and monitor._needs_gpu(cpu_job) is False
    monkeypatch.setattr(monitor, "_get_src", lambda f: pytest.fail("read again"))
    assert monitor._needs_gpu(gpu_job) is True
    assert monitor._gpu_cache == {rd._sig_key(gpu_job): True, rd._sig_key(cpu_job): False}


def test_added_gpu_tokens_count(monitors, monkeypatch):
    monkeypatch.setattr(rd, "_GPU_SRC_TOKENS", rd._GPU_SRC_TOKENS + ("upper case",))
    assert monitors()._needs_gpu(cpu_job) is True


def test_torch_modules_given_directly_ask_for_a_gpu(monitors, monkeypatch):
    monitor = monitors()
    monkeypatch.delitem(sys.modules, "torch", raising=False)
    assert monitor._args_need_gpu([object()], {}) is False
    monkeypatch.setitem(sys.modules, "torch", fake_torch.module())
    model = fake_torch.Module()
    assert monitor._args_need_gpu((), {"m": model}) is True
    assert monitor._args_need_gpu(([model],), {}) is False
    assert monitor._args_need_gpu((fake_torch.Tensor([1], "cuda"),), {}) is False
    assert monitor._gpu_pin(cpu_job, False, (model,), None) == {"gpu": "A100", "gpu_count": 1}


# ---- by-value registration ----

def registry():
    return cloudpickle.list_registry_pickle_by_value()


def test_user_modules_are_registered_for_the_run(monitors, fixture_module):
    user = fixture_module("def job(x):\n    return x\n")
    monitor = monitors()
    assert monitor._register_by_value(user.job) is user
    assert monitor._register_by_value(user.job) is user
    assert user.__name__ in registry() and monitor._by_value_refs == {id(user): 2}
    monitor._unregister_by_value(user)
    assert user.__name__ in registry() and monitor._by_value_refs == {id(user): 1}
    monitor._unregister_by_value(user)
    assert user.__name__ not in registry() and monitor._by_value_refs == {}


def test_overlapping_runs_on_two_threads_keep_the_registration(monitors, fixture_module):
    user = fixture_module("def job(x):\n    return x\n")
    monitor = monitors()
    inside, release = threading.Barrier(3), threading.Event()
    seen = []

    def run():
        mod = monitor._register_by_value(user.job)
        inside.wait()
        release.wait()
        monitor._unregister_by_value(mod)
        seen.append(user.__name__ in registry())

    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    inside.wait()
    assert monitor._by_value_refs == {id(user): 2}
    release.set()
    for thread in threads:
        thread.join()
    assert sorted(seen) == [False, True] and monitor._by_value_refs == {}


@pytest.mark.parametrize("func", [plain, len, pytest.fail, threading.Thread.run],
                         ids=["main-or-tests", "builtin", "installed", "stdlib"])
def test_other_modules_are_not_registered(monitors, func):
    monitor = monitors()
    if func is plain:
        plain_main = type(plain)(plain.__code__, {"__name__": "__main__"})
        plain_main.__module__ = "__main__"
        func = plain_main
    assert monitor._register_by_value(func) is None and monitor._by_value_refs == {}


def test_a_module_registered_by_others_is_left_alone(monitors, fixture_module):
    user = fixture_module("def job(x):\n    return x\n")
    cloudpickle.register_pickle_by_value(user)
    try:
        monitor = monitors()
        assert monitor._register_by_value(user.job) is None
        monitor._unregister_by_value(None)
        assert user.__name__ in registry() and monitor._by_value_refs == {}
    finally:
        cloudpickle.unregister_pickle_by_value(user)


def test_without_cloudpickle_the_run_goes_ahead_unregistered(monitors, fixture_module,
                                                             monkeypatch):
    user = fixture_module("def job(x):\n    return x\n")
    monitor = monitors()
    monkeypatch.setitem(sys.modules, "cloudpickle", None)
    assert monitor._register_by_value(user.job) is None and monitor._by_value_refs == {}


def test_releasing_nothing_takes_no_lock(monitors):
    monitor = monitors()
    monitor._by_value_lock = None  # would fail if used
    assert monitor._unregister_by_value(None) is None


# ---- what the round trip must not disturb ----

def test_the_first_sight_hook_sleeps_while_the_call_is_away(cloud):
    seen = []
    previous = sys.gettrace()
    hook = lambda frame, event, arg: None  # noqa: E731
    cloud._hook_fn, cloud._hook_installed, cloud._original_trace = hook, True, previous
    cloud.client.reply = lambda *a: seen.append(sys.gettrace()) or "done"
    sys.settrace(hook)
    try:
        assert cloud._cloud_execute(plain, (1,), {}) == "done"
        assert sys.gettrace() is hook
        cloud.client.reply = lambda *a: seen.append(sys.gettrace()) or 1 / 0
        with pytest.raises(ZeroDivisionError):
            cloud._cloud_execute(plain, (1,), {})
        assert sys.gettrace() is hook
        cloud._hook_installed = False  # removed meanwhile: not put back
        cloud.client.reply = lambda *a: "done"
        cloud._cloud_execute(plain, (1,), {})
        assert sys.gettrace() is previous
    finally:
        sys.settrace(previous)
    assert seen == [previous, previous]


CLASS_SOURCE = """
import numpy as np


class Trainer:
    history = []

    def fit(self, data):
        return float(np.dot(data, data))

    def score(self, data):
        return float(np.sum(data))

    def _check(self):
        return True
"""


def unpickled_over(cls):
    """What loading a by-value class does to the live class it tracks: every
    attribute becomes a remote copy; here one is also added and one gone."""
    def reply(*args):
        for key, value in list(vars(cls).items()):
            if isinstance(value, types.FunctionType) or key == "fit":
                fit = getattr(value, "_func", value)
                setattr(cls, key, types.FunctionType(fit.__code__, dict(fit.__globals__), fit.__name__))
        cls.history = list(cls.history)
        cls.__module__ = "".join(cls.__module__)  # an equal string, not the same one
        cls.added = 1
        del cls._check
        return "done"
    return reply


@pytest.fixture
def by_value_class(fixture_module):
    user = fixture_module(CLASS_SOURCE)
    cloudpickle.register_pickle_by_value(user)
    yield user.Trainer
    cloudpickle.unregister_pickle_by_value(user)


@pytest.mark.parametrize("stop_meanwhile", [False, True])
def test_classes_coming_back_are_set_back(cloud, by_value_class, stop_meanwhile):
    Trainer = by_value_class
    originals = dict(vars(Trainer))
    cloud._wrap_class(Trainer)
    wrapped = dict(vars(Trainer))
    assert type(wrapped["fit"]).__name__ == "_RedadaraMethod"
    reply = unpickled_over(Trainer)

    def run(*args):
        if stop_meanwhile:
            cloud._unwrap_all()
        return reply(*args)
    cloud.client.reply = run
    cloud._cloud_execute(plain, (1,), {})
    expected = originals if stop_meanwhile else wrapped
    assert set(vars(Trainer)) == set(expected)
    assert all(vars(Trainer)[key] is value for key, value in expected.items())
    cloud._unwrap_all()
    assert all(vars(Trainer)[key] is value for key, value in originals.items())


def test_classes_that_travel_by_reference_are_left_alone(cloud, fixture_module):
    # Loading a reply never writes such a class: what changes it meanwhile
    # is the program's own doing and stays.
    Trainer = fixture_module(CLASS_SOURCE).Trainer
    own = lambda self, data: "mine"  # noqa: E731

    def replaced(*args):
        Trainer.score = own
        return "done"
    cloud.client.reply = replaced
    cloud._cloud_execute(plain, (Trainer(),), {})
    assert vars(Trainer)["score"] is own


# ---- the sanitising converter and containers that contain themselves ----

def looped_list():
    items = [1]
    items.append(items)
    return items


def looped_dict():
    table = {"a": 1}
    table["self"] = [table]
    return table


@pytest.mark.parametrize("make", [looped_list, looped_dict])
@pytest.mark.parametrize("factory", ["_sanitize_call_shim", "_sanitize_capture_shim"])
def test_a_container_that_contains_itself_fails_the_run(make, factory):
    result = make()
    with pytest.raises(ValueError, match="contains itself"):
        getattr(rd, factory)()(lambda: result, (), {})


def test_a_container_met_twice_is_no_loop():
    shared = [1, 2]
    back = rd._sanitize_call_shim()(lambda: ([shared, shared], {"x": shared}), (), {})
    assert back == ([[1, 2], [1, 2]], {"x": [1, 2]})


def test_a_looped_result_fails_the_pinned_remote_run(monitors, monkeypatch):
    monkeypatch.setenv("OSTREL_REDADARA_GPU", "T4")
    client = FakeClient()
    monitor = monitors(lumbra_factory=lambda: client)
    with pytest.raises(ValueError):
        monitor._cloud_execute(looped_list, (), {}, True)


def test_threads_offload_at_once_through_one_real_client(monitors, fixture_module):
    from concurrent.futures import ThreadPoolExecutor

    from ostrel.client import Lumbra

    user = fixture_module("def grow(items, n):\n    items.extend(range(n))\n    return len(items)\n")
    monitor = monitors(lumbra_factory=Lumbra)

    def work(i):
        items = [i]
        return monitor._cloud_execute(user.grow, (items, i), {}), items

    try:
        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(work, range(24)))
    finally:
        monitor._lumbra.close()
    assert results == [(1 + i, [i, *range(i)]) for i in range(24)]
    assert monitor._by_value_refs == {} and user.__name__ not in registry()
    assert len(monitor._lumbra.run_options) == 24
