"""The offload banner is the monitor's, not the program's: whatever the
program's standard output is (a strict non-UTF-8 encoding, the C locale, a
stream that is missing, closed or whose write raises), an ASCII-only program
under the policy "always" runs its offloaded call and ends as it would
without the line; a text sink that declares no encoding (the program's own
capture, doctest's) gets the banner as it is."""

import os
import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

# What the program shows goes straight to descriptor 2, past whatever it
# made of sys.stdout.
PROGRAM = """
import os, sys
import numpy as np
from ostrel.redadara import redadara; redadara(policy="always")
HOME = os.getpid()
SETUP

def simulate(n):
    return os.getpid() != HOME, float(np.arange(n).sum())

os.write(2, repr(simulate(1000)).encode() + b"\\n")
"""

BANNER = "\n  \u2191 Redadara \u2192 Cloud: simulate()\n\n"
REPLACED = "\n  ? Redadara ? Cloud: simulate()\n\n"

RAISING = """
class Refusing:
    encoding = "utf-8"
    def write(self, text):
        raise OSError("refused")
    def flush(self):
        pass
sys.stdout = Refusing()
"""

CASES = {
    # a strict encoding without the arrows, chosen by the environment
    "latin-1": ({"PYTHONIOENCODING": "latin-1"}, "", REPLACED),
    "ascii": ({"PYTHONIOENCODING": "ascii:strict"}, "", REPLACED),
    # the C locale without UTF-8 coercion
    "C locale": ({"LC_ALL": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}, "", REPLACED),
    # UTF-8 shows the banner as it is
    "utf-8": ({"PYTHONIOENCODING": "utf-8"}, "", BANNER),
    # streams the program changed
    "stdout None": ({}, "sys.stdout = None", ""),
    "stdout closed": ({}, "sys.stdout.close()", ""),
    "write raises": ({}, RAISING, ""),
    "no encoding": ({}, "import io; sys.stdout = io.StringIO(); REAL = sys.__stdout__", ""),
}


@pytest.mark.parametrize("label", CASES)
def test_the_banner_never_fails_the_call(tmp_path, label):
    env, setup, out = CASES[label]
    (tmp_path / "prog.py").write_text(textwrap.dedent(PROGRAM).replace("SETUP", setup))
    done = subprocess.run([sys.executable, "prog.py"], cwd=tmp_path, capture_output=True,
                          timeout=120, env=clean_env(**env))
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    # The call went out, and came back.
    assert done.stderr.decode().splitlines()[-1] == "(True, 499500.0)"
    assert done.stdout.decode("utf-8") == out


# The program's own capture of its output: the banner is in it as it is.
CAPTURING = """
import contextlib, doctest, io, os, sys
import numpy as np
from ostrel.redadara import redadara; redadara(policy="always")
HOME = os.getpid()

def simulate(n):
    '''
    >>> simulate(1000)
    <BLANKLINE>
      \u2191 Redadara \u2192 Cloud: simulate()
    <BLANKLINE>
    (True, 499500.0)
    '''
    return os.getpid() != HOME, float(np.arange(n).sum())

class Collected:
    # a text sink that declares no encoding at all
    def __init__(self):
        self.parts = []
    def write(self, text):
        self.parts.append(text)
    def flush(self):
        pass
    def getvalue(self):
        return "".join(self.parts)

with contextlib.redirect_stdout(CAPTURE) as out:
    result = simulate(1000)
os.write(2, repr((result, out.getvalue())).encode("unicode_escape") + b"\\n")
failed, _ = doctest.testmod()
os.write(2, repr(failed).encode() + b"\\n")
"""


@pytest.mark.parametrize("capture", [
    "io.StringIO()",  # contextlib.redirect_stdout's usual target
    "type('Spoof', (io.StringIO,), {})()",  # doctest's kind of sink
    "Collected()",
])
def test_a_captured_output_holds_the_banner_as_it_is(tmp_path, capture):
    (tmp_path / "prog.py").write_text(textwrap.dedent(CAPTURING).replace("CAPTURE", capture))
    done = subprocess.run([sys.executable, "prog.py"], cwd=tmp_path, capture_output=True,
                          timeout=120, env=clean_env(PYTHONIOENCODING="ascii:strict"))
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    *_, captured, failed = done.stderr.decode().splitlines()
    assert captured == repr(((True, 499500.0), BANNER)).encode("unicode_escape").decode()
    # The doctest that shows the banner passes, whatever stdout's encoding.
    assert failed == "0"
