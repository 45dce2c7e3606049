"""The remote run and the process around the call: what a call sets for the
whole interpreter (signal handlers, timers, hooks, limits, the umask, the
locale, exit handlers, the settings of the libraries loaded) is proven
unchanged or the run fails, and the worker's own is put back; the caller's
settings are the call's, exactly and for that call only."""

import decimal
import logging
import os
import pickle
import sys
import threading
import warnings

import numpy as np
import pytest

import fake_torch
from redadara_support import (LOAD_REMOTE_RUN, captured, load_remote_run, remote_capture,
                              remote_run, run_python, shipped)
from transparency_process_tables import PROBE

rr = remote_run()
EXIT_HANDLERS = "exit handlers (atexit)"  # a count that never goes down again
THREADING = "threading's excepthook, trace and profile functions and stack size"


def own_settings():
    """This process's settings as the table reads them, but the count of
    exit handlers registered."""
    rows = (rr._table or rr._made())[0]
    return [value for row, value in zip(rows, rr.settings_state()) if row[0] != EXIT_HANDLERS]


PATTERNS = [
    # the call's source, what the run reports changed ([]: nothing)
    pytest.param("import signal\ndef f():\n    signal.signal(signal.SIGUSR2, lambda *a: None)\n",
                 ["the handler of SIGUSR2"], id="a signal's handler"),
    pytest.param("import signal\ndef f():\n    signal.setitimer(signal.ITIMER_REAL, 500)\n",
                 ["interval timers"], id="an alarm"),
    pytest.param("import signal\ndef f():\n    signal.setitimer(signal.ITIMER_VIRTUAL, 900)\n",
                 ["interval timers"], id="a CPU-time timer"),
    pytest.param("import sys\ndef f():\n    sys.setrecursionlimit(sys.getrecursionlimit() + 7)\n",
                 ["the recursion limit"], id="the recursion limit"),
    pytest.param("import sys\ndef f():\n    sys.set_int_max_str_digits(0)\n",
                 ["the int max str digits"], id="long integers allowed"),
    pytest.param("import sys\ndef f():\n    sys.setswitchinterval(0.0123)\n",
                 ["the switch interval"], id="the switch interval"),
    pytest.param("import os\ndef f():\n    os.umask(0o077)\n", ["the umask"], id="the umask"),
    pytest.param("import gc\ndef f():\n    gc.disable()\n",
                 ["the garbage collector (enabled, thresholds, debug, callbacks)"],
                 id="the garbage collector disabled"),
    pytest.param("import gc\ndef f():\n    gc.set_threshold(12345)\n",
                 ["the garbage collector (enabled, thresholds, debug, callbacks)"],
                 id="its thresholds"),
    pytest.param("import gc\ndef f():\n    gc.callbacks.append(lambda *a: None)\n",
                 ["the garbage collector (enabled, thresholds, debug, callbacks)"],
                 id="a callback of its own"),
    pytest.param("import locale\ndef f():\n    locale.setlocale(locale.LC_NUMERIC, 'C.UTF-8')\n"
                 "    locale.setlocale(locale.LC_MONETARY, 'C.UTF-8')\n", ["the locale"],
                 id="the locale"),
    pytest.param("import atexit\ndef f():\n    atexit.register(print, 'bye')\n",
                 [EXIT_HANDLERS], id="an exit handler"),
    pytest.param("import sys\ndef f():\n    sys.excepthook = lambda *a: None\n",
                 ["sys hooks (excepthook, displayhook, unraisablehook, breakpointhook)"],
                 id="sys.excepthook"),
    pytest.param("import sys\ndef f():\n    sys.unraisablehook = lambda *a: None\n",
                 ["sys hooks (excepthook, displayhook, unraisablehook, breakpointhook)"],
                 id="sys.unraisablehook"),
    pytest.param("import sys\ndef f():\n    sys.displayhook = print\n",
                 ["sys hooks (excepthook, displayhook, unraisablehook, breakpointhook)"],
                 id="sys.displayhook"),
    pytest.param("import threading\ndef f():\n    threading.excepthook = print\n", [THREADING],
                 id="threading.excepthook"),
    pytest.param("import threading\ndef f():\n    threading.settrace(lambda *a: None)\n",
                 [THREADING], id="threading's trace function"),
    pytest.param("import sys\ndef f():\n    sys.setprofile(lambda *a: None)\n",
                 ["the profile function"], id="a profile function"),
    pytest.param("import sys\ndef f():\n    sys.settrace(lambda *a: None)\n",
                 ["the trace function"], id="a trace function"),
    pytest.param("import sys\ndef f():\n    sys.set_asyncgen_hooks(firstiter=print)\n",
                 ["asynchronous generator hooks"], id="asynchronous generator hooks"),
    pytest.param("import sys\ndef f():\n    sys.dont_write_bytecode = not sys.dont_write_bytecode\n",
                 ["sys.dont_write_bytecode"], id="bytecode writing"),
    pytest.param("import socket\ndef f():\n    socket.setdefaulttimeout(4.5)\n",
                 ["the default socket time-out"], id="the default socket time-out"),
    pytest.param("import faulthandler\ndef f():\n    (faulthandler.disable if faulthandler."
                 "is_enabled() else faulthandler.enable)()\n", ["faulthandler"],
                 id="faulthandler"),
    pytest.param("import sys\ndef f():\n    sys.argv.append('--more')\n", ["sys.argv"],
                 id="the command line"),
    pytest.param("import decimal\ndef f():\n    decimal.getcontext().prec = 11\n",
                 ["decimal context"], id="the decimal context"),
    # set and put back by the call: nothing changed
    pytest.param("import signal\ndef f():\n    old = signal.signal(signal.SIGUSR2, print)\n"
                 "    signal.signal(signal.SIGUSR2, old)\n", [], id="a handler put back"),
    pytest.param("import gc\ndef f():\n    gc.disable()\n    gc.enable()\n", [],
                 id="the collector enabled again"),
    pytest.param("import decimal\nimport numpy as np\ndef f():\n"
                 "    with decimal.localcontext(prec=3), np.errstate(all='raise'):\n"
                 "        return str(decimal.Decimal(1) / 3)\n", [], id="context managers"),
]


