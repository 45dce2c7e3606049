"""ostrel.serve as a typed program uses it: every public name, and calls
the stub must refuse (each `type: ignore` that stops being needed fails the
strict check)."""

from typing import Any, Iterator

import ostrel.serve as serve
from ostrel.serve import Handler, serve_loop


def answer(prompt: str, history: list[dict[str, Any]]) -> Iterator[str]:
    yield f"turn {len(history) // 2 + 1}: "
    yield prompt


def markers() -> list[str]:
    return [serve.SESSION_INFO, serve.SESSION_READY, serve.HEARTBEAT, serve.TURN_START,
            serve.TURN_ALIVE, serve.TURN_TOKEN, serve.TURN_END, serve.TURN_ERROR]


def session(path: str) -> list[dict[str, Any]]:
    handler: Handler = answer
    stop: str = serve.STOP_LINE
    default_path: str = serve.INPUT_PATH
    serve.HEARTBEAT_INTERVAL = 1.5
    history = serve_loop(handler, history=[], idle_timeout=60.0, poll_interval=0.05,
                         input_path=path if path != stop else default_path)
    history += serve_loop(lambda prompt: str(prompt).upper(), input_path=path)
    return history


def refused(path: str) -> None:
    serve_loop(answer, [], input_path=path)  # type: ignore[call-arg]
    serve_loop(answer, poll_interval="fast")  # type: ignore[arg-type]
    serve_loop(lambda prompt: 42)  # type: ignore[arg-type,return-value]
