"""ostrel.redadara as a typed program uses it: every public name, and calls
the stub must refuse (each `type: ignore` that stops being needed fails the
strict check)."""

import logging
import sys

from ostrel.redadara import Action, Decision, Reason, logger, redadara


def monitor_settings() -> list[object]:
    monitor = redadara(fast=True, threshold=90, check_interval=1.0, api_key=None, api_url=None,
                       gpu_threshold="75", verbose=False, policy="loaded", priority=None,
                       flexible=None, _caller_frame=sys._getframe())
    monitor.start()
    monitor.start(sys._getframe())
    settings: list[object] = [monitor.policy, monitor.fast, monitor.threshold,
                              monitor.gpu_threshold, monitor.check_interval, monitor.verbose,
                              monitor.min_seconds, monitor.max_payload_bytes, monitor.prewarm,
                              monitor.cooldown_base, monitor.cooldown_cap, monitor.api_key,
                              monitor.api_url]
    monitor.stop()
    return settings


def decisions() -> list[Decision]:
    refusals = [Reason.POLICY_OFF, Reason.NOT_HEAVY, Reason.DEMOTED, Reason.NOT_OVERLOADED,
                Reason.LOOP_HOT, Reason.COOLDOWN, Reason.UNPICKLABLE, Reason.TOO_LARGE,
                Reason.LOCAL_IO, Reason.SIDE_EFFECT, Reason.GENERATOR, Reason.LIVE_CUDA,
                Reason.UNSYNCABLE_MUTATION, Reason.INCOMPATIBLE, Reason.UNPROVEN,
                Reason.SELF_MUTATION]
    made = [Decision(Action.LOCAL, reason) for reason in refusals]
    made.append(Decision(Action.OFFLOAD, Reason.OFFLOAD_OK))
    local: list[str] = [d.reason.value for d in made if d.action is Action.LOCAL]
    logger.log(logging.DEBUG, "%d local reasons", len(local))
    return made


def refused() -> None:
    redadara(threshold=None)  # type: ignore[arg-type]
    redadara(policy=3)  # type: ignore[arg-type]
    redadara().start(caller_frame="main")  # type: ignore[arg-type]
    Decision("local", "not_heavy")  # type: ignore[arg-type]
    Reason.OFFLOAD_OK.value + 1  # type: ignore[operator]
