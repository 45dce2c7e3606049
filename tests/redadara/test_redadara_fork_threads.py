"""A program that forks under the default policy behaves as in its plain run:
the sampling thread "ostrel-overflow-load" is not running at the moment of
the fork (the interpreter warns about a fork from a multi-threaded process,
counting the threads as the system does), and the parent samples again
after it, when the next sample was due."""

import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

# Every program shows what it computed on standard output; the warning, when
# there is one, goes to standard error. The line uses the default policy.
LINE = "from ostrel.redadara import redadara; monitor = redadara(verbose=False)"

HEADER = """
import os, sys, time
import numpy as np
<line>


def simulate(n):
    return float(np.arange(n).sum())


"""

PROGRAMS = {
    # one fork once a sample has been taken: the thread waits for the next
    "fork": """
        time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            print("child", simulate(10), flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent", simulate(10))
    """,
    # a fork right after the line: the thread has just been started
    "fork at once": """
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print(os.waitpid(pid, 0)[1])
    """,
    # forks in a tight loop, each child exiting at once
    "forks in a loop": """
        for _ in range(40):
            pid = os.fork()
            if pid == 0:
                os._exit(7)
            assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 7
        print("forked 40")
    """,
    # after-fork hooks of Python code registered after the line (logging
    # registers one when the program imports it after the line): the thread
    # starts again once os.fork() has returned, not while they run
    "later hooks of Python code": """
        import logging
        os.register_at_fork(after_in_parent=lambda: None)
        time.sleep(0.3)
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
        print("forked 3")
    """,
    # multiprocessing's fork start method: a pool, a process, an executor
    "multiprocessing": """
        import concurrent.futures, multiprocessing
        if __name__ == "__main__":
            context = multiprocessing.get_context("fork")
            with context.Pool(3) as pool:
                print(pool.map(simulate, [10, 20, 30]))
            process = context.Process(target=simulate, args=(5,))
            process.start(); process.join()
            print(process.exitcode)
            with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
                print(list(executor.map(simulate, [1, 2])))
    """,
}


def run(folder, text):
    folder.mkdir(parents=True)
    (folder / "prog.py").write_text(text)
    done = subprocess.run([sys.executable, "prog.py"], cwd=folder, capture_output=True,
                          text=True, timeout=120,
                          env=clean_env(PYTHONWARNINGS="always::DeprecationWarning"))
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("label", PROGRAMS)
def test_a_fork_is_as_in_the_plain_run(tmp_path, label):
    body = textwrap.dedent(PROGRAMS[label])
    plain = run(tmp_path / "plain", textwrap.dedent(HEADER).replace("<line>", "") + body)
    line = run(tmp_path / "line", textwrap.dedent(HEADER).replace("<line>", LINE) + body)
    assert plain[0] == 0 and plain[2] == "", plain
    assert line == plain


@pytest.mark.parametrize("hook", [
    "",
    # one of Python code, registered after the line, runs after ours
    "os.register_at_fork(after_in_parent=lambda: None)",
])
def test_the_parent_samples_again_after_a_fork(tmp_path, hook):
    body = f"""
        {hook}
        gate = monitor._load_gate
        samples = []
        sample = gate._sample
        gate._sample = lambda: samples.append(1) or sample()
        time.sleep(0.3)
        before = gate._thread
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        taken = len(samples)
        # The next sample comes one interval on: waited for, however busy
        # the machine is.
        deadline = time.monotonic() + 60
        while len(samples) <= taken and time.monotonic() < deadline:
            time.sleep(0.01)
        after = gate._thread
        print(after is not before, not before.is_alive(), after.is_alive(),
              after.name, after.daemon, len(samples) > taken)
    """
    text = textwrap.dedent(HEADER).replace("<line>", LINE) + textwrap.dedent(body)
    status, out, err = run(tmp_path / "line", text)
    assert (status, err) == (0, "")
    assert out == "True True True ostrel-overflow-load True True\n"


TEST_FILE = """
import os
import numpy as np
from ostrel.redadara import redadara


def simulate(n):
    return float(np.arange(n).sum())


def test_forks():
    monitor = redadara(verbose=False)
    try:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    finally:
        monitor.stop()
"""


def test_pytests_warnings_summary_shows_nothing(tmp_path):
    (tmp_path / "test_forks.py").write_text(TEST_FILE)
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                           "test_forks.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, env=clean_env())
    assert done.returncode == 0, done.stdout
    assert "warnings summary" not in done.stdout and "1 passed" in done.stdout


