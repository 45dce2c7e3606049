"""Cloud execution of one call: the capture shim and what it is sent (the
caller's settings, run options, pip packages, the GPU pin, by-value
registration), what its reply means for the caller (the result with the
arguments written back and the output replayed, or a failure), the reply's
classes and functions as the caller's own, and the run-form partition."""

import collections
import decimal
import io
import logging
import os
import pickle
import sys
import threading
import time
import warnings

import cloudpickle
import numpy as np
import pytest

import fake_torch
import ostrel.redadara as rd
from redadara_support import unchanged_reply

R = rd.Reason


class SerializationError(Exception):
    """The client module's own: an "unpicklable" reply raises it."""


class FakeClient:
    """Runs each call here, on copies made through cloudpickle as a worker
    holds them, and records what it was given."""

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
            return self.reply(fn, *args)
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


def test_the_callers_settings_go_with_the_call(cloud, monkeypatch):
    monkeypatch.setenv("OSTREL_TEST_SETTING", "on")
    # Credentials stay here: the environment travels to the service's worker.
    for variable in ("OSTREL_API_KEY", "AWS_SECRET_ACCESS_KEY", "GITHUB_TOKEN", "DB_PASSWORD"):
        monkeypatch.setenv(variable, "x")
    logger = logging.getLogger("user.settings")
    monkeypatch.setattr(logger, "level", logging.ERROR)
    with np.errstate(over="raise"), warnings.catch_warnings(), decimal.localcontext() as context:
        warnings.simplefilter("error", DeprecationWarning)
        context.prec = 7
        cloud._cloud_execute(plain, (1,), {})
        filters = list(warnings.filters)
    settings = pickle.loads(cloud.client.runs[0][1][3])
    # The environment as os.environ keeps it: its names and values encoded.
    sent = settings["environ"]
    assert sent[b"OSTREL_TEST_SETTING"] == b"on"
    assert {b"OSTREL_API_KEY", b"AWS_SECRET_ACCESS_KEY", b"GITHUB_TOKEN", b"DB_PASSWORD"}.isdisjoint(sent)
    assert all(os.environb[name] == value for name, value in sent.items())
    assert settings["warnings"] == (filters, warnings.defaultaction)
    assert settings["numpy"][0]["over"] == "raise" and settings["decimal"].prec == 7
    assert settings["logging"][2]["user.settings"] == logging.ERROR
    assert {"random", "logging", "decimal", "numpy"} <= set(settings["loaded"])
    assert list(settings["streams"]) == ["stdout", "stderr", "__stdout__", "__stderr__"]
    assert settings["argv"] == (sys.argv, sys.orig_argv)  # the program's command line


# variable, value -> whether it goes to the worker
ENVIRONMENT_SCREEN = [
    ("OSTREL_TEST_PLAIN", "on", True),
    # names that say they hold a credential, in any case
    ("OSTREL_API_KEY", "x", False),
    ("aws_secret_access_key", "x", False),
    ("GITHUB_TOKEN", "x", False),
    ("DB_PASS", "x", False),
    ("DB_PASSWORD", "x", False),
    ("SMTP_PASSWD", "x", False),
    ("SSH_PASSPHRASE", "x", False),
    ("GOOGLE_APPLICATION_CREDENTIALS", "/keys.json", False),
    ("PRIVATE_REGISTRY", "x", False),
    ("HTTP_AUTHORIZATION", "x", False),
    ("BROWSER_COOKIE", "x", False),
    ("app_session", "x", False),
    # PWD as a word of its own, not inside one; the shell's PWD is a directory
    ("MYSQL_PWD", "x", False),
    ("PWD_2", "x", False),
    ("PWD", "/home/user/project", True),
    ("OLDPWD", "/home/user", True),
    ("PWDUMP_HOME", "/opt", True),
    # a URL with a password, whatever the name
    ("DATABASE_URL", "postgres://u:secret@db/x", False),
    ("REDIS_URL", "redis://:secret@cache:6379/0", False),
    ("BROKERS", "amqp://h1,amqp://u:p@h2/vhost", False),
    ("UPSTREAM", "see https://u:p@mirror/simple for details", False),
    ("PROXY_URL", "http://user@proxy:3128", True),  # a user alone
    ("ANON_FTP", "ftp://anonymous:@ftp.example", True),  # an empty password
    ("DOCS_URL", "https://example.com/a?next=b@c", True),
    ("MAILTO", "user:name@example.com", True),  # no scheme://
]


