"""What an offloaded call carries of the caller's settings: the
environment (credentials stay here), warning filters, logger levels,
numpy's state, the decimal context, the command line, the standard streams,
the limits and the libraries' settings, pickled anew only when they change."""

import collections
import decimal
import logging
import os
import pickle
import sys
import warnings

import numpy as np
import pytest

import fake_torch


def plain(x, timeout=1):
    return (x, timeout)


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