@pytest.mark.parametrize("source, changed", PATTERNS)
def test_a_process_wide_setting_changed_fails_the_run_and_is_put_back(source, changed):
    own = own_settings()
    reply = remote_capture(shipped(source), (), {})
    assert (reply[:2] == ("changed", changed)) if changed else reply[0] == "ok"
    assert own_settings() == own  # the worker's own again


def test_an_exit_handler_a_library_registers_as_it_is_imported_counts_for_nothing(tmp_path,
                                                                                 monkeypatch):
    (tmp_path / "cleans_up_at_exit.py").write_text("import atexit\natexit.register(print)\n")
    monkeypatch.syspath_prepend(tmp_path)
    reply = remote_capture(shipped("import importlib\ndef f():\n"
                                   "    importlib.import_module('cleans_up_at_exit')\n"), (), {})
    assert reply[0] == "ok"


@pytest.fixture
def torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", fake_torch.module())
    return sys.modules["torch"]


LIBRARIES = [
    # the library, the call's source, what the run reports changed
    ("pandas", "import pandas\ndef f():\n    pandas.set_option('display.precision', 2)\n",
     ["pandas option display.precision"]),
    ("pandas", "import pandas\ndef f():\n    with pandas.option_context('display.width', 9):\n"
     "        pass\n", []),
    ("matplotlib", "import matplotlib\ndef f():\n    matplotlib.rcParams['lines.linewidth'] = 7\n",
     ["matplotlib's rcParams['lines.linewidth']"]),
    ("sklearn", "import sklearn\ndef f():\n    sklearn.set_config(assume_finite=True)\n",
     ["scikit-learn's config assume_finite"]),
    ("sklearn", "import sklearn\ndef f():\n    with sklearn.config_context(assume_finite=True):\n"
     "        pass\n", []),
    ("torch", "import sys\ndef f():\n    sys.modules['torch'].set_num_threads(1)\n",
     ["torch's global settings (threads, default dtype, grad mode, deterministic algorithms)"]),
    ("torch", "import sys\ndef f():\n    sys.modules['torch'].use_deterministic_algorithms(True)\n",
     ["torch's global settings (threads, default dtype, grad mode, deterministic algorithms)"]),
]