@pytest.mark.parametrize("variable, value, sent", ENVIRONMENT_SCREEN)
def test_credentials_in_the_environment_stay_here(cloud, monkeypatch, variable, value, sent):
    monkeypatch.setenv(variable, value)
    cloud._cloud_execute(plain, (1,), {})
    environ = pickle.loads(cloud.client.runs[0][1][3])["environ"]
    assert (os.fsencode(variable) in environ) == sent
    if sent:
        assert environ[os.fsencode(variable)] == os.fsencode(value)


def test_the_settings_pickle_is_made_again_when_they_change(cloud, monkeypatch):
    def sent():
        cloud._cloud_execute(plain, (1,), {})
        return cloud.client.runs[-1][1][3]

    first = sent()
    assert sent() is first  # unchanged: the same pickle
    with decimal.localcontext():
        assert sent() is first
        decimal.getcontext().prec = 9  # in place
        assert pickle.loads(sent())["decimal"].prec == 9
    monkeypatch.setenv("OSTREL_TEST_SETTING", "later")
    assert pickle.loads(sent())["environ"][b"OSTREL_TEST_SETTING"] == b"later"
    monkeypatch.setattr(sys, "argv", [*sys.argv, "--again"])
    assert pickle.loads(sent())["argv"][0][-1] == "--again"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        assert pickle.loads(sent())["warnings"][0][0][:3] == ("ignore", None, UserWarning)
    # numpy's error state and print options, however they change, and back.
    numpy_before = pickle.loads(sent())["numpy"]
    with np.errstate(over="raise"):
        assert pickle.loads(sent())["numpy"][0]["over"] == "raise"
    with np.printoptions(precision=3):
        assert pickle.loads(sent())["numpy"][2]["precision"] == 3
    old_settings = np.seterr(divide="raise")
    try:
        assert pickle.loads(sent())["numpy"][0]["divide"] == "raise"
    finally:
        np.seterr(**old_settings)
    assert pickle.loads(sent())["numpy"] == numpy_before
    # Settings that hold a callable are pickled each time.
    with np.errstate(call=print, over="call"):
        assert sent() is not sent()
    with np.printoptions(formatter={"float": repr}):
        assert sent() is not sent()


def test_the_libraries_settings_travel_as_what_differs_from_their_defaults(cloud, monkeypatch):
    pandas = pytest.importorskip("pandas")
    matplotlib = pytest.importorskip("matplotlib")
    sklearn = pytest.importorskip("sklearn")
    special = pytest.importorskip("scipy.special")
    monkeypatch.setitem(sys.modules, "torch", fake_torch.module())

    def sent():
        cloud._cloud_execute(plain, (1,), {})
        return cloud.client.runs[-1][1][3]

    first = sent()
    libraries = pickle.loads(first)["libraries"]
    # At their defaults only torch's threads and scipy.special's state,
    # which have no default known here, travel.
    assert libraries == {"torch": {"threads": 4}, "scipy.special": special.geterr()}
    assert sent() is first  # unchanged: the same pickle
    with (pandas.option_context("display.precision", 2),
          matplotlib.rc_context({"figure.dpi": 50, "font.sans-serif": ["Lato"]}),
          sklearn.config_context(transform_output="pandas"),
          special.errstate(singular="raise")):
        sys.modules["torch"].set_default_dtype("float64")
        changed = sent()
        assert sent() is changed
        libraries = pickle.loads(changed)["libraries"]
        assert libraries["pandas"] == {"display.precision": 2}
        assert libraries["matplotlib"] == {"figure.dpi": 50, "font.sans-serif": ["Lato"]}
        assert libraries["sklearn"] == {"transform_output": "pandas"}
        assert libraries["torch"] == {"threads": 4, "dtype": "float64"}
        assert libraries["scipy.special"]["singular"] == "raise"
        # A list changed in place, and a value that is no plain value.
        matplotlib.rcParams["font.sans-serif"].append("Arial")
        assert pickle.loads(sent())["libraries"]["matplotlib"]["font.sans-serif"] == ["Lato", "Arial"]
        matplotlib.rcParams["axes.prop_cycle"] = matplotlib.cycler(color=["k"])
        with_cycler = sent()
        assert pickle.loads(with_cycler)["libraries"]["matplotlib"]["axes.prop_cycle"] == \
            matplotlib.cycler(color=["k"])
        assert sent() == with_cycler
        sys.modules["torch"].set_default_dtype("float32")
    assert pickle.loads(sent())["libraries"] == pickle.loads(first)["libraries"]


