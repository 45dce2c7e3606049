"""ostrel.stowage as a typed program uses it: every public name, and calls
the stub must refuse (each `type: ignore` that stops being needed fails the
strict check)."""

from pathlib import Path
from typing import Any

from ostrel.stowage import DataOffloader, estimate_arg_size, logger, resolve_file_args


class Bar:
    """A progress object: told the bytes sent so far, then closed."""

    def __init__(self, label: str, size: int) -> None:
        self.label, self.size, self.sent = label, size, 0

    def update(self, n: int) -> None:
        self.sent = n

    def close(self) -> None:
        logger.info("%s: %d of %d bytes", self.label, self.sent, self.size)


def train(weights: bytes, scale: float = 1.0) -> float:
    return len(weights) * scale


def offloaded_call(url: str, key: str) -> float:
    offloader = DataOffloader(url, key, size_threshold=1 << 20, progress_factory=Bar)
    threshold: int = offloader.UPLOAD_PROGRESS_THRESHOLD
    origin: tuple[str, str | None] = (offloader.api_url, offloader.api_key)
    wrapper, args, kwargs, keys = offloader.offload_large_args(train, (bytes(2 << 20),),
                                                                {"scale": 2.0})
    result: float = wrapper(*args, **kwargs)
    offloader.flush_keys(keys)
    offloader.flush_all()
    quiet = DataOffloader(url, None, None, lambda label, size: None)  # its key set later
    quiet.api_key = key
    progress = Bar("probe", threshold)
    progress.update(estimate_arg_size(origin))
    progress.close()
    quiet.flush_all()
    return result


def file_arguments(folder: Path) -> tuple[tuple[Any, ...], dict[str, Any], int]:
    new_args, new_kwargs, found = resolve_file_args((folder, "./data.csv"), {"out": "./out"})
    listed = resolve_file_args([folder], {})  # a list of arguments as well
    return new_args + listed[0], new_kwargs, found + listed[2]


def refused(url: str) -> None:
    DataOffloader(url)  # type: ignore[call-arg]
    DataOffloader(url, "key", size_threshold="50MB")  # type: ignore[arg-type]
    DataOffloader(url, "key").flush_keys("key")  # type: ignore[arg-type]
    DataOffloader(url, "key", progress_factory=lambda: None)  # type: ignore[arg-type,misc]
    resolve_file_args("./data.csv", {})  # type: ignore[arg-type]
    text: str = estimate_arg_size(b"")  # type: ignore[assignment]