@pytest.mark.parametrize("library, source, changed", LIBRARIES)
def test_a_loaded_librarys_settings_changed_fail_the_run_and_are_put_back(request, library,
                                                                         source, changed):
    if library == "torch":
        request.getfixturevalue("torch")
    else:
        pytest.importorskip(library)
    own = own_settings()
    reply = remote_capture(shipped(source), (), {})
    assert (reply[:2] == ("changed", changed)) if changed else reply[0] == "ok"
    assert own_settings() == own


def test_decimal_loaded_by_the_call_itself_is_compared_with_a_fresh_import():
    # In a fresh interpreter, where decimal is not loaded.
    script = f"""
        import json, sys, textwrap
        exec({LOAD_REMOTE_RUN!r})
        rr = load_remote_run("rr")
        def reply(source):
            namespace = {{"__name__": "shipped"}}
            exec(textwrap.dedent(source), namespace)
            status, said, *_ = rr.capture(namespace["f"], (), {{}}, None, False)
            return [status, said if status != "ok" else None]
        out = {{"loaded before": "decimal" in sys.modules}}
        out["set"] = reply("def f():\\n    import decimal\\n    decimal.getcontext().prec = 6\\n")
        out["read"] = reply("def f():\\n    import decimal\\n    return decimal.getcontext().prec\\n")
        print(json.dumps(out))
    """
    assert run_python(script) == {"loaded before": False, "set": ["changed", ["decimal context"]],
                                  "read": ["ok", None]}


# ---- the caller's settings: exactly the caller's, for its call only ----

def caller(first):
    """Settings as a caller sends them: two callers that differ in every one
    (a logger's level back to NOTSET in the second)."""
    environ = {k: v for k, v in os.environ.items() if k != "JOB_MODE"}
    if first:
        environ["JOB_MODE"] = "a"
    argv = ["--first"] if first else []
    return {
        "loaded": ["logging", "decimal", "numpy"],
        "environ": environ,
        "warnings": ([("error" if first else "ignore", None, UserWarning, None, 0)], "default"),
        "logging": (logging.WARNING, 0, {"job": logging.DEBUG} if first else {}),
        "numpy": ({**np.geterr(), "divide": "raise" if first else "ignore"}, None,
                  np.get_printoptions()),
        "decimal": decimal.Context(prec=5 if first else 28),
        "argv": (["prog.py", *argv], [sys.executable, "prog.py", *argv]),
    }


def probe_function():
    """The probe of the program that changes its settings between calls,
    shipped as the worker holds it."""
    namespace = {"__name__": "shipped_probe", "np": np, "os": os, "sys": sys,
                 "HOME": os.getpid()}
    exec(PROBE, namespace)
    return namespace["probe"]


SEES = {True: (True, "raised", "raised", 5, "a", ["--first"], False),
        False: (False, "passed", "quiet", 28, None, [], False)}


def own_state():
    return (logging.getLogger("job").level, np.geterr(), np.get_printoptions(),
            decimal.getcontext(), decimal.getcontext().prec, os.environ.get("JOB_MODE"),
            list(sys.argv), list(warnings.filters), warnings.defaultaction)


