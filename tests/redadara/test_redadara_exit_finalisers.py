"""What a program holds when it ends is finalised as in the plain run, under
every policy: `__del__` and `weakref.finalize` of its module-level objects
run at exit and print, the locals of a function that started the monitor go
when it returns, while the monitor still runs at exit or after stop(),
after a call that left the process or with daemon threads still calling.
Each program runs in a fresh interpreter plain and with the redadara()
line; both runs must end alike."""

import concurrent.futures
import textwrap

import pytest

from program_runs import check_same, run

HEADER = """
import os, sys, threading, time, weakref
import numpy as np
HOME = os.getpid()

class Session:
    def __init__(self, name):
        self.name = name
    def __del__(self):
        print(self.name, "closed", LABEL)

class Resource:
    pass

def total(n):
    return float(np.sum(np.ones(n))), os.getpid() != HOME

def spin():
    while True:
        total(3)

LABEL = "while running"
"""

# Where the line goes: `{line}`, then `{then}` (what the program does next).
# A function defined below the line keeps the monitor's trace hook on the
# caller's frame until it is bound.
PLACES = {
    "module level": """
{line}
def later(n):
    return total(n)
session = Session("module-level")
resource = Resource()
weakref.finalize(resource, print, "resource finalised")
{then}
LABEL = "at exit"
print("end")
""",
    "in a function": """
def main():
    {line}
    local = Session("local")
    {then}
main()
print("after main")
def later(n):
    return total(n)
LABEL = "at exit"
module_level = Session("module-level")
""",
}

CALL = "value, away = total(3); print(value, 'away', away)"
STOP = "monitor.stop()"
# What the program does after the line, as one line of statements.
SITUATIONS = {
    "running at exit": "pass",
    "after stop()": STOP,
    "after a call": CALL,
    "after a call and stop()": f"{CALL}; {STOP}",
    # The namespace stays reachable from their frames: nothing is
    # finalised, in either run, and nothing crashes.
    "daemon threads still calling": "[threading.Thread(target=spin, daemon=True).start() "
                                    "for _ in range(2)]; time.sleep(0.05)",
}
POLICIES = ["auto", "loaded", "always", "off"]
LINE = 'from ostrel.redadara import redadara; monitor = redadara(policy="{}", verbose=False)'


def source(place, situation, policy):
    """The program; the plain run (policy None) has `pass` for the line and
    nothing that needs the monitor."""
    then = SITUATIONS[situation]
    if policy is None:
        line, then = "pass", then.replace(f"; {STOP}", "").replace(STOP, "pass")
    else:
        line = LINE.format(policy)
    return textwrap.dedent(HEADER) + PLACES[place].format(line=line, then=then)


CASES = [(place, situation, policy) for place in PLACES for situation in SITUATIONS
         for policy in POLICIES]


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("exit")
    runs = {(place, situation, None) for place, situation, _ in CASES} | set(CASES)
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        jobs = {case: pool.submit(run, folder / f"run_{number}", source(*case))
                for number, case in enumerate(sorted(runs, key=str))}
        return {case: job.result() for case, job in jobs.items()}


@pytest.mark.parametrize("place, situation", [(p, s) for p in PLACES for s in SITUATIONS])
def test_the_plain_run_finalises_what_it_holds(outputs, place, situation):
    plain = outputs[place, situation, None]
    assert plain.status == 0 and plain.stderr == ""
    finalised = "module-level closed at exit" in plain.stdout
    assert finalised is (situation != "daemon threads still calling")


@pytest.mark.parametrize("place, situation, policy", CASES)
def test_finalisers_run_as_in_the_plain_run(outputs, place, situation, policy):
    plain, line = outputs[place, situation, None], outputs[place, situation, policy]
    if CALL in SITUATIONS[situation] and policy == "always":
        # The call left the process; the rest is the same.
        assert "away True" in line.stdout, "the call did not leave the process"
        line = line._replace(stdout=line.stdout.replace("away True", "away False"))
    check_same(plain, line)
