"""What holds for every extension module of the package."""

import subprocess
import sys
import textwrap

import pytest

MODULES = ["redadara", "stowage", "_pacing", "serve", "pool"]


@pytest.mark.parametrize("name", MODULES)
def test_a_second_initialisation_is_refused_and_the_first_module_keeps_working(name):
    # A second module object would share the first one's classes and read
    # its own globals through them: refused, the first stays intact.
    code = textwrap.dedent(f"""
        import importlib, sys
        first = importlib.import_module("ostrel.{name}")
        del sys.modules["ostrel.{name}"]
        try:
            importlib.import_module("ostrel.{name}")
        except ImportError as e:
            print(e)
        sys.modules["ostrel.{name}"] = first
        import ostrel.{name} as again
        assert again is first
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"ostrel.{name} cannot be initialised twice in one process; "
                           "keep the first import (do not remove it from sys.modules)\n")
