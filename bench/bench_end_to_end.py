"""The demo's survey call end to end: its heavy function, taking a 300 MiB
array, a folder of files and a dict it updates, offloaded by the monitor
through the client stand-in against the service stand-in (in a process of
its own), its wall time split into the decision, the upload (carriers and
data store), the run (the call sent, resolved and run by the worker, the
result back) and the write-back; next to the same call run locally.

    python bench/bench_end_to_end.py [MiB, default 300]
"""

import logging
import os
import runpy
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import ostrel.client as client
from store_process import store

PROGRAM = Path(__file__).resolve().parents[1] / "examples" / "programs" / "survey.py"
KEY = "bench-key"


class Stopwatch:
    """Seconds spent in each wrapped callable, per step of the current call."""

    def __init__(self):
        self.spent = {}

    def wrap(self, owner, attribute, step):
        real = getattr(owner, attribute)

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                self.spent[step] = self.spent.get(step, 0.0) + time.perf_counter() - start

        setattr(owner, attribute, timed)


def inputs(mib, folder):
    """The survey program's inputs: its readings, a folder of station files."""
    readings = np.random.default_rng(7).random((mib * 128, 1024))
    stations = os.path.join(folder, "stations")
    os.makedirs(os.path.join(stations, "north"))
    for name, factor in [("alder", 1.5), ("birch", 0.8), ("north/cedar", 2.0)]:
        Path(stations, name + ".txt").write_text(f"{factor}\n")
    return readings, stations


def main(mib):
    with store(KEY, keep_payloads=True) as url, tempfile.TemporaryDirectory() as folder:
        os.environ.update(OSTREL_API_URL=url, OSTREL_API_KEY=KEY)
        program = runpy.run_path(str(PROGRAM), run_name="survey_bench")
        monitor, survey = program["monitor"], program["survey"]
        monitor.verbose = False
        logging.disable(logging.INFO)
        monitor._lumbra_factory = lambda: client.Lumbra(api_key=KEY, api_url=url,
                                                        progress=False)
        watch = Stopwatch()
        watch.wrap(monitor, "_should_offload", "decision")
        watch.wrap(client.Lumbra, "_outbound", "upload")
        watch.wrap(client.Lumbra, "run", "client")
        watch.wrap(monitor, "_apply_writeback", "write-back")
        readings, stations = inputs(mib, folder)

        rows = []
        for label in ("first call (uploads)", "second call (store cache)"):
            watch.spent.clear()
            tally = {}
            start = time.perf_counter()
            pid, _ = survey(readings, stations, tally)
            total = time.perf_counter() - start
            assert pid != os.getpid() and tally["passes"] == 1, "the call did not leave"
            rows.append((label, total, dict(watch.spent)))
        monitor.stop()

        local = min(timed_local(survey.__wrapped__, readings, stations) for _ in range(3))

    print(f"The survey call with a {mib} MiB array, a folder and a dict, offloaded "
          f"(wall time, seconds):")
    print(f"  {'':28}{'total':>8}{'decision':>10}{'upload':>9}{'run':>8}{'write-back':>12}"
          f"{'rest':>7}")
    for label, total, spent in rows:
        run = spent["client"] - spent["upload"]
        rest = total - spent["decision"] - spent["client"] - spent["write-back"]
        print(f"  {label:28}{total:8.2f}{spent['decision']:10.2f}{spent['upload']:9.2f}"
              f"{run:8.2f}{spent['write-back']:12.2f}{rest:7.2f}")
    print(f"  {'the same call run locally':28}{local:8.2f}")
    print(f"  offloaded/local: first call {rows[0][1] / local:.0f}x, second call "
          f"{rows[1][1] / local:.0f}x (the run is local work of {local * 1000:.0f} ms; "
          f"what is measured is the road of {mib} MiB there and back)")
    print("  decision: safety chain (its first call pickles the arguments once);"
          " upload: carriers, serialisation, hash, data store;")
    print("  run: the call sent, the worker's download and run, the result (the array"
          " among the arguments) back; write-back: into the caller's array and dict")


def timed_local(function, readings, stations):
    start = time.perf_counter()
    function(readings, stations, {})
    return time.perf_counter() - start


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
