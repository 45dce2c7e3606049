# Types of ostrel._pacing, a C++ extension module.
from typing import Callable

class DepthController:
    floor: int
    cap: int
    trajectory: list[int]
    def __init__(
        self, floor: int, cap: int, *, clock: Callable[[], float] | None = None
    ) -> None: ...
    def target(self) -> int: ...
    def record(self, nbytes: int) -> None: ...
