"""Import-time settings of ostrel.stowage, each read in a fresh interpreter."""

import json
import os
import subprocess
import sys

import pytest

SETTINGS = ("_DATA_MULTIPART_THRESHOLD", "_DATA_MULTIPART_PART_SIZE",
            "_DATA_UPLOAD_CONCURRENCY", "_DATA_UPLOAD_MAX_RETRIES")
VARIABLES = ("LUMBRA_DATA_MULTIPART_THRESHOLD_BYTES", "LUMBRA_DATA_MULTIPART_PART_SIZE_BYTES",
             "LUMBRA_DATA_UPLOAD_CONCURRENCY", "LUMBRA_DATA_UPLOAD_MAX_RETRIES")
PROBE = ("import json, sys, ostrel.stowage as s; "
         "print(json.dumps([getattr(s, n) for n in sys.argv[1:]] + "
         "[s._DEFAULT_SIZE_THRESHOLD, s._DATA_MULTIPART_MAX_PARTS]))")


def import_with(env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("LUMBRA_DATA_")}
    return subprocess.run([sys.executable, "-c", PROBE, *SETTINGS], env={**clean, **env},
                          capture_output=True, text=True, timeout=60)


def test_defaults_without_variables():
    done = import_with({})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [134217728, 67108864, 4, 5, 52428800, 10000]


@pytest.mark.parametrize(("raw", "expected"), [
    ("7", 7),
    (" 1_048_576 ", 1048576),  # whitespace and digit-group underscores, as int() reads them
    ("+12", 12),
    ("-3", -3),                # no range limits at import
    ("0", 0),
    ("123456789012345678901234567890", 123456789012345678901234567890),  # exact
])
@pytest.mark.parametrize("index", range(4))
def test_each_variable_read_as_int(index, raw, expected):
    done = import_with({VARIABLES[index]: raw})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)[index] == expected


@pytest.mark.parametrize("raw", ["", "64MiB", "1e6", "2.0", "0x10", "1__0"])
def test_malformed_value_fails_the_import(raw):
    done = import_with({"LUMBRA_DATA_UPLOAD_CONCURRENCY": raw})
    assert done.returncode != 0
    assert f"ValueError: invalid literal for int() with base 10: {raw!r}" in done.stderr


def test_first_malformed_variable_stops_the_import():
    done = import_with({"LUMBRA_DATA_MULTIPART_THRESHOLD_BYTES": "x",
                        "LUMBRA_DATA_UPLOAD_CONCURRENCY": "y"})
    assert "'x'" in done.stderr and "'y'" not in done.stderr


def test_import_starts_nothing_and_loads_no_network_library():
    code = ("import sys, threading, atexit, logging; n = atexit._ncallbacks(); "
            "import ostrel.stowage as s; "
            "assert 'httpx' not in sys.modules and 'cloudpickle' not in sys.modules; "
            "assert threading.active_count() == 1; "
            "assert s.logger.name == 'ostrel.stowage'; "
            "assert atexit._ncallbacks() == n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
