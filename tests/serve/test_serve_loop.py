"""The serve loop in this process: what ends a session, what a turn
writes, and the input file it agrees to read."""

import base64
import builtins
import os
import stat
import threading
import time

import pytest

import ostrel.serve as serve
from serve_support import Session, record_output


@pytest.fixture
def out(monkeypatch):
    return record_output(monkeypatch)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "input.jsonl"


@pytest.fixture
def opened(monkeypatch):
    """The files the loop opens, to see that it closes them."""
    files = []

    def recording_open(*args, **kwargs):
        files.append(builtins.open(*args, **kwargs))
        return files[-1]

    monkeypatch.setattr(serve, "open", recording_open, raising=False)
    return files


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def events(out):
    return [line for line in out.lines[2:] if not line.startswith("LUMBRA_HEARTBEAT")]


def test_missing_file_is_created_and_earlier_lines_are_never_read(out, path):
    session = Session(str.upper, path, out)
    assert path.read_bytes() == b""
    session.append("__STOP__\n")
    assert session.join().result == []

    path.write_text('{"text": "old"}\n__STOP__\n')
    session = Session(str.upper, path, out)
    session.append('{"text": "new"}\n__STOP__\n')
    assert session.join().result == [
        {"role": "user", "content": "new"}, {"role": "assistant", "content": "NEW"}]


def test_a_created_input_file_is_the_owners_alone(out, path):
    previous = os.umask(0o022)
    try:
        serve.serve_loop(str, input_path=str(path), idle_timeout=0)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        # A file that is there keeps its mode.
        path.chmod(0o644)
        serve.serve_loop(str, input_path=str(path), idle_timeout=0)
        assert stat.S_IMODE(path.stat().st_mode) == 0o644
    finally:
        os.umask(previous)


@pytest.mark.parametrize("stop", ["  __STOP__ ", '{"stop": true, "text": "x"}', '{"stop": 1}'])
def test_stop_returns_the_history_at_once(out, path, stop):
    history = []
    session = Session(str.upper, path, out, history=history)
    session.append(f"{stop}\n" + '{"text": "after"}\n')
    assert session.join().result is history and history == []
    assert out.lines[2:] == []


def test_messages_without_a_prompt_are_skipped(out, path):
    session = Session(str.upper, path, out)
    session.append('{"turn": 3}\n{"text": ""}\n{"text": 0}\n{"text": null}\n\n   \n'
                   '{"stop": false, "text": "go"}\n__STOP__\n')
    session.join()
    assert out.lines[2:] == ["LUMBRA_TURN_START 0", f"LUMBRA_TOKEN 0 {b64('GO')}", "LUMBRA_TURN_END 0"]


def test_turn_numbers_and_prompts_as_given(out, path):
    seen = []

    def handler(prompt):
        seen.append(prompt)
        return []

    session = Session(handler, path, out)
    session.append('{"text": "a", "turn": "7"}\n{"text": 5, "turn": 2.9}\n'
                   '{"text": ["x"], "turn": true}\n{"text": "d", "turn": -4}\n__STOP__\n')
    history = session.join().result
    assert out.lines[2:] == [
        "LUMBRA_TURN_START 7", "LUMBRA_TURN_END 7", "LUMBRA_TURN_START 2", "LUMBRA_TURN_END 2",
        "LUMBRA_TURN_START 1", "LUMBRA_TURN_END 1", "LUMBRA_TURN_START -4", "LUMBRA_TURN_END -4"]
    assert seen == ["a", 5, ["x"], "d"]
    assert history[2:4] == [{"role": "user", "content": 5}, {"role": "assistant", "content": ""}]


@pytest.mark.parametrize(
    "turn, error",
    [('"abc"', ValueError), ("NaN", ValueError), ("null", TypeError), ("[1]", TypeError),
     ("Infinity", OverflowError)],
)
def test_a_turn_number_int_rejects_ends_the_session(out, path, opened, turn, error):
    session = Session(str.upper, path, out)
    session.append('{"text": "ok", "turn": 1}\n' f'{{"text": "bad", "turn": {turn}}}\n'
                   '{"text": "never"}\n')
    assert isinstance(session.join().error, error)
    assert out.lines[2:] == ["LUMBRA_TURN_START 1", f"LUMBRA_TOKEN 1 {b64('OK')}", "LUMBRA_TURN_END 1"]
    assert all(file.closed for file in opened)


