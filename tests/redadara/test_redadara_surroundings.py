"""Programs run as users run them, plain and with the redadara() line: from
a terminal whose keys and hang-ups signal the program's process group,
with closed standard descriptors (cron, daemons, `>&-`), under interpreter
options, with spawned pool processes and killed. Both runs end alike, the
calls of the run with the line leave the process, and nothing of the
worker's is left behind."""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from program_runs import MARK, SCRIPT, Outcome, Program, check_same
from redadara_support import clean_env

# The environment of every run: a program here may call more often than the
# hot-loop guard lets leave.
def environment(**extra):
    return clean_env(OSTREL_REDADARA_LOOP_MAX="100", **extra)


# The calls of every program here: heavy, and they say whether they ran
# away from the program's process.
HEAVY = """def heavy(x):
        return float(np.sum(x)), os.getpid() != HOME"""


def write_program(folder, program, with_line):
    folder.mkdir(parents=True)
    (folder / SCRIPT).write_text(program.source(with_line))
    return folder


def wait_for_no_worker_folder(temporary, seconds=60.0):
    """The worker folders in `temporary`, once none is left or `seconds`
    have passed: a worker ends as soon as it sees its channel close."""
    deadline = time.monotonic() + seconds
    while True:
        left = sorted(name for name in os.listdir(temporary) if name.startswith("ostrel_"))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


# ---- the terminal's signals belong to the program -------------------------

# Ctrl-C, then SIGTERM and SIGHUP to the terminal's foreground process group,
# each caught by the program in a local phase, which then goes on offloading.
# SIGPIPE is at its default: a write to a dead worker would kill the program.
TERMINAL = Program(f"""
    import signal, time
    class Stopped(Exception):
        pass
    def stop(signum, frame):
        raise Stopped(signal.Signals(signum).name)
    {HEAVY}
    {MARK}
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    away = [heavy(np.ones(2))[1]]
    for _ in range(3):
        try:
            print("waiting", flush=True)
            time.sleep(60)
        except (KeyboardInterrupt, Stopped) as exc:
            print("stopped by", type(exc).__name__, exc)
        value, gone = heavy(np.ones(3))
        away.append(gone)
        print(value)
    print("away", all(away))
""", "")

# Sets the terminal on its standard input as the controlling terminal of
# its new session, then runs the program: its process group is the
# terminal's foreground group, as a shell makes it.
IN_TERMINAL = ("import fcntl, os, sys, termios; fcntl.ioctl(0, termios.TIOCSCTTY, 0); "
               "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


def run_in_terminal(folder, signals, cue=b"waiting", timeout=120.0):
    """Runs the program in `folder` as the foreground process group of a new
    terminal; each time it writes the line `cue`, sends the next of
    `signals` to the terminal's foreground process group, as Ctrl-C or a
    hang-up does."""
    controller, terminal = os.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-c", IN_TERMINAL, SCRIPT], cwd=folder,
                                stdin=terminal, stdout=terminal, stderr=terminal,
                                start_new_session=True, env=environment())
    finally:
        os.close(terminal)
    output, pending = b"", list(signals)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([controller], [], [], 0.5)[0]:
                try:
                    data = os.read(controller, 4096)
                except OSError:  # the terminal's last holder has ended
                    break
                if not data:
                    break
                output += data
            if pending and output.count(cue + b"\r\n") > len(signals) - len(pending):
                os.killpg(os.tcgetpgrp(controller), pending.pop(0))
        status = proc.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(controller)
    return Outcome(status, output.decode(errors="replace").replace("\r\n", "\n"), "")


