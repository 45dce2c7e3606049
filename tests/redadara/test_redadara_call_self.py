"""What an offloaded call shows of itself on the worker is the caller's: its
code is named by the program's files, a traceback it formats shows the
lines the caller sent (never those of another file of that name there), it
runs on a thread of the caller's thread's name, and the worker's own comes
back after it."""

import linecache
import threading

import pytest

from redadara_support import load_module, remote_run

SOURCE = """\
def fails():
    try:
        return 1 / 0
    except ZeroDivisionError:
        import traceback
        return traceback.format_exc(), __import__("threading").current_thread().name
"""


def shipped(filename):
    """`fails` as cloudpickle ships it by value: its code named
    "<dynamic-code>", its globals holding its module's file name."""
    namespace = {"__name__": "prog", "__file__": filename}
    exec(compile(SOURCE, "<dynamic-code>", "exec"), namespace)
    return namespace["fails"]


def run(func, own):
    reply = remote_run().capture(func, (), {}, None, False, None, own)
    assert reply[0] == "ok", reply
    import pickle
    return pickle.loads(reply[1], buffers=reply[2])[0]


def test_a_formatted_traceback_names_the_programs_file_and_lines(tmp_path):
    filename = str(tmp_path / "prog.py")
    (tmp_path / "prog.py").write_text("# another file of that name\n" * 5)
    text, thread = run(shipped(filename), ("sim_0", ((filename, SOURCE),)))
    # The lines sent, not those of the file of that name here.
    assert f'File "{filename}", line 3, in fails\n    return 1 / 0\n' in text
    assert "another file" not in text and thread == "sim_0"
    # The worker's own come back after the call.
    assert filename not in linecache.cache
    assert threading.current_thread().name == "MainThread"


@pytest.mark.parametrize("own", [("sim_0", ()), None])
def test_a_call_sent_without_the_programs_file_keeps_its_code_as_shipped(tmp_path, own):
    filename = str(tmp_path / "prog.py")
    (tmp_path / "prog.py").write_text("# another file of that name\n" * 5)
    text, thread = run(shipped(filename), own)
    assert 'File "<dynamic-code>", line 3, in fails\n' in text and "another" not in text
    assert thread == ("sim_0" if own else "MainThread")


PROGRAM = """\
import traceback

API_KEY = "sk-live-0123456789"  # the program's own, never the call's
LOSSES = {"l2": lambda a, b: (a - b) ** 2}


@staticmethod
def unused():
    return API_KEY


class Model:
    def fit(self):
        return traceback.format_exc()


def fails(x):
    try:
        return 1 / x
    except ZeroDivisionError:
        return traceback.format_exc()
"""


def test_the_program_file_goes_as_its_code_only(monitors, tmp_path):
    # What a traceback of shipped code shows: its functions', classes' and
    # lambdas' lines, each on its own line number; the file's other
    # statements stay here.
    module = load_module(tmp_path, PROGRAM)
    sent = []

    class Client:
        def __enter__(self):
            return None

        def run(self, shim, *args, **options):
            sent.append(args[-1])
            return shim(*args)

        def _detect_local_packages(self, func, src):
            return None

    monitor = monitors(lumbra_factory=Client)
    assert "ZeroDivisionError" in monitor._cloud_execute(module.fails, (0,), {})
    (filename, text), = sent[0][1]
    lines = text.splitlines()
    assert filename == module.__file__ and len(lines) == len(PROGRAM.splitlines())
    assert "API_KEY" not in lines[2] and "import traceback" not in lines[0]
    shown = [n for n, line in enumerate(lines, 1) if line]
    assert shown == [4, 7, 8, 9, 12, 13, 14, 17, 18, 19, 20, 21]