class Formats(dict):
    pass


@pytest.mark.parametrize("kind", [dict, collections.OrderedDict, Formats])
def test_a_pandas_option_whose_value_is_a_dict_travels_whole(cloud, kind):
    pandas = pytest.importorskip("pandas")

    def sent():
        cloud._cloud_execute(plain, (1,), {})
        part = pickle.loads(cloud.client.runs[-1][1][3]).get("libraries", {}).get("pandas")
        if part is not None:  # as the caller has it, of its kind
            assert type(part["styler.format.formatter"]) is kind
        return part

    formatter = kind(A="{:.2f}")
    with pandas.option_context("styler.format.formatter", formatter):
        assert sent() == {"styler.format.formatter": {"A": "{:.2f}"}}
        formatter["B"] = "{:.1f}"  # changed in place: seen, and sent as it is now
        assert sent() == {"styler.format.formatter": {"A": "{:.2f}", "B": "{:.1f}"}}
        del formatter["A"]
        assert sent() == {"styler.format.formatter": {"B": "{:.1f}"}}
    assert sent() is None


def test_a_library_without_its_getters_carries_nothing(cloud, monkeypatch):
    # A stand-in module under the library's name: the call goes as without it.
    monkeypatch.setitem(sys.modules, "torch", type(sys)("torch"))
    assert cloud._cloud_execute(plain, (1,), {}) == (1, 1)
    assert "torch" not in pickle.loads(cloud.client.runs[-1][1][3]).get("libraries", {})


def test_the_limits_travel_with_the_settings(cloud, monkeypatch):
    monkeypatch.setattr(sys, "getrecursionlimit", lambda: 12345)
    monkeypatch.setattr(sys, "get_int_max_str_digits", lambda: 0)
    cloud._cloud_execute(plain, (1,), {})
    assert pickle.loads(cloud.client.runs[-1][1][3])["limits"] == (12345, 0)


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


def test_mutated_arguments_are_written_back(cloud):
    items, table = [1], {"a": 1}

    def mutate(xs, t=None):
        xs.append(2)
        t["b"] = 2
        return "done"

    assert cloud._cloud_execute(mutate, (items,), {"t": table}) == "done"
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
        # Members of list and dict arguments, and of a set argument the call
        # filled.
        (fills, (np.ones(1), np.zeros(1), [], {}, set(), ("k", 1)),
         lambda result, args: result[0] is args[0] and result[1] is args[2]
         and args[2][0] is args[0] and args[3]["b"] is args[1]
         and [key is args[5] for key in args[4]] == [True]),
        # Wherever they are in the result.
        (lambda a, b: [b, {"a": [a]}], (np.ones(1), np.zeros(1)),
         lambda result, args: result[0] is args[1] and result[1]["a"][0] is args[0]),
        (lambda a: {"a": a}, (np.ones(1),), lambda result, args: result["a"] is args[0]),
    ],
)
def test_arguments_come_back_as_the_callers_own(cloud, func, args, check):
    result = cloud._cloud_execute(func, args, {})
    assert check(result, args)


def test_an_argument_holding_one_float_twice_comes_back(cloud):
    # Pickling gives the worker two floats where the caller holds one twice.
    items = [0.5] * 2
    cloud._cloud_execute(lambda xs: xs.append(1.0), (items,), {})
    assert items == [0.5, 0.5, 1.0]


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


def test_a_capture_factory_put_in_place_is_called(cloud, monkeypatch):
    made = []
    own = rd._capture_shim
    monkeypatch.setattr(rd, "_capture_shim", lambda: made.append(own()) or made[-1])
    cloud._cloud_execute(lambda xs: xs.append(2), ([1],), {})
    assert cloud.client.runs[0][0] is made[0]


