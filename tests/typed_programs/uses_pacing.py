"""ostrel._pacing as a typed program uses it: every public name, and calls
the stub must refuse (each `type: ignore` that stops being needed fails the
strict check)."""

import time

from ostrel._pacing import DepthController


def upload(parts: list[bytes]) -> list[int]:
    controller = DepthController(2, 32, clock=time.monotonic)
    in_flight: int = min(controller.target(), len(parts))
    for part in parts:
        controller.record(len(part))
    lowest: int = controller.floor
    highest: int = controller.cap
    depths: list[int] = controller.trajectory
    return [*depths, lowest, highest, in_flight]


def refused() -> None:
    DepthController(1, 8, time.monotonic)  # type: ignore[call-arg]
    DepthController(1, 8, clock=lambda: "now")  # type: ignore[arg-type,return-value]
    DepthController(1, 8).record("4096")  # type: ignore[arg-type]
