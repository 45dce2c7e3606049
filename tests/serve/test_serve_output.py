"""Marker lines: the module's namespace, `_emit`, `_emit_token` and the
session description."""

import base64
import inspect
import json
import sys
import threading

import pytest

import ostrel
import ostrel.serve as serve
from serve_support import SysWith, record_output


@pytest.fixture
def out(monkeypatch):
    return record_output(monkeypatch)


def test_namespace():
    assert serve.__file__.endswith(".so")
    assert [serve.SESSION_INFO, serve.SESSION_READY, serve.HEARTBEAT, serve.TURN_START,
            serve.TURN_ALIVE, serve.TURN_TOKEN, serve.TURN_END, serve.TURN_ERROR] == [
        "LUMBRA_SESSION_INFO", "LUMBRA_SESSION_READY", "LUMBRA_HEARTBEAT", "LUMBRA_TURN_START",
        "LUMBRA_TURN_ALIVE", "LUMBRA_TOKEN", "LUMBRA_TURN_END", "LUMBRA_TURN_ERROR"]
    assert (serve.INPUT_PATH, serve.HEARTBEAT_INTERVAL, serve.STOP_LINE) == (
        "/tmp/lu_session_input.jsonl", 15.0, "__STOP__")
    assert serve.Handler == serve.Callable[..., "str | Iterable[str]"]
    assert type(serve._emit_lock) is type(threading.Lock())
    assert str(inspect.signature(serve.serve_loop)) == (
        "(handler, *, history=None, idle_timeout=None, poll_interval=0.2, "
        "input_path='/tmp/lu_session_input.jsonl')")
    assert str(inspect.signature(serve._TurnAlive)) == "(turn, interval=None)"
    assert str(inspect.signature(serve._emit_token)) == "(turn, chunk)"
    assert str(inspect.signature(serve._call_handler)) == "(handler, prompt, history)"


def test_emit_writes_and_flushes_each_line(out):
    serve._emit("LUMBRA_TURN_END 3")
    serve._emit("")
    assert out.writes == ["LUMBRA_TURN_END 3\n", "\n"] and out.flushes == 2


def test_emit_writes_to_the_standard_output_of_the_moment(capsys):
    serve._emit("LUMBRA_SESSION_READY")
    assert capsys.readouterr().out == "LUMBRA_SESSION_READY\n"


@pytest.mark.parametrize("chunk", [" ", "\n", "caf\u00e9 \u2603\r\n\x00", "plain"])
def test_token_lines_carry_the_chunk_in_base64(out, chunk):
    serve._emit_token(-3, chunk)
    [line] = out.writes
    marker, turn, payload = line[:-1].split(" ")
    assert (marker, turn) == ("LUMBRA_TOKEN", "-3") and line.isascii()
    assert base64.b64decode(payload, validate=True) == chunk.encode("utf-8")


def test_empty_and_unencodable_chunks_write_nothing(out):
    serve._emit_token(3, "")
    with pytest.raises(UnicodeEncodeError):
        serve._emit_token(3, "\ud800")
    assert out.writes == []


def test_session_description():
    path = 'dir with space/\u00e9"\\.jsonl'
    info = serve._session_info(path)
    assert info.isascii() and ": " not in info and ", " not in info
    assert json.loads(info) == {
        "ostrel": ostrel.__version__,
        "python": "%d.%d.%d" % sys.version_info[:3],
        "pid": __import__("os").getpid(),
        "input": path,
    }


@pytest.mark.parametrize("break_it", ["absent", "no_version"])
def test_session_description_without_a_version(monkeypatch, break_it):
    if break_it == "absent":
        monkeypatch.setitem(sys.modules, "ostrel", None)
    else:
        monkeypatch.delattr(ostrel, "__version__")
    info = json.loads(serve._session_info("/x"))
    assert list(info) == ["ostrel", "python", "pid", "input"] and info["ostrel"] == "unknown"


def test_lines_of_two_threads_never_mix(out):
    lines = [f"LUMBRA_TURN_ALIVE {i} " + "x" * 5000 for i in range(2)]

    def write(line):
        for _ in range(300):
            serve._emit(line)

    threads = [threading.Thread(target=write, args=(line,)) for line in lines]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(set(out.writes)) == [line + "\n" for line in lines]
    assert len(out.writes) == 600


def test_lock_is_released_when_writing_fails(monkeypatch):
    class Closed:
        def write(self, text):
            raise ValueError("I/O operation on closed file.")

    monkeypatch.setattr(serve, "sys", SysWith(Closed()))
    with pytest.raises(ValueError, match="closed file"):
        serve._emit("LUMBRA_HEARTBEAT 1")
    assert not serve._emit_lock.locked()


def test_names_are_read_at_each_use(out, monkeypatch):
    monkeypatch.setattr(serve, "TURN_TOKEN", "TOK")
    seen = []
    monkeypatch.setattr(serve, "_emit", seen.append)
    serve._emit_token(1, "a")
    assert seen == ["TOK 1 YQ=="] and out.writes == []


@pytest.mark.parametrize("chunk", [
    "a", "ab", "abc", "abcd",       # every remainder of three bytes
    "é", "日本語", "😀 ok",           # multi-byte UTF-8
    "x" * 1000,
])
def test_token_text_is_the_standard_base64_of_the_utf8(out, chunk):
    serve._emit_token(3, chunk)
    expected = base64.b64encode(chunk.encode("utf-8")).decode("ascii")
    assert out.writes == [f"LUMBRA_TOKEN 3 {expected}\n"]


def test_a_lone_surrogate_fails_as_encoding_it_would(out):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        serve._emit_token(1, "\ud800")
    assert out.writes == []
