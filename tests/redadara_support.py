"""Shared helpers for the ostrel.redadara tests.

Functions whose heaviness or wrapping is tested must live in files of their
own outside the installed package: the monitor only touches user code, and
inspect.getsource caches by file name.
"""

import importlib.util
import itertools
import os
import sys
import textwrap

import pytest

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


@pytest.fixture
def monitors():
    """Builds monitors and stops every one of them afterwards."""
    made = []

    def make(**kwargs):
        kwargs.setdefault("policy", "always")
        monitor = rd._RedadaraMonitor(**kwargs)
        made.append(monitor)
        return monitor

    yield make
    for monitor in made:
        monitor.stop()


@pytest.fixture
def fixture_module(tmp_path):
    """Imports a module written from source, unique per call."""
    return lambda source: load_module(tmp_path, source)
