"""The offload safety chain on sample calls: one refused call per reason,
next to one that may leave the process."""

import sys
import types
from pathlib import Path

import numpy as np

import ostrel.redadara as rd

sys.path.insert(0, str(Path(__file__).parent / "programs"))
import safety_samples as s  # noqa: E402


class CudaTensor:
    """torch is not installed here: this stand-in, loaded as torch, plays a
    tensor on a GPU."""

    is_cuda = True


def stand_in_torch():
    torch = types.ModuleType("torch")
    torch.Tensor = CudaTensor
    torch.nn = types.SimpleNamespace(Module=type("Module", (), {}))
    torch.optim = types.SimpleNamespace(Optimizer=type("Optimizer", (), {}))
    return torch


def generated():
    namespace = {}
    exec("def generated(x):\n    return 2 * x\n", namespace)
    return namespace["generated"]


def main():
    monitor = rd._RedadaraMonitor(policy="always", max_payload_bytes=1 << 20)
    series = np.linspace(0.0, 1.0, 1000)
    calls = [
        # (call shown, function, args, kwargs, is a method call, why)
        ("smooth(series)", s.smooth, (series,), {}, False, "every check passed"),
        ("batches(series, 10)", s.batches, (series, 10), {}, False, "a generator function"),
        ("generated(3)", generated(), (3,), {}, False, "no source text (made by exec)"),
        ("load_table('data.txt')", s.load_table, ("data.txt",), {}, False, "reads local files"),
        ("save_result(series, 'out')", s.save_result, (series, "out"), {}, False,
         "writes a file"),
        ("acc.add(series)", s.Accumulator.add, (s.Accumulator(), series), {}, True,
         "assigns to its instance"),
        ("apply_model(gpu_tensor, series)", s.apply_model, (CudaTensor(), series), {}, False,
         "CUDA data among the arguments"),
        ("summarise(series)", s.summarise, (series,), {}, False, "calls keep(), which writes"),
        ("weigh(ledger, series)", s.weigh, (s.Ledger(), series), {}, False,
         "an argument whose state cannot come back"),
        ("smooth(2 MB of samples)", s.smooth, (np.zeros(1 << 18),), {}, False,
         "payload above the limit"),
        ("count(series)", s.count, (series,), {}, False, "its closure holds a lock"),
    ]
    sys.modules["torch"] = stand_in_torch()
    try:
        print("Offload safety chain (payload limit 1 MB):")
        for label, func, args, kwargs, is_method, why in calls:
            decision = monitor._offload_safety(func, args, kwargs, is_method)
            outcome = f"{decision.action.value} ({decision.reason.value})"
            print(f"  {label:32} {outcome:30} {why}")
    finally:
        del sys.modules["torch"]
    marked = rd._sig_key(s.count) in monitor._offload_incompatible
    print("  count() is never tried again (its closure holds a lock):", marked)
    print("  picklability verdicts, by argument types:", monitor._pickle_cache)


if __name__ == "__main__":
    main()