def test_the_terminals_signals_reach_the_program_alone(tmp_path):
    runs = {}
    for with_line in (False, True):
        folder = write_program(tmp_path / str(with_line), TERMINAL, with_line)
        runs[with_line] = run_in_terminal(folder, [signal.SIGINT, signal.SIGTERM,
                                                   signal.SIGHUP])
    plain, line = runs[False], runs[True]
    assert plain.status == 0 and plain.stdout == (
        "waiting\nstopped by KeyboardInterrupt \n3.0\nwaiting\nstopped by Stopped SIGTERM\n"
        "3.0\nwaiting\nstopped by Stopped SIGHUP\n3.0\naway False\n"), plain
    # The worker lived through them all: no traceback, no failed offload.
    assert line.stdout == plain.stdout.replace("away False", "away True"), line.stdout
    assert line.status == 0


# Ctrl-C while a call is away (it has said so at C level, which the client
# relays as it comes): the program gets its KeyboardInterrupt at once, the
# worker's run of the call ends, and the next call leaves as the others.
INTERRUPTED_AWAY = Program(f"""
    import time
    {HEAVY}
    def slow(x):
        os.write(1, b"away\\n")
        time.sleep(60)
        return float(np.sum(x))
    {MARK}
    try:
        slow(np.ones(2))
    except KeyboardInterrupt:
        print("interrupted")
    value, gone = heavy(np.ones(3))
    print(value)
    print("away", gone)
""", "")


def test_an_interrupt_while_a_call_is_away_ends_its_run(tmp_path):
    plain, line = (run_in_terminal(write_program(tmp_path / str(w), INTERRUPTED_AWAY, w),
                                   [signal.SIGINT], cue=b"away") for w in (False, True))
    assert plain == Outcome(0, "away\ninterrupted\n3.0\naway False\n", "")
    assert line == plain._replace(stdout=plain.stdout.replace("away False", "away True"))


# A worker killed between two calls (here by the program itself; by the
# system's OOM killer, a user's kill) is replaced at the next call, which
# leaves the process as the others do; with SIGPIPE at its default, a write
# to the dead worker would have killed the program.
KILLED_WORKER = Program(f"""
    import signal
    import psutil
    {HEAVY}
    {MARK}
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    away = [heavy(np.ones(2))[1]]
    for worker in psutil.Process().children():
        worker.kill()
        worker.wait()
    for n in (3, 4):
        value, gone = heavy(np.ones(n))
        away.append(gone)
        print(value)
    print("away", all(away))
""", "3.0\n4.0\naway False\n")


def run_program(folder, command=(), shell=None, env=None, argv=(), timeout=120):
    """Runs the program in `folder`: `python [command] prog.py [argv]`, or
    through bash with `shell` after it (redirections)."""
    argv = [sys.executable, *command, SCRIPT, *argv]
    if shell is not None:
        argv = ["bash", "-c", 'exec "$@" ' + shell, "bash", *argv]
    proc = subprocess.run(argv, cwd=folder, capture_output=True, text=True, timeout=timeout,
                          env=environment(**(env or {})))
    return Outcome(proc.returncode, proc.stdout, proc.stderr.replace(str(folder), "."))


def check_away(plain, line):
    """Both runs end alike, but for the calls having left the process with
    the line."""
    assert plain.stdout.endswith("away False\n"), plain
    assert line.stdout.endswith("away True\n"), line
    check_same(plain, line._replace(stdout=line.stdout.replace("away True", "away False")))


def test_a_killed_worker_is_replaced_at_the_next_call_without_a_word(tmp_path):
    plain, line = (run_program(write_program(tmp_path / str(w), KILLED_WORKER, w))
                   for w in (False, True))
    assert plain == Outcome(0, KILLED_WORKER.out, "")
    assert line == Outcome(0, KILLED_WORKER.out.replace("away False", "away True"), "")


# ---- closed standard descriptors ------------------------------------------

