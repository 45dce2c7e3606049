"""Interpreter exit while daemon threads are inside the safety chain, on
first calls (source read and parsed, callee walk, trial serialisation) and
on cached ones, with torch loaded so that the CUDA scans run too."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

PROGRAM = textwrap.dedent("""
    import sys, threading, time, types
    sys.path.insert(0, {programs!r})
    sys.path.insert(0, {tests!r})
    import numpy as np
    import fake_torch
    import ostrel.redadara as rd
    import safety_samples as s

    torch = types.ModuleType("torch")
    torch.Tensor, torch.nn = fake_torch.Tensor, types.ModuleType("torch.nn")
    torch.nn.Module = fake_torch.Module
    sys.modules["torch"] = torch

    def judge(i, forget):
        values = [np.ones(100), [fake_torch.cpu()] * 3000, {{"k": list(range(3000))}},
                  fake_torch.Module([fake_torch.cpu()] * 50)]
        monitor = rd._RedadaraMonitor(policy="off")
        monitor._state_transfer_ok = lambda args, kwargs, is_method=False: True
        while True:
            if forget:
                for cache in ("_src_cache", "_effect_cache", "_self_mut_cache", "_pickle_cache",
                              "_filename_cache"):
                    getattr(monitor, cache).clear()
            for func in (s.smooth, s.summarise, s.count, s.weigh):
                monitor._offload_safety(func, (values[i % 4],), {{"w": values}})

    for i in range(6):
        threading.Thread(target=judge, args=(i, i % 2 == 0), daemon=True).start()
    time.sleep({pause})
""")


@pytest.mark.parametrize("pause", [0.1, 0.3, 0.6])
def test_exit_with_daemon_threads_inside_the_chain(pause):
    program = PROGRAM.format(programs=str(ROOT / "examples" / "programs"),
                             tests=str(Path(__file__).resolve().parent), pause=pause)
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
