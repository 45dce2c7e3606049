"""ostrel.client (annotated inline) as a typed program uses it, and calls
the annotations must refuse (each `type: ignore` that stops being needed
fails the strict check)."""

from typing import Any

from ostrel.client import RUN_OPTIONS, Lumbra, RemoteError, SerializationError


def double(values: list[float]) -> list[float]:
    return [2 * v for v in values]


def remote_run(values: list[float]) -> tuple[list[float], list[dict[str, Any]]]:
    with Lumbra(api_key=None, fast=False, api_url=None, progress=False) as client:
        client.progress = True
        try:
            doubled: list[float] = client.run(double, values, timeout=30)
        except (SerializationError, RemoteError):
            doubled = []
        options = client.run_options
    client.close()
    assert "timeout" in RUN_OPTIONS
    return doubled, options


def refused() -> None:
    Lumbra(timeout=5)  # type: ignore[call-arg]
    Lumbra(progress="yes")  # type: ignore[arg-type]
    text: str = Lumbra().run(double, [1.0])  # type: ignore[assignment]
