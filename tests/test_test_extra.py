"""A fresh clone's `make test` installs the package with its test extra and
skips no test for a library that extra could install: every library a test
is skipped without (`needs=` of a program table, `pytest.importorskip`) is
installed. torch and NVML are fakes the tests make themselves."""

import importlib.util
import re
from pathlib import Path

TESTS = Path(__file__).resolve().parent
# a program table's needs, and pytest.importorskip of a library named in quotes
SKIPPED_WITHOUT = re.compile(r'needs=\(([^)]*)\)|importorskip\("(\w+)"\)')


def libraries_tests_skip_without():
    found = set()
    for source in TESTS.rglob("*.py"):
        for needs, one in SKIPPED_WITHOUT.findall(source.read_text(encoding="utf-8")):
            found.update(re.findall(r'"(\w+)"', needs) or [one])
    return found


def test_every_library_a_test_may_skip_without_is_installed():
    libraries = libraries_tests_skip_without()
    assert {"sklearn", "pandas", "matplotlib"} <= libraries  # the scan finds what it is for
    assert {name for name in libraries if importlib.util.find_spec(name) is None} == set()
