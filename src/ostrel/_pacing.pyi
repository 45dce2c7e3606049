# Types of ostrel._pacing, a C++ extension module.
from typing import Callable

from typing_extensions import disjoint_base

# Its instances have a layout of their own: no class derives from it and
# another built-in class at once.
@disjoint_base
class DepthController:
    floor: int
    cap: int
    trajectory: list[int]
    def __init__(
        self, floor: int, cap: int, *, clock: Callable[[], float] | None = None
    ) -> None: ...
    def target(self) -> int: ...
    def record(self, nbytes: int) -> None: ...