# Each call prints on both streams; the results go to a file, since
# standard output may be closed. With a stream closed, print(file=None)
# goes to sys.stdout in a call as in the program. The last row also stores
# a large argument in the data store.
CLOSED = Program(f"""
    def noisy(x):
        print("out", x.size)
        print("err", x.size, file=sys.stderr)
        return float(np.sum(x)), os.getpid() != HOME
    {MARK}
    sizes = [2, 3] + [int(n) for n in sys.argv[1:]]
    results = [noisy(np.ones(n)) for n in sizes]
    with open("results.txt", "w") as out:
        out.write(f"{{[value for value, _ in results]}} away {{all(gone for _, gone in results)}}")
""", "")


@pytest.mark.parametrize("shell, argv", [
    ("0<&-", ""),
    ("1>&-", ""),
    ("2>&-", ""),
    ("0<&- 1>&- 2>&-", ""),
    ("1>&- 2>&-", str(7 << 20)),  # 56 MiB of float64: through the data store
])
def test_closed_standard_descriptors(tmp_path, shell, argv):
    runs = {}
    for with_line in (False, True):
        folder = write_program(tmp_path / str(with_line), CLOSED, with_line)
        outcome = run_program(folder, shell=f"{argv} {shell}")
        runs[with_line] = outcome, (folder / "results.txt").read_text()
    (plain, plain_results), (line, line_results) = runs[False], runs[True]
    assert plain.status == 0 and plain_results.endswith("away False"), plain
    assert line_results == plain_results.replace("away False", "away True")
    check_same(plain, line)


# ---- interpreter options --------------------------------------------------

# What a call sees of the interpreter's options, and what they make of code
# it compiles itself (an assert, __debug__; namespaces of their own, since a
# call that reads its module's namespace stays local). Given a size, its argument is
# stored in the data store.
OPTIONS = Program(f"""
    def flags(x):
        try:
            exec("assert False", {{}})
            asserted = False
        except AssertionError:
            asserted = True
        seen = (tuple(sys.flags), sorted(sys._xoptions.items()), eval("__debug__", {{}}), asserted,
                os.cpu_count(), sys.getfilesystemencoding(), sys.dont_write_bytecode)
        return seen, float(np.sum(x)), os.getpid() != HOME
    {MARK}
    seen, _, gone = flags(np.ones(int(sys.argv[1]) if sys.argv[1:] else 2))
    print(seen)
    print("away", gone)
""", "")


def option_row(command, env=None, argv=()):
    label = " ".join([*command, *(f"{name}={value}" for name, value in (env or {}).items())])
    return pytest.param(command, env, argv, id=label)


@pytest.mark.parametrize("command, env, argv", [
    option_row(["-O"]),
    option_row(["-OO"]),
    option_row(["-B"]),
    option_row(["-bb"]),
    option_row(["-E", "-s"]),
    option_row(["-I"]),
    option_row(["-P"]),
    option_row(["-X", "utf8"]),
    option_row(["-X", "utf8=0"], {"PYTHONUTF8": "1"}),
    option_row(["-X", "dev"]),
    option_row(["-X", "warn_default_encoding"], argv=[str(7 << 20)]),  # the data store too
    option_row(["-X", "int_max_str_digits=640", "-X", "cpu_count=3", "-X", "own=1"]),
    option_row([], {"PYTHONOPTIMIZE": "1", "PYTHONUTF8": "1", "PYTHONINTMAXSTRDIGITS": "777"}),
    option_row([], {"LC_ALL": "C", "LANG": "C"}),  # UTF-8 mode from the locale
    option_row(["-E"], {"PYTHONOPTIMIZE": "2", "PYTHONDEVMODE": "1"}),  # read by neither
])
def test_calls_run_with_the_programs_interpreter_options(tmp_path, command, env, argv):
    plain, line = (run_program(write_program(tmp_path / str(w), OPTIONS, w), command, env=env,
                               argv=argv) for w in (False, True))
    assert plain.status == 0, plain.stderr
    check_away(plain, line)