@pytest.mark.parametrize("on_thread", [False, True], ids=["the main thread", "another thread"])
def test_each_call_sees_only_its_callers_settings_and_the_worker_its_own_after(on_thread):
    # Pickled, as they travel: the worker loads them again at each change.
    sent = {first: pickle.dumps(caller(first)) for first in (True, False)}
    probe = probe_function()

    def alternate():
        # (the reply's status, whether the call saw its caller's settings,
        # whether the worker has its own again after it)
        seen, own = [], own_state()
        for first in (True, False, True, False):
            status, result, *_ = captured(remote_capture, probe, (np.ones(1),), {}, sent[first])
            seen.append((status, result == SEES[first], own_state() == own))
        return seen

    if on_thread:
        result = []
        worker = threading.Thread(target=lambda: result.append(alternate()))
        worker.start()
        worker.join()
        [seen] = result
    else:
        seen = alternate()
    assert seen == [("ok", True, True)] * 4


# ---- the libraries' settings and the limits: the caller's, for its call ----

SEEN_BY_THE_CALL = """
import sys
def f():
    import matplotlib, pandas, scipy.special, sklearn
    torch = sys.modules["torch"]
    return (pandas.get_option("display.precision"), matplotlib.rcParams["figure.dpi"],
            sklearn.get_config()["assume_finite"], scipy.special.geterr()["singular"],
            torch.get_num_threads(), torch.get_default_dtype(), torch.is_grad_enabled(),
            torch.are_deterministic_algorithms_enabled(), sys.getrecursionlimit(),
            sys.get_int_max_str_digits())
"""


def test_a_call_sees_the_callers_library_settings_and_limits_and_the_worker_its_own_after(torch):
    for library in ("pandas", "matplotlib", "sklearn", "scipy.special"):
        pytest.importorskip(library)
    settings = {"limits": (5000, 0), "libraries": {
        "pandas": {"display.precision": 2}, "matplotlib": {"figure.dpi": 50},
        "sklearn": {"assume_finite": True}, "scipy.special": {"singular": "raise"},
        "torch": {"threads": 1, "dtype": "float64", "grad": False, "deterministic": True}}}
    own, limits = own_settings(), (sys.getrecursionlimit(), sys.get_int_max_str_digits())
    status, result, *_ = captured(remote_capture, shipped(SEEN_BY_THE_CALL), (), {}, settings)
    assert (status, result) == ("ok", (2, 50, True, "raise", 1, "float64", False, True, 5000, 0))
    assert own_settings() == own
    assert (sys.getrecursionlimit(), sys.get_int_max_str_digits()) == limits


def test_a_call_sees_the_library_defaults_where_the_worker_set_its_own(torch):
    # The worker's own settings, set before its first call, where the
    # caller set nothing: the call sees the libraries' defaults, and the
    # worker its own again after it.
    pandas = pytest.importorskip("pandas")
    matplotlib = pytest.importorskip("matplotlib")
    sklearn = pytest.importorskip("sklearn")
    pytest.importorskip("scipy.special")
    worker = load_remote_run("remote_run_of_a_worker_with_settings_of_its_own")
    limits = (sys.getrecursionlimit(), sys.get_int_max_str_digits())
    with (pandas.option_context("display.precision", 3),
          matplotlib.rc_context({"figure.dpi": 42}),
          sklearn.config_context(assume_finite=True)):
        torch.set_default_dtype("float64")
        torch.set_grad_enabled(False)
        try:
            own = own_settings()
            status, result, *_ = captured(
                lambda *call: worker.capture(*call, False), shipped(SEEN_BY_THE_CALL), (), {},
                {"limits": limits, "libraries": {"torch": {"threads": 4}}})
            assert own_settings() == own
        finally:
            torch.set_default_dtype("float32")
            torch.set_grad_enabled(True)
    defaults = (pandas.get_option("display.precision"), matplotlib.rcParamsDefault["figure.dpi"],
                False, "float32", True)
    assert status == "ok"
    assert (result[0], result[1], result[2], result[5], result[6]) == defaults