# Forks where the thread cannot be stopped or comes and goes: none may hang,
# crash or lose the child. A fork from a sampling thread itself leaves that
# thread running (the warning is then the interpreter's to give).
HAZARDS = """
import os, threading, time
import ostrel.redadara as rd

def fork_and_wait():
    pid = os.fork()
    if pid == 0:
        os._exit(3)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

# from the sampling thread itself, in its sample
codes = []
def sample():
    if not codes:
        codes.append(fork_and_wait())
    return (0.0, 0.0)
monitor = rd._RedadaraMonitor(policy="auto", sample_source=sample)
monitor.start()
while not codes:
    time.sleep(0.01)
monitor.stop()

# from the main thread while another thread starts and stops monitors
done = threading.Event()
churned = rd._RedadaraMonitor(policy="loaded")
def churn():
    while not done.is_set():
        churned.start()
        churned.stop()
worker = threading.Thread(target=churn)
worker.start()
for _ in range(30):
    codes.append(fork_and_wait())
done.set()
worker.join()
print(codes == [3] * 31)
"""


def test_forks_from_a_sampling_thread_and_among_restarts(tmp_path):
    (tmp_path / "hazards.py").write_text(HAZARDS)
    done = subprocess.run([sys.executable, "hazards.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr


# The program's signal handler raises while the parent starts the sampling
# thread again (handlers run between the bytecodes of Thread.start): the
# exception is the program's, raised where os.fork() returned, and the gate
# samples again all the same.
INTERRUPTED_RESTART = """
import os, signal, threading, time
from ostrel.redadara import redadara

monitor = redadara(verbose=False)

class Alarm(Exception):
    pass

def on_signal(number, frame):
    raise Alarm()

signal.signal(signal.SIGUSR1, on_signal)
start = threading.Thread.start
armed = [True]

def start_interrupted(self):
    if armed[0] and self.name == "ostrel-overflow-load":
        armed[0] = False
        signal.raise_signal(signal.SIGUSR1)
    return start(self)

threading.Thread.start = start_interrupted
time.sleep(0.2)
caught = False
try:
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
except Alarm:
    caught = True
time.sleep(0.3)
thread = monitor._load_gate._thread
print(caught, armed[0], thread.is_alive(), thread.name)
"""


def test_an_alarm_during_the_restart_is_the_programs(tmp_path):
    (tmp_path / "restart.py").write_text(INTERRUPTED_RESTART)
    done = subprocess.run([sys.executable, "restart.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "True False True ostrel-overflow-load\n"


# The program's signal comes while the fork waits for the sampling thread to
# end its cycle: the handler's exception is the program's, raised where
# os.fork() returned, in the parent only, and the child was made.
SIGNAL_IN_THE_WAIT = """
import dis, os, signal, sys, threading, time
from ostrel.redadara import redadara

monitor = redadara(verbose=False)
gate = monitor._load_gate

class Alarm(Exception):
    pass

def on_signal(number, frame):
    raise Alarm()

signal.signal(signal.SIGUSR1, on_signal)
main = threading.main_thread().ident
in_cycle = threading.Event()
sample = gate._sample
# The call of os.fork() below: the main thread is in it, and in no Python
# fork handler, when its topmost frame is this module's at that call.
ME = sys._getframe().f_code
code = list(dis.get_instructions(ME))
at = next(n for n, i in enumerate(code) if i.opname == "LOAD_ATTR" and i.argval == "fork")
FORK = next(i.offset for i in code[at:] if i.opname == "CALL")

def sample_then_signal():
    gate._sample = sample  # once
    in_cycle.set()
    while True:
        frame = sys._current_frames()[main]
        if frame.f_code is ME and frame.f_lasti == FORK:
            break
        time.sleep(0.001)
    signal.pthread_kill(main, signal.SIGUSR1)
    return sample()

gate._sample = sample_then_signal
in_cycle.wait()
caught = False
try:
    pid = os.fork()
    if pid == 0:
        os._exit(3)
except Alarm:
    caught = True
_, status = os.waitpid(-1, 0)
time.sleep(0.3)
print(caught, os.waitstatus_to_exitcode(status), gate._thread.is_alive())
"""


def test_an_alarm_during_the_wait_before_the_fork_is_the_programs(tmp_path):
    (tmp_path / "wait.py").write_text(SIGNAL_IN_THE_WAIT)
    done = subprocess.run([sys.executable, "wait.py"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120, env=clean_env())
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "True 3 True\n"