# A worker started with other options than the program's: the client's
# seam that gives the worker its options is handed WORKER_OPTIONS instead,
# as a service's worker may run with its own. The call stays here, where its
# assert, __debug__ and what it reads of the options are the program's.
OTHER_WORKER = Program(f"""
    import ostrel._client.worker
    ostrel._client.worker._interpreter_options = lambda: os.environ["WORKER_OPTIONS"].split()
    def checked(x):
        try:
            exec("assert x < 0", {{"x": float(np.sum(x))}})
            asserted = False
        except AssertionError:
            asserted = True
        seen = (asserted, eval("__debug__", {{}}), sys.flags.utf8_mode, sys._xoptions.get("own"))
        return seen, os.getpid() != HOME
    {MARK}
    seen, gone = checked(np.ones(2))
    print(seen)
    print("away", gone)
""", "")


def worker_row(command, worker, away):
    label = f"{' '.join(command) or 'none'} here, {worker or 'none'} there"
    return pytest.param(command, worker, away, id=label)


@pytest.mark.parametrize("command, worker, away", [
    worker_row(["-O"], "", False),
    worker_row([], "-O", False),
    worker_row(["-OO"], "-O", False),
    worker_row(["-X", "utf8"], "-X utf8=0", False),
    worker_row(["-X", "own=1"], "", False),
    worker_row(["-O", "-X", "own=1"], "-X own=1 -O", True),  # alike: the call leaves
    worker_row([], "-X faulthandler", True),  # it only makes the interpreter report
])
def test_a_call_stays_here_where_the_workers_options_differ(tmp_path, command, worker, away):
    plain, line = (run_program(write_program(tmp_path / str(w), OTHER_WORKER, w), command,
                               env={"WORKER_OPTIONS": worker}) for w in (False, True))
    assert plain.status == 0, plain.stderr
    if away:
        check_away(plain, line)
    else:
        assert line.stdout.endswith("away False\n"), line
        check_same(plain, line)


# ---- nothing left behind ---------------------------------------------------

POOL = Program(f"""
    import multiprocessing
    {HEAVY}
    def work(n):
        return heavy(np.ones(n))
    {MARK}
    if __name__ == "__main__":
        multiprocessing.set_start_method(sys.argv[1])
        with multiprocessing.Pool(2) as pool:
            results = pool.map(work, range(1, 7))
        print([value for value, _ in results])
        print("away", all(gone for _, gone in results))
""", "[1.0, 2.0, 3.0, 4.0, 5.0, 6.0]\naway False\n")


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_pool_processes_leave_no_worker_folder(tmp_path, method):
    # The pool's processes are terminated: their clients are never closed.
    runs = {}
    for with_line in (False, True):
        # Short: the forkserver's socket is named below it.
        temporary = tempfile.mkdtemp(prefix="t")
        try:
            folder = write_program(tmp_path / str(with_line), POOL, with_line)
            runs[with_line] = run_program(folder, shell=method, env={"TMPDIR": temporary})
            assert wait_for_no_worker_folder(temporary) == []
        finally:
            shutil.rmtree(temporary)
    check_away(runs[False], runs[True])


KILLED = Program(f"""
    {HEAVY}
    {MARK}
    import time
    print("away", heavy(np.ones(2))[1], flush=True)
    time.sleep(120)
""", "away False\n")


@pytest.mark.parametrize("sent", [signal.SIGTERM, signal.SIGKILL, signal.SIGHUP],
                         ids=lambda sent: sent.name)
def test_a_killed_program_leaves_no_worker_folder(tmp_path, sent):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    folder = write_program(tmp_path / "line", KILLED, True)
    proc = subprocess.Popen([sys.executable, SCRIPT], cwd=folder, stdout=subprocess.PIPE,
                            text=True, env=environment(TMPDIR=str(temporary)))
    try:
        assert proc.stdout.readline() == "away True\n"
        assert [name for name in os.listdir(temporary) if name.startswith("ostrel_worker_")]
        proc.send_signal(sent)
        assert proc.wait(timeout=60) == -sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    assert wait_for_no_worker_folder(temporary) == []
