"""What importing the module and calling redadara() load: importing loads
no standard module but what the module body needs, the standard modules
and names the module uses are bound at their first read, and a program
still makes the first import of the standard modules it uses itself."""

import subprocess
import sys
from pathlib import Path

from redadara_support import clean_env, run_python

HERE = Path(__file__).resolve().parent

# What importing the module loaded before; each of them, loaded by a
# library, takes the first import (and what it compiles, logs or patches
# then) from the program.
NOT_LOADED_BY_THE_IMPORT = [
    "ast", "inspect", "tokenize", "dis", "logging", "threading", "textwrap", "typing", "re",
    "traceback", "weakref", "contextlib", "string", "warnings", "collections", "functools",
]

# The module globals bound at their first read, and what each must be.
DEFERRED = {
    "ast": "ast", "inspect": "inspect", "logging": "logging", "textwrap": "textwrap",
    "threading": "threading", "warnings": "warnings",
    "Any": "typing.Any", "Callable": "typing.Callable", "Dict": "typing.Dict",
    "List": "typing.List", "Optional": "typing.Optional", "Set": "typing.Set",
    "Tuple": "typing.Tuple", "logger": "logging.getLogger('ostrel.redadara')",
}


def new_modules(statement):
    return set(run_python(f"""
        import json, sys
        before = set(sys.modules)
        {statement}
        print(json.dumps(sorted(set(sys.modules) - before)))
    """))


def test_import_loads_only_what_the_module_body_needs():
    records_need = new_modules("import atexit, enum, types")
    loaded = new_modules("import ostrel.redadara")
    assert loaded == records_need | {"ostrel", "ostrel.redadara"}
    assert not loaded & set(NOT_LOADED_BY_THE_IMPORT)


def test_deferred_names_read_as_the_objects_they_name():
    got = run_python(f"""
        import importlib, json, logging, typing
        import ostrel.redadara as r
        listed = dir(r)
        from ostrel.redadara import inspect as by_import
        expected = {{name: eval(text, {{"typing": typing, "logging": logging}})
                    if "." in text else importlib.import_module(text)
                    for name, text in {DEFERRED!r}.items()}}
        try:
            r.no_such_name
        except AttributeError as e:
            missing = [str(e), e.name, e.obj is r]
        print(json.dumps({{
            "same": {{name: getattr(r, name) is value for name, value in expected.items()}},
            "listed": sorted(set(expected) - set(listed)),
            "bound": sorted(set(expected) - set(vars(r))),
            "by_import": by_import is expected["inspect"],
            "missing": missing, "hasattr": hasattr(r, "no_such_name"),
        }}))
    """)
    assert got == {
        "same": {name: True for name in DEFERRED}, "listed": [], "bound": [],
        "by_import": True,
        "missing": ["module 'ostrel.redadara' has no attribute 'no_such_name'",
                    "no_such_name", True],
        "hasattr": False,
    }


def test_names_set_before_their_first_read_are_kept_and_used():
    # A logger and a threading module of the program's, set before the
    # module ever read them: the monitor logs to the one and makes its locks
    # through the other.
    got = run_python("""
        import json, logging, threading, types
        import ostrel.redadara as r
        records, made = [], []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record.getMessage())
        mine = logging.Logger("mine")
        mine.addHandler(Keep())
        mine.setLevel(logging.INFO)
        r.logger = mine
        def counting(name):
            def make(*args):
                made.append(name)
                return getattr(threading, name)(*args)
            return make
        r.threading = types.SimpleNamespace(**{name: counting(name) for name in
                                               ("Lock", "RLock", "local", "Thread",
                                                "current_thread")})
        monitor = r.redadara(policy="off", _caller_frame=None)
        monitor.stop()
        print(json.dumps([records, r.logger is mine, sorted(set(made))]))
    """)
    assert got == [["Redadara monitor started  policy=off  fast=False", "Redadara monitor stopped."],
                   True, ["Lock", "RLock", "local"]]


def test_an_import_that_fails_fails_where_the_name_is_read():
    got = run_python("""
        import json, sys
        sys.modules["textwrap"] = None
        import ostrel.redadara as r
        try:
            r.textwrap
        except ImportError as e:
            failed = type(e).__name__
        print(json.dumps(failed))
    """)
    assert got == "ModuleNotFoundError"


def test_the_line_loads_neither_logging_nor_textwrap_nor_typing():
    # Nothing shows the start's info record while the program has loaded
    # no logging, so the line loads none for it.
    for policy in ("off", "auto"):
        loaded = new_modules(f"import ostrel.redadara as r; r.redadara(policy={policy!r}); "
                             "r._active_monitor.stop()")
        assert not loaded & {"logging", "textwrap", "typing", "string", "traceback"}, policy


def test_a_program_makes_its_own_first_imports_with_the_line():
    def run(**env):
        done = subprocess.run([sys.executable, str(HERE / "first_import_program.py")],
                              capture_output=True, text=True, timeout=120, env=clean_env(**env))
        assert done.returncode == 0, done.stderr
        return done.stdout

    plain = run()
    assert "loaded before: []" in plain and "textwrap 0" not in plain and "string 0" not in plain
    assert run(WITH_LINE="1") == plain
