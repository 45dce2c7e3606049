# Types of ostrel.stowage, a C++ extension module.
import logging
from typing import Any, Callable, Protocol, TypeVar

_R = TypeVar("_R")

logger: logging.Logger

class _Progress(Protocol):
    # What a progress factory returns: told the bytes sent so far, then closed.
    def update(self, n: int, /) -> object: ...
    def close(self) -> object: ...

class DataOffloader:
    UPLOAD_PROGRESS_THRESHOLD: int
    api_url: str
    api_key: str | None
    def __init__(
        self,
        api_url: str,
        api_key: str | None,
        size_threshold: int | None = None,
        progress_factory: Callable[[str, int], _Progress | None] | None = None,
    ) -> None: ...
    def offload_large_args(
        self, func: Callable[..., _R], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> tuple[Callable[..., _R], tuple[Any, ...], dict[str, Any], list[str]]: ...
    def flush_keys(self, keys: list[str]) -> None: ...
    def flush_all(self) -> None: ...

def estimate_arg_size(obj: object) -> int: ...
def resolve_file_args(
    args: tuple[Any, ...] | list[Any], kwargs: dict[str, Any]
) -> tuple[tuple[Any, ...], dict[str, Any], int]: ...
