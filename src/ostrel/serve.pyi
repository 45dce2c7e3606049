# Types of ostrel.serve, a C++ extension module.
from typing import Any, Callable, Iterable, TypeAlias

# A handler takes (prompt, history) or (prompt) and answers a text or texts.
Handler: TypeAlias = Callable[..., str | Iterable[str]]

# Marker words and settings: module globals, read at each use.
SESSION_INFO: str
SESSION_READY: str
HEARTBEAT: str
TURN_START: str
TURN_ALIVE: str
TURN_TOKEN: str
TURN_END: str
TURN_ERROR: str
INPUT_PATH: str
HEARTBEAT_INTERVAL: float
STOP_LINE: str

def serve_loop(
    handler: Handler,
    *,
    history: list[dict[str, Any]] | None = None,
    idle_timeout: float | None = None,
    poll_interval: float = 0.2,
    input_path: str = "/tmp/lu_session_input.jsonl",
) -> list[dict[str, Any]]: ...
