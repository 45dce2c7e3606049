"""Shared helpers for the ostrel.redadara tests.

Functions whose heaviness or wrapping is tested must live in files of their
own outside the installed package: the monitor only touches user code, and
inspect.getsource caches by file name.
"""

import functools
import importlib.util
import io
import itertools
import json
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import cloudpickle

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


def replaced_verdict(monkeypatch, monitor, verdict, where, answer):
    """Replaces the monitor's verdict method `verdict` ("_predict_heavy" or
    "_relaxed_heavy") on the instance or on its class by one that answers
    `answer`; gives the list of the functions it is asked about."""
    asked = []

    def stand_in(func):
        asked.append(func)
        return answer

    if where == "instance":
        monkeypatch.setattr(monitor, verdict, stand_in, raising=False)
    else:
        monkeypatch.setattr(type(monitor), verdict, lambda self, func: stand_in(func))
    return asked


class Key:
    """Keys of one hash: a set of them iterates in insertion order."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name

    def __repr__(self):
        return self.name


def keys(*names):
    """A set of Keys that iterates in the order given."""
    return {Key(name) for name in names}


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


# The text the capture shims carry to the worker: the sections of the remote
# run, joined in the order of their list as the build joins them.
REMOTE_RUN = Path(__file__).resolve().parents[1] / "src/ostrel/redadara/remote/run"
LOAD_REMOTE_RUN = f"""
import pathlib, types
def load_remote_run(name):
    folder = pathlib.Path({str(REMOTE_RUN)!r})
    text = "".join((folder / section).read_text()
                   for section in (folder / "sections.txt").read_text().split())
    module = types.ModuleType(name)
    exec(compile(text, "<remote run under test>", "exec"), module.__dict__)
    return module
"""
exec(LOAD_REMOTE_RUN)


@functools.cache
def remote_run():
    """The remote run loaded from its sections as a module of its own (not
    in sys.modules), as the worker loads its text."""
    return load_remote_run("remote_run_under_test")  # noqa: F821 (defined above)


def shipped(source):
    """`f` of `source` as the worker holds a function shipped by value: its
    module is nowhere in sys.modules."""
    namespace = {"__name__": f"shipped_{os.getpid()}_{next(_names)}"}
    exec(textwrap.dedent(source), namespace)
    return namespace["f"]


def remote_capture(func, args, kwargs, settings=None):
    """The remote run's capture, as the unsanitising capture shim calls it."""
    return remote_run().capture(func, args, kwargs, settings, False)


def unchanged_reply(result, args, kwargs):
    """The reply of a remote run that returned `result` and changed none of
    its arguments, as a stub client answers for the worker."""
    return ("ok", pickle.dumps((result, [None] * len(args), dict.fromkeys(kwargs), [])), [])


def captured(capture, func, args, kwargs, settings=None, *, copied=False):
    """Runs `capture(func, args, kwargs, settings)` (a capture shim) here:
    on the call's own objects, or on a cloudpickle copy of the call as a
    worker holds it when `copied`. An "ok" reply comes back loaded, as
    ("ok", result, positional entries, keyword entries, events), its
    references to the call's objects resolved to the caller's objects; any
    other reply as it is."""
    objects = remote_run().argument_refs(args, kwargs).objects  # named before the call
    if copied:
        func, args, kwargs = cloudpickle.loads(cloudpickle.dumps((func, args, kwargs)))
    reply = capture(func, args, kwargs, settings)
    if reply[0] != "ok":
        return reply
    _, payload, buffers = reply

    class Loader(pickle.Unpickler):
        def persistent_load(self, ref):
            # An atom of the state the call reaches travels with its value.
            if isinstance(ref, tuple) and ref[0] == "atom":
                return ref[2]
            return objects[ref]

    return ("ok", *Loader(io.BytesIO(payload), buffers=buffers).load())
