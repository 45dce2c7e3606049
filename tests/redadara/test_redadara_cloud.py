"""Cloud execution of one call: the capture shim and the run-form
partition, what goes with the call besides the caller's settings (run
options, pip packages, the GPU pin's sanitising capture, by-value
registration), what the round trip must not disturb, the sanitising shims'
containers, and threads offloading through one client."""

import sys
import threading

import cloudpickle
import pytest

import ostrel.redadara as rd
from fake_client import FakeClient, SerializationError
from redadara_support import unchanged_reply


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


@pytest.mark.parametrize(
    "func, args, kwargs, expected, named",
    [
        # a run option's name reaches the function; the packages are named
        # only where the keyword cannot go by position
        (plain, (1,), {"timeout": 3}, (1, 3), False),
        (keyword_only, (1,), {"timeout": 3}, (1, 3), True),
        (open_keywords, (1,), {"gpu": "T4"}, (1, {"gpu": "T4"}), True),
        (defaulted, (1,), {}, 6, False),
        (lambda items: items.append(1), ([],), {}, None, True),  # written back
    ],
)
def test_every_call_goes_as_given_through_the_capture_shim(cloud, func, args, kwargs, expected,
                                                           named):
    cloud.client.packages = ["numpy==2.0"]
    assert cloud._cloud_execute(func, args, kwargs) == expected
    [(shim, (sent_func, sent_args, sent_kwargs, settings, arrays, own), run_kwargs,
      options)] = cloud.client.runs
    assert shim.__qualname__ == "_capture_shim.<locals>.capture" and run_kwargs == {}
    assert sent_func is func and sent_args is args and sent_kwargs is kwargs and arrays is None
    # What the call shows of itself: this thread's name, and no file (its
    # text goes only where the file reads its own source, which this one
    # does not).
    assert own == ("MainThread", ())
    assert type(settings) is bytes  # pickled
    assert options == ({"pip_packages": ["numpy==2.0"]} if named else {})
    assert [step for step, _ in cloud.registered] == ["in", "out"]


@pytest.mark.parametrize("packages", [None, [], (), ValueError("detector broke")])
def test_no_packages_means_no_pip_option(cloud, packages):
    cloud.client.packages = packages
    cloud._cloud_execute(keyword_only, (1,), {"timeout": 3})
    assert cloud.client.runs[0][3] == {}


def test_pinned_calls_use_the_sanitising_capture(cloud, monkeypatch):
    monkeypatch.setenv("OSTREL_REDADARA_GPU", "H100")
    monkeypatch.setenv("OSTREL_REDADARA_GPU_COUNT", "2")
    items = [1]
    assert cloud._cloud_execute(lambda xs: xs.append(2) or "done", (items,), {},
                                gpu_pressure=True) == "done"
    [(capture, _, _, options)] = cloud.client.runs
    assert capture.__qualname__ == "_sanitize_capture_shim.<locals>.capture"
    assert options == {"gpu": "H100", "gpu_count": 2} and items == [1, 2]


def test_a_capture_factory_put_in_place_is_called(cloud, monkeypatch):
    made = []
    own = rd._capture_shim
    monkeypatch.setattr(rd, "_capture_shim", lambda: made.append(own()) or made[-1])
    cloud._cloud_execute(lambda xs: xs.append(2), ([1],), {})
    assert cloud.client.runs[0][0] is made[0]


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

    def answer(shim, func, args, kwargs, settings, *rest):
        seen.append(sys.gettrace())
        return unchanged_reply("done", args, kwargs)

    cloud.client.reply = answer
    sys.settrace(hook)
    try:
        assert cloud._cloud_execute(plain, (1,), {}) == "done"
        assert sys.gettrace() is hook
        cloud.client.reply = lambda *a: seen.append(sys.gettrace()) or 1 / 0
        with pytest.raises(ZeroDivisionError):
            cloud._cloud_execute(plain, (1,), {})
        assert sys.gettrace() is hook
        cloud._hook_installed = False  # removed meanwhile: not put back
        cloud.client.reply = lambda shim, func, args, kwargs, settings, *rest: unchanged_reply(
            "done", args, kwargs)
        cloud._cloud_execute(plain, (1,), {})
        assert sys.gettrace() is previous
    finally:
        sys.settrace(previous)
    assert seen == [previous, previous]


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
def test_a_container_that_contains_itself_fails_the_sanitising_shims(make):
    result = make()
    with pytest.raises(ValueError, match="contains itself"):
        rd._sanitize_call_shim()(lambda: result, (), {})
    status, text = rd._sanitize_capture_shim()(lambda: result, (), {})
    assert status == "unpicklable"
    assert text.endswith("cannot convert a container that contains itself")


def test_a_container_met_twice_is_no_loop():
    shared = [1, 2]
    back = rd._sanitize_call_shim()(lambda: ([shared, shared], {"x": shared}), (), {})
    assert back == ([[1, 2], [1, 2]], {"x": [1, 2]})


def test_a_looped_result_fails_the_pinned_remote_run(monitors, monkeypatch):
    monkeypatch.setenv("OSTREL_REDADARA_GPU", "T4")
    client = FakeClient()
    monitor = monitors(lumbra_factory=lambda: client)
    with pytest.raises(SerializationError, match="contains itself"):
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
