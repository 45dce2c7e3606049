"""Turn-alive lines while a turn has produced nothing yet."""

import subprocess
import sys
import time

import pytest

import ostrel.serve as serve
from serve_support import record_output


@pytest.fixture
def out(monkeypatch):
    return record_output(monkeypatch)


def test_lines_every_interval_until_stopped(out):
    alive = serve._TurnAlive(-7, 0.05)
    assert vars(alive) == {"_turn": -7, "_interval": 0.05, "_done": alive._done, "_thread": None}
    with alive as entered:
        assert entered is alive and alive._thread.daemon
        out.wait_for(lambda lines: len(lines) >= 2)
    thread = alive._thread
    thread.join(5)
    assert not thread.is_alive()
    count = len(out.lines)
    time.sleep(0.15)
    assert out.lines == ["LUMBRA_TURN_ALIVE -7"] * count


def test_interval_comes_from_the_heartbeat_interval_at_construction(out, monkeypatch):
    monkeypatch.setattr(serve, "HEARTBEAT_INTERVAL", 0.05)
    alive = serve._TurnAlive(2)
    monkeypatch.setattr(serve, "HEARTBEAT_INTERVAL", 60.0)
    assert alive._interval == 0.05
    with alive:
        out.wait_for(lambda lines: lines and set(lines) == {"LUMBRA_TURN_ALIVE 2"})


def test_stopped_before_entering_writes_nothing(out):
    alive = serve._TurnAlive(1, 0.01)
    alive.stop()
    alive.stop()
    alive.__enter__()
    alive._thread.join(5)
    assert not alive._thread.is_alive() and out.writes == []


def test_exit_lets_the_exception_pass(out):
    alive = serve._TurnAlive(1, 60.0)
    with pytest.raises(KeyError):
        with alive:
            raise KeyError("passes")
    assert alive._done.is_set()
    assert alive.__exit__(KeyError, KeyError("x"), None) is False
    assert alive.__exit__() is False


def test_the_process_exits_cleanly_while_a_liveness_thread_runs():
    # The interpreter ends daemon threads on its way out; one that is
    # waiting or writing at that moment must not bring the process down.
    program = (
        "import time, ostrel.serve as s\n"
        "for turn in range(4): s._TurnAlive(turn, 0.0005).__enter__()\n"
        "time.sleep(0.05)\n"
    )
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr.decode()
