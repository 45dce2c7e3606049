"""Shared helpers for the ostrel.redadara tests.

Functions whose heaviness or wrapping is tested must live in files of their
own outside the installed package: the monitor only touches user code, and
inspect.getsource caches by file name.
"""

import importlib.util
import itertools
import json
import os
import subprocess
import sys
import textwrap

import ostrel.redadara as rd

_names = itertools.count()


def load_module(directory, source, prefix="fixture_mod"):
    """Writes `source` to a uniquely named module file and imports it."""
    name = f"{prefix}_{os.getpid()}_{next(_names)}"
    path = directory / f"{name}.py"
    path.write_text(textwrap.dedent(source))
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


class Clock:
    """A settable clock for the monitor."""

    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


def clean_env(**extra):
    """This process's environment without the package's variables (the
    client stand-in's service program stays), plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("OSTREL_", "LUMBRA_")) and k != "CUDA_VISIBLE_DEVICES"
           or k == "OSTREL_STANDIN_SERVICE"}
    env.update(extra)
    return env


def run_python(script, *, env=None, cwd=None, flags=()):
    """Runs `script` in a fresh interpreter whose environment holds none of
    the package's variables but `env`, and returns the JSON value of its last
    output line."""
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=120,
                          env=clean_env(**(env or {})), cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])
