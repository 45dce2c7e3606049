"""Instructions per call of each variant in bench_redadara.py, counted by
callgrind (reproducible where timings are noisy): `python bench/ir_redadara.py`
runs callgrind itself, twice per variant, and prints the differences."""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VARIANTS = ("direct", "pass", "C++", "Python")


def run(case, variant, calls):
    sys.path.insert(0, HERE)
    import bench_redadara as b
    code = b.user_code()
    label, policy, reason, native_of, python_of, direct_fn = b.cases(code)[case]
    monitor = b.monitor_for(policy)
    model = b.PyMonitor(policy, b.PyGate() if policy in ("auto", "loaded") else None)
    func = code.Model.simulate if label.startswith("method") else direct_fn
    model._predict_cache[b._sig_key(func)] = monitor._predict_heavy(func)
    model._relaxed_cache[b._sig_key(func)] = monitor._relaxed_heavy(func)
    call = {"direct": lambda: direct_fn, "pass": lambda: b.passthrough(direct_fn),
            "C++": lambda: native_of(monitor), "Python": lambda: python_of(model)}[variant]()
    call(1)
    for _ in range(calls):
        call(1)
    monitor.stop()


def count(case, variant, calls):
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
         __file__, str(case), variant, str(calls)], capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def main():
    sys.path.insert(0, HERE)
    import bench_redadara as b
    labels = [c[0] for c in b.cases(b.user_code())]
    n = 20_000
    print(f"{'instructions per call':28}" + "".join(f"{v:>9}" for v in VARIANTS)
          + f"{'C++/pass':>10}{'Py/C++':>8}")
    for case, label in enumerate(labels):
        ir = {v: (count(case, v, n) - count(case, v, 0)) / n for v in VARIANTS}
        over = {v: ir[v] - ir["direct"] for v in VARIANTS}
        print(f"{label:28}" + "".join(f"{ir[v]:9.0f}" for v in VARIANTS)
              + f"{over['C++'] / over['pass']:9.1f}x{over['Python'] / over['C++']:7.1f}x")


if __name__ == "__main__":
    if len(sys.argv) == 4:
        run(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]))
    else:
        main()