SENT_AGAINST_THE_CALL = [
    # what the caller sent, the call's source, what the run reports
    ({"libraries": {"pandas": {"display.max_rows": 4}}},
     "import pandas\ndef f():\n    pandas.set_option('display.max_rows', 60)\n",
     ("changed", ["pandas option display.max_rows"])),
    ({"libraries": {"sklearn": {"assume_finite": True}}},
     "import sklearn\ndef f():\n    sklearn.set_config(assume_finite=False)\n",
     ("changed", ["scikit-learn's config assume_finite"])),
    ({"libraries": {"scipy.special": {"singular": "ignore"}}},
     "import scipy.special\ndef f():\n    scipy.special.seterr(singular='raise')\n",
     ("changed", ["scipy.special's error state (singular)"])),
    ({"limits": (3000, 4300)}, "import sys\ndef f():\n    sys.setrecursionlimit(1000)\n",
     ("changed", ["the recursion limit"])),
    # what the worker cannot take as the caller has it: the call stays here
    ({"libraries": {"pandas": {"display.no_such_option": 1}}}, "def f():\n    pass\n",
     ("changed", ["pandas's setting display.no_such_option, which the worker cannot set"])),
    ({"limits": (5, 4300)}, "def f():\n    pass\n",
     ("changed", ["the recursion limit, which the worker cannot set to 5"])),
]


@pytest.mark.parametrize("settings, source, reply", SENT_AGAINST_THE_CALL,
                         ids=["pandas set back to its default", "scikit-learn set back",
                              "scipy.special set by the call", "the recursion limit set back",
                              "an option unknown here", "a recursion limit too low here"])
def test_the_proof_compares_with_the_callers_settings(settings, source, reply):
    for library in settings.get("libraries", ()):
        pytest.importorskip(library)
    own = own_settings()
    assert remote_capture(shipped(source), (), {}, settings)[:2] == reply
    assert own_settings() == own


# ---- the interpreter's options: a call runs only under the caller's ------

FLAGS_OFF = dict.fromkeys(rr.interpreter_options()[0], 0)


def options(given=(), **flags):
    """Interpreter options as they travel: the compared flags off but
    `flags`, and the -X options `given`."""
    return {**FLAGS_OFF, **flags}, dict(given)


OPTIONS_AGAINST_THE_WORKER = [
    # the caller's options, the worker's, what the run reports ([]: it runs)
    pytest.param(options(optimize=1), options(),
                 ["the interpreter option -O (sys.flags.optimize 1), which the worker runs without"],
                 id="-O here"),
    pytest.param(options(optimize=1), options(optimize=2),
                 ["the interpreter option -O (sys.flags.optimize 1), where the worker runs with -OO"],
                 id="-OO there"),
    pytest.param(options(), options(bytes_warning=2),
                 ["the interpreter option -bb, which the worker runs with and the caller without "
                  "(sys.flags.bytes_warning 0)"], id="-bb there only"),
    pytest.param(options({"frozen_modules": "off", "own": True}, dev_mode=True, utf8_mode=1),
                 options({"own": "1"}, utf8_mode=1),
                 ["the interpreter option -X dev (sys.flags.dev_mode True), which the worker runs "
                  "without", "the interpreter option -X frozen_modules=off, which the worker runs "
                  "without", "the interpreter option -X own, where the worker runs with -X own=1"],
                 id="-X options, a program's own among them"),
    pytest.param(options(ignore_environment=1, warn_default_encoding=1),
                 options(ignore_environment=1, warn_default_encoding=1), [], id="alike"),
]


@pytest.mark.parametrize("caller, worker, refused", OPTIONS_AGAINST_THE_WORKER)
def test_a_call_runs_only_under_the_callers_interpreter_options(monkeypatch, caller, worker,
                                                               refused):
    monkeypatch.setattr(rr, "_own_options", worker)
    reply = remote_capture(shipped("def f():\n    return 7\n"), (), {}, {"options": caller})
    if refused:
        assert reply[:2] == ("changed", refused)
    else:
        assert reply[0] == "ok", reply

