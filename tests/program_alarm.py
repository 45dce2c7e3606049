"""The program's own time-out: a SIGALRM handler that raises, for the tests
that set it off inside the modules' code."""

import contextlib
import signal
import sys
import threading


class Expired(TimeoutError):
    """A time-out that is an OSError, which HTTP libraries wrap in their own."""


class Overdue(Exception):
    """A time-out of the program's own class."""


@contextlib.contextmanager
def program_alarm(kind=Expired):
    """SIGALRM handled by a Python function that raises `kind`; yields the
    list of the exceptions it raised. Afterwards no monitoring tool of the
    modules is left in use."""
    raised = []

    def on_alarm(signum, frame):
        exc = kind(f"alarm {len(raised) + 1}")
        raised.append(exc)
        raise exc

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        yield raised
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert [sys.monitoring.get_tool(i) for i in range(6)
            if (sys.monitoring.get_tool(i) or "").startswith("ostrel")] == []


def fire():
    """SIGALRM to the main thread, from any thread: a blocking call there
    is interrupted."""
    signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)