def naming(ref):
    """An "ok" reply whose result names `ref` as one of the call's objects."""
    out = io.BytesIO()

    class Naming(pickle.Pickler):
        def persistent_id(self, obj):
            return ref if obj == "marker" else None

    Naming(out).dump(("marker", [None], {}, []))
    return ("ok", out.getvalue(), [])


@pytest.mark.parametrize(
    "reply, error",
    [
        (("r", ()), ValueError),
        (("ok", pickle.dumps((1, [None], {}, [])), [], 4), ValueError),
        (7, ValueError),
        (("ok", b"not a pickle", []), pickle.UnpicklingError),
        (naming("(7,)"), pickle.UnpicklingError),  # none of the call's objects
    ],
)
def test_a_malformed_reply_fails_without_writing(cloud, reply, error):
    cloud.client.reply = lambda *a: reply
    items = [1]
    with pytest.raises(error):
        cloud._cloud_execute(lambda xs: xs.append(2), (items,), {})
    assert items == [1] and [step for step, _ in cloud.registered] == ["in", "out"]


@pytest.mark.parametrize(
    "reply, error, args",
    [
        # The function raised: the local run raises it again.
        (("raised", "KeyError: 'k'"), RuntimeError, ("KeyError: 'k'",)),
        # It changed what cannot come back: it stays local.
        (("changed", ["count", "file written: /tmp/x"]), rd._EffectsError,
         (R.SIDE_EFFECT, "count, file written: /tmp/x")),
        # What cannot be sent back fails as the client's own serialisation.
        (("unpicklable", "the result of type lock cannot be serialised: no"), SerializationError,
         ("the result of type lock cannot be serialised: no",)),
    ],
)
def test_a_reply_without_a_result_fails_the_run(cloud, reply, error, args):
    cloud.client.reply = lambda *a: reply
    items = [1]
    with pytest.raises(error) as caught:
        cloud._cloud_execute(lambda xs: xs.append(2), (items,), {})
    assert type(caught.value) is error and caught.value.args == args and items == [1]


USER_LOG = logging.getLogger("user.cloud")


def talks(items):
    print("out")
    USER_LOG.warning("n=%d", 3)
    warnings.warn("careful", UserWarning)
    items.append(1)
    return "done"


def test_the_runs_output_is_replayed_once_written_back(cloud, capsys, caplog, monkeypatch):
    caplog.set_level(logging.WARNING, "user.cloud")
    items = [0]
    with pytest.warns(UserWarning, match="careful"):
        assert cloud._cloud_execute(talks, (items,), {}) == "done"
    assert items == [0, 1] and capsys.readouterr().out == "out\n"
    assert [(r.name, r.msg, r.args) for r in caplog.records] == [("user.cloud", "n=%d", (3,))]
    # A write-back that fails replays nothing.
    caplog.clear()
    monkeypatch.setattr(rd, "_sync_list", lambda local, remote: 1 / 0)
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        with pytest.raises(ZeroDivisionError):
            cloud._cloud_execute(talks, (items,), {})
    assert shown == [] and capsys.readouterr().out == "" and caplog.records == []
    assert items == [0, 1]


def writes_to_both(items):
    items.append(sys.__stdout__ is sys.stdout)
    print("current")
    sys.__stdout__.write("original\n")
    sys.stdout.buffer.write(b"bytes\n")


@pytest.mark.parametrize("same", [True, False])
def test_the_original_stream_is_the_programs(cloud, capsys, monkeypatch, same):
    # One stream in the call where the program has one, written in order.
    original = sys.stdout if same else io.TextIOWrapper(io.BytesIO(), write_through=True)
    monkeypatch.setattr(sys, "__stdout__", original)
    items = []
    cloud._cloud_execute(writes_to_both, (items,), {})
    assert items == [same]
    if same:
        assert capsys.readouterr().out == "current\noriginal\nbytes\n"
    else:
        assert capsys.readouterr().out == "current\nbytes\n"
        assert original.buffer.getvalue() == b"original\n"


def logs_with_its_stack(items):
    USER_LOG.warning("inside", stack_info=True)
    items.append(1)


