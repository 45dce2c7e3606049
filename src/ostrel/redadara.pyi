# Types of ostrel.redadara, a C++ extension module. `redadara()` is the
# entry; the monitor it returns is private but is what a program keeps.
import enum
import inspect
import logging
from types import FrameType
from typing import ClassVar

logger: logging.Logger

class Action(enum.Enum):
    OFFLOAD = "offload"
    LOCAL = "local"

class Reason(enum.Enum):
    POLICY_OFF = "policy_off"
    NOT_HEAVY = "not_heavy"
    DEMOTED = "demoted"
    NOT_OVERLOADED = "not_overloaded"
    LOOP_HOT = "loop_hot"
    COOLDOWN = "cooldown"
    UNPICKLABLE = "unpicklable"
    TOO_LARGE = "too_large"
    LOCAL_IO = "local_io"
    SIDE_EFFECT = "side_effect"
    GENERATOR = "generator"
    LIVE_CUDA = "live_cuda"
    UNSYNCABLE_MUTATION = "unsyncable_mutation"
    INCOMPATIBLE = "incompatible"
    UNPROVEN = "unproven"
    SELF_MUTATION = "self_mutation"
    OFFLOAD_OK = "offload_ok"

class Decision:
    action: Action
    reason: Reason
    def __init__(self, action: Action, reason: Reason) -> None: ...

class _RedadaraMonitor:
    # The constructor's signature, whose defaults name settings read at
    # import: a text signature cannot hold them.
    __signature__: ClassVar[inspect.Signature]
    # Settings as the monitor was built with them.
    policy: str
    fast: bool
    threshold: float
    gpu_threshold: float | None
    check_interval: float
    verbose: bool
    min_seconds: float
    max_payload_bytes: int
    prewarm: bool
    cooldown_base: float
    cooldown_cap: float
    api_key: str | None
    api_url: str
    def start(self, caller_frame: FrameType | None = None) -> None: ...
    def stop(self) -> None: ...

def redadara(
    fast: bool = False,
    threshold: float | str = ...,
    check_interval: float = 0.5,
    api_key: str | None = None,
    api_url: str | None = None,
    gpu_threshold: float | str = ...,
    verbose: bool = True,
    policy: str | None = None,
    priority: object = None,
    flexible: object = None,
    _caller_frame: FrameType | None = None,
) -> _RedadaraMonitor: ...
