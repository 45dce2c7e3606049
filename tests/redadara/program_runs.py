"""Small whole programs run in fresh interpreters, plain and with the
redadara() line, and what each run shows: exit status, standard output and
standard error."""

import concurrent.futures
import dataclasses
import importlib.util
import re
import subprocess
import sys
import textwrap
import typing

import pytest

from redadara_support import clean_env

# One line, so that the lines below it keep their numbers in tracebacks: the
# plain run has an empty line in its place.
LINE = 'from ostrel.redadara import redadara; redadara(policy="always", verbose=False)'
MARK = "# <the line>"

HEADER = "import os, sys\nimport numpy as np\nHOME = os.getpid()\n"

# Every run's file has this name in a folder of its own, so that what the
# two runs write next to it, and the paths their tracebacks show, compare.
SCRIPT = "prog.py"


@dataclasses.dataclass(frozen=True)
class Program:
    """One row of a table: `text` holds MARK on a line of its own after its
    definitions, where the line goes; `out`, `status` and `stderr` say what
    the plain run does (its standard output, its exit status, and whether
    it writes anything on standard error). A module of `needs` that is not
    installed skips the row; `argv` are its command-line arguments."""

    text: str
    out: str
    status: int = 0
    stderr: bool = False
    needs: tuple[str, ...] = ()
    argv: tuple[str, ...] = ()

    def source(self, with_line):
        body = textwrap.dedent(self.text)
        assert body.count(MARK) == 1, "a program marks one place for the line"
        return HEADER + body.replace(MARK, LINE if with_line else "")

    def missing(self):
        return [name for name in self.needs if importlib.util.find_spec(name) is None]


class Outcome(typing.NamedTuple):
    status: int | str
    stdout: str
    stderr: str


def _text(data):
    if isinstance(data, bytes):
        return data.decode(errors="replace")
    return data or ""


def run(folder, text, timeout=90, argv=()):
    """Runs `text` as SCRIPT in `folder`, its working directory, with the
    command-line arguments `argv`; paths into the folder read "." on
    standard error."""
    folder.mkdir(parents=True)
    (folder / SCRIPT).write_text(text)
    try:
        proc = subprocess.run([sys.executable, SCRIPT, *argv], cwd=folder, capture_output=True,
                              text=True, timeout=timeout, env=clean_env(MPLBACKEND="Agg"))
    except subprocess.TimeoutExpired as exc:
        return Outcome(f"timed out after {timeout} s", _text(exc.stdout), _text(exc.stderr))
    return Outcome(proc.returncode, proc.stdout, proc.stderr.replace(str(folder), "."))


# Modules whose first import in a machine's life writes on standard error
# (matplotlib builds its font cache): imported once before the runs.
FIRST_IMPORT = {"matplotlib": "import matplotlib.pyplot"}


def run_table(folder, table, workers=6):
    """Every program of `table` (label -> Program) with its needs met, plain
    and with the line, side by side: {(label, with_line): Outcome}."""
    needed = {name for case in table.values() if not case.missing() for name in case.needs}
    for name in sorted(needed & FIRST_IMPORT.keys()):
        subprocess.run([sys.executable, "-c", FIRST_IMPORT[name]], env=clean_env(),
                       capture_output=True, check=True)
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for number, (label, case) in enumerate(table.items()):
            if case.missing():
                continue
            for with_line in (False, True):
                where = folder / f"case_{number}" / ("line" if with_line else "plain")
                jobs[label, with_line] = pool.submit(run, where, case.source(with_line),
                                                     argv=case.argv)
        return {key: job.result() for key, job in jobs.items()}


def skip_if_missing(case):
    missing = case.missing()
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (the test extras install it)")


def check_plain(case, outcome):
    """The plain run does what its row says."""
    assert outcome.status == case.status, outcome.stderr
    assert outcome.stdout == case.out
    if not case.stderr:
        assert outcome.stderr == ""


# The library's notices of a call it ran here after all: warnings of the
# "ostrel.redadara" logger that logging's last-resort handler writes on
# standard error while the program configures no logging. They report the
# library's choice, not the program's output.
FALLBACK_NOTICE = re.compile(r"^(cloud offload of \S+\(\) failed|redadara write-back for \S+\(\) "
                             r"unsafe) \(.*?\) — running locally\n", re.M | re.S)


def check_same(plain, line):
    """The run with the line ends as the plain run did: the same exit status
    and output, the same standard error but for fallback notices."""
    assert line.status == plain.status, line.stderr
    assert line.stdout == plain.stdout
    assert FALLBACK_NOTICE.sub("", line.stderr) == plain.stderr