def test_failed_turns(out, path):
    def handler(prompt):
        if prompt == "not callable":
            return None
        raise ValueError(prompt)

    session = Session(handler, path, out)
    session.append('{"text": "bad", "turn": 1}\n{"text": "\\u00e9", "turn": 2}\n__STOP__\n')
    assert session.join().result == []
    assert out.lines[2:] == [
        "LUMBRA_TURN_START 1", f"LUMBRA_TURN_ERROR 1 {b64('bad')}",
        "LUMBRA_TURN_START 2", f"LUMBRA_TURN_ERROR 2 {b64('\u00e9')}"]

    out.writes.clear()
    session = Session(3, path, out)
    session.append('{"text": "a"}\n{"text": "b"}\n__STOP__\n')
    session.join()
    error = b64("'int' object is not callable")
    assert out.lines[2:] == ["LUMBRA_TURN_START 0", f"LUMBRA_TURN_ERROR 0 {error}"] * 2


def test_failures_outside_exception_end_the_session(out, path, opened):
    def handler(prompt):
        yield "partial"
        raise KeyboardInterrupt

    session = Session(handler, path, out, history=[])
    session.append('{"text": "x", "turn": 9}\n__STOP__\n')
    assert isinstance(session.join().error, KeyboardInterrupt)
    assert out.lines[2:] == ["LUMBRA_TURN_START 9", f"LUMBRA_TOKEN 9 {b64('partial')}"]
    assert all(file.closed for file in opened)


def test_handler_sees_the_history_before_its_turn(out, path):
    given = [{"role": "user", "content": "earlier"}]
    seen = []

    def handler(prompt, history):
        seen.append((history is given, len(history)))
        return ["", prompt, "!"]

    session = Session(handler, path, out, history=given)
    session.append('{"text": "a"}\n{"text": "b"}\n__STOP__\n')
    assert session.join().result is given
    assert seen == [(True, 1), (True, 3)]
    assert given[1:] == [
        {"role": "user", "content": "a"}, {"role": "assistant", "content": "a!"},
        {"role": "user", "content": "b"}, {"role": "assistant", "content": "b!"}]
    assert [list(entry) for entry in given[1:]] == [["role", "content"]] * 4


def test_idle_timeout_counts_from_the_end_of_a_turn(out, path):
    returned = []

    def handler(prompt):
        time.sleep(0.4)
        returned.append(time.monotonic())  # the turn ends after this
        return "done"

    session = Session(handler, path, out, idle_timeout=0.2)
    session.append('{"text": "slow"}\n')
    out.wait_for(lambda lines: "LUMBRA_TURN_END 0" in lines)
    session.join()
    assert session.error is None and time.monotonic() - returned[0] >= 0.15


def test_names_are_read_at_each_use(out, path, monkeypatch):
    monkeypatch.setattr(serve, "TURN_END", "DONE")
    monkeypatch.setattr(serve, "_call_handler", lambda handler, prompt, history: ["x", "y"])
    monkeypatch.setattr(serve, "INPUT_PATH", "/elsewhere")
    session = Session(None, path, out)
    session.append('{"text": "a"}\n__STOP__\n')
    session.join()
    assert out.lines[2:] == ["LUMBRA_TURN_START 0", f"LUMBRA_TOKEN 0 {b64('x')}",
                             f"LUMBRA_TOKEN 0 {b64('y')}", "DONE 0"]
    assert serve.serve_loop.__text_signature__.endswith("input_path='/tmp/lu_session_input.jsonl')")


def test_bad_arguments_fail_at_the_call_or_the_first_idle_poll(out, path):
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        serve.serve_loop(str, [])
    with pytest.raises(TypeError, match="unexpected keyword argument 'idle'"):
        serve.serve_loop(str, idle=1)
    with pytest.raises(TypeError):
        serve.serve_loop(str, idle_timeout="soon", input_path=str(path))
    with pytest.raises(ValueError):
        serve.serve_loop(str, poll_interval=-1, input_path=str(path))