def test_a_replayed_record_has_the_programs_time_and_stack(cloud, caplog):
    caplog.set_level(logging.WARNING, "user.cloud")

    def call_site():
        return cloud._cloud_execute(logs_with_its_stack, ([0],), {})

    USER_LOG.warning("before")
    start = time.time()
    call_site()
    end = time.time()
    USER_LOG.warning("after")
    before, inside, after = caplog.records
    # Made at a moment of the call here, its time from the program's
    # logging start as logging counts it.
    assert start <= inside.created <= end
    assert before.relativeCreated <= inside.relativeCreated <= after.relativeCreated
    assert inside.relativeCreated == pytest.approx(
        (inside.created * 1e9 - logging._startTime) / 1e6, abs=0.01)
    assert 0 <= inside.msecs < 1000 and int(inside.msecs) == int(inside.created * 1000) % 1000
    # This thread's frames down to the call, then the function's own.
    header, *frames = inside.stack_info.splitlines()
    assert header == "Stack (most recent call last):"
    assert frames[-4:] == [
        f'  File "{__file__}", line {call_site.__code__.co_firstlineno + 1}, in call_site',
        "    return cloud._cloud_execute(logs_with_its_stack, ([0],), {})",
        f'  File "{__file__}", line {logs_with_its_stack.__code__.co_firstlineno + 1}, '
        "in logs_with_its_stack",
        '    USER_LOG.warning("inside", stack_info=True)']
    assert not any("remote run" in line or "capture" in line for line in frames)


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


# Registries in a library the program imports; its classes join them.
LIBRARY_SOURCE = """
registry = []


class Meta(type):
    def __init__(cls, name, bases, namespace):
        super().__init__(name, bases, namespace)
        registry.append(name)


class Base:
    subclasses = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Base.subclasses.append(cls.__name__)
"""

USER_SOURCE = """
from {library} import Base, Meta


class Plugin(metaclass=Meta):
    level = 1


class Child(Base):
    pass


def helper():
    return 1


def make():
    return Plugin, Child, Plugin(), Child(), helper
"""


def test_classes_and_functions_come_back_as_the_callers_own(cloud, fixture_module):
    library = fixture_module(LIBRARY_SOURCE)
    # A user module: its classes and functions travel by value.
    user = fixture_module(USER_SOURCE.format(library=library.__name__))
    replies = []

    def here(shim, *call):
        # The worker's objects are the caller's: only the reply is loaded. As
        # on a worker, the user module cannot be imported while it runs.
        sys.modules[user.__name__] = None
        try:
            replies.append(shim(*call))
        finally:
            sys.modules[user.__name__] = user
        return replies[-1]

    cloud.client.reply = here
    pickle.dumps((user.Plugin(), user.Child()))  # caches __slotnames__, as the worker's pickling
    namespaces = {cls: dict(vars(cls)) for cls in (user.Plugin, user.Child)}
    plugin, child, a_plugin, a_child, helper = cloud._cloud_execute(user.make, (), {})
    assert plugin is user.Plugin and child is user.Child and helper is user.helper
    assert type(a_plugin) is user.Plugin and type(a_child) is user.Child
    # No class was built again (no metaclass or __init_subclass__ ran) and
    # none had an attribute written.
    assert library.registry == ["Plugin"] and library.Base.subclasses == ["Child"]
    for cls, namespace in namespaces.items():
        assert list(vars(cls)) == list(namespace)
        assert all(vars(cls)[name] is value for name, value in namespace.items())
    # Loaded as cloudpickle loads it, the same reply grows both registries.
    cloudpickle.loads(replies[0][1])
    assert library.registry == ["Plugin"] * 2 and library.Base.subclasses == ["Child"] * 2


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


class Refusing:
    """A standard output that takes no text."""

    encoding, errors = "utf-8", "strict"

    def write(self, text):
        raise ValueError("no output here")

    def flush(self):
        pass


def appends_and_prints(items):
    items.append(len(items))
    print("appended")


def test_an_error_of_the_replay_after_the_write_back_is_the_programs(cloud, monkeypatch):
    # As where a local run's print fails: raised once, the list changed once.
    items = [0]
    wrapped = rd._RedadaraCallable(appends_and_prints, cloud)
    cloud._running, cloud.verbose = True, False  # no banner on that output
    monkeypatch.setattr(cloud, "_should_offload", lambda *a, **k: rd._OFFLOAD)
    monkeypatch.setattr(sys, "stdout", Refusing())
    with pytest.raises(ValueError, match="no output here"):
        wrapped(items)
    assert items == [0, 1] and len(cloud.client.runs) == 1
