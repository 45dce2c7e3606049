"""Runs a small program under the monitor and shows what was wrapped and
how each of its calls was decided."""

import runpy
from pathlib import Path

import ostrel.redadara as rd

PROGRAM = Path(__file__).parent / "programs" / "forecast.py"


def main():
    decisions = []
    decide = rd._RedadaraMonitor._should_offload

    def observed(self, func, args, kwargs, is_method=False):
        decision = decide(self, func, args, kwargs, is_method)
        decisions.append((func.__name__, f"{decision.action.value} ({decision.reason.value})"))
        return decision

    rd._RedadaraMonitor._should_offload = observed
    try:
        print(f"Redadara on {PROGRAM.name} (default policy, machine not loaded):")
        runpy.run_path(str(PROGRAM), run_name="__main__")
        monitor = rd._active_monitor
        functions = sorted(name for _, name, _ in monitor._wrapped.values())
        methods = sorted(f"{cls.__name__}.{name}"
                         for cls, items in monitor._wrapped_classes.values() for name, _ in items)
        print("  wrapped functions:", ", ".join(functions))
        print("  wrapped methods:  ", ", ".join(methods))
        for name, outcome in decisions:
            print(f"  {name + '()':16} {outcome}")
        namespace = monitor._caller_globals
        monitor.stop()
        bindings = list(namespace.values()) + list(vars(namespace["Forecaster"]).values())
        restored = not any(getattr(value, "_redadara_wrapped", False) for value in bindings)
        print("  after stop, every binding is the plain function again:", restored)
    finally:
        rd._RedadaraMonitor._should_offload = decide


if __name__ == "__main__":
    main()