class TestForeignInput:
    """The input file's default place is writable by every local user: a link
    or another user's file there is refused before anything is written."""

    def refused(self, out, path, reason):
        with pytest.raises(PermissionError, match=reason) as raised:
            serve.serve_loop(str, input_path=str(path), idle_timeout=0)
        assert repr(str(path)) in str(raised.value)
        assert out.writes == []

    def test_links_are_refused(self, out, path, tmp_path):
        target = tmp_path / "elsewhere"
        path.symlink_to(target)
        self.refused(out, path, "symbolic link")
        assert not target.exists()
        target.write_text("")
        self.refused(out, path, "symbolic link")

    def test_another_users_file_is_refused(self, out, path):
        path.write_text("")
        if os.geteuid() == 0:
            os.chown(path, 65534, 65534)
        else:
            path = "/etc/passwd"
        self.refused(out, path, "another user")

    def test_a_link_planted_after_the_check_is_not_followed(self, out, path, tmp_path, monkeypatch):
        target = tmp_path / "elsewhere"
        path.symlink_to(target)

        def missing(name, *args, **kwargs):
            raise FileNotFoundError(name)

        monkeypatch.setattr(serve.os, "lstat", missing)
        self.refused(out, path, "symbolic link")
        assert not target.exists()

    def refused_without_blocking(self, out, path, reason):
        # An open that waits for a FIFO's other end would hang the test: it
        # runs on a thread, and a reader opened afterwards frees such an open.
        outcome = []

        def attempt():
            try:
                self.refused(out, path, reason)
                outcome.append(None)
            except BaseException as error:  # reported on the test's thread
                outcome.append(error)

        thread = threading.Thread(target=attempt, daemon=True)
        thread.start()
        thread.join(5)
        blocked = thread.is_alive()
        if blocked:
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        assert not blocked, "serve_loop waits in the open of the input path"
        if outcome[0] is not None:
            raise outcome[0]

    def test_a_fifo_is_refused(self, out, path):
        os.mkfifo(path)
        self.refused_without_blocking(out, path, "not a regular file")

    def test_a_fifo_planted_after_the_check_is_refused(self, out, path, monkeypatch):
        os.mkfifo(path)

        def missing(name, *args, **kwargs):
            raise FileNotFoundError(name)

        monkeypatch.setattr(serve.os, "lstat", missing)
        self.refused_without_blocking(out, path, "not a regular file")

    def test_a_device_is_refused(self, out):
        self.refused(out, "/dev/null", "not a regular file")

    def test_a_directory_is_no_file(self, out, path):
        path.mkdir()
        with pytest.raises(IsADirectoryError):
            serve.serve_loop(str, input_path=str(path), idle_timeout=0)
        assert out.writes == []

    def test_a_file_planted_after_the_check_is_refused(self, out, path, monkeypatch):
        if os.geteuid() != 0:
            pytest.skip("needs to create another user's file")
        path.write_text("")
        os.chown(path, 65534, 65534)

        def missing(name, *args, **kwargs):
            raise FileNotFoundError(name)

        monkeypatch.setattr(serve.os, "lstat", missing)
        self.refused(out, path, "another user")


def _spy(seen, label, original):
    def patched(*args, **kwargs):
        seen.append(label)
        return original(*args, **kwargs)

    return patched


@pytest.mark.parametrize("target, attribute", [
    (serve, "_emit_token"),
    (serve, "_emit"),
    (serve.base64, "b64encode"),
    (serve._TurnAlive, "stop"),
    (threading.Event, "set"),
])
def test_each_step_of_the_token_line_is_obeyed_when_replaced(out, path, monkeypatch, target,
                                                             attribute):
    seen = []
    monkeypatch.setattr(target, attribute, _spy(seen, attribute, getattr(target, attribute)))
    session = Session(lambda prompt: iter(["x", "y", "z"]), path, out)
    session.append('{"text": "a", "turn": 2}\n__STOP__\n')
    session.join()
    assert [line for line in events(out) if line.startswith("LUMBRA_TOKEN")] == [
        f"LUMBRA_TOKEN 2 {b64(c)}" for c in "xyz"]
    assert seen.count(attribute) >= 3
