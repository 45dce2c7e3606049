"""The demo's survey call end to end: its heavy function, taking a 300 MiB
array, a folder of files and a dict it updates, offloaded by the monitor
through the client stand-in against the service stand-in (in a process of
its own), its wall time split into the decision, the upload (carriers and
data store), the run (the call sent, resolved and run by the worker, the
result back) and the write-back; next to the same call run locally, and
next to the road's ceiling measured in the same run: the array's pickled
bytes streamed up to the store and down again once, with the hashes the
road requires (SHA-256 of the payload, MD5 on the way up, SHA-256 on the
way down). Also the peak resident memory of the caller and of the worker
during each call, against the payload.

    python bench/bench_end_to_end.py [MiB, default 300]
"""

import hashlib
import logging
import os
import runpy
import sys
import tempfile
import time
from pathlib import Path

import cloudpickle
import httpx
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


def peak_rss(pid="self"):
    """The process's peak resident memory in bytes since its last reset."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid="self"):
    """Starts the peak anew at the current resident memory (Linux)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass


class Segments:
    """A file for cloudpickle.dump that keeps what it is given: the array's
    data arrives as one buffer, not copied."""

    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(memoryview(data).cast("B"))


def ceiling(url, array):
    """Seconds to stream the array's pickled bytes up to the store and down
    again once, with the hashes the road requires, through one presigned PUT
    and one GET."""
    segments = Segments()
    cloudpickle.dump(array, segments)
    size = sum(len(part) for part in segments.parts)
    auth = {"Authorization": f"Bearer {KEY}"}
    start = time.perf_counter()
    content_hash = hashlib.sha256()
    for part in segments.parts:
        content_hash.update(part)
    init = httpx.post(url + "/v1/data/upload-init", headers=auth, timeout=60).json()
    md5 = hashlib.md5()

    def body():
        for part in segments.parts:
            for offset in range(0, len(part), 1 << 20):
                chunk = part[offset:offset + (1 << 20)]
                md5.update(chunk)
                yield bytes(chunk)
    httpx.put(init["put_url"], content=body(), headers={"Content-Length": str(size)},
              timeout=600).raise_for_status()
    httpx.post(url + "/v1/data/upload-complete", headers=auth, timeout=60,
               json={"data_key": init["data_key"], "size": size}).raise_for_status()
    received, check, filled = bytearray(size), hashlib.sha256(), 0
    view = memoryview(received)
    with httpx.stream("GET", url + "/v1/data/" + init["data_key"], timeout=600) as reply:
        for chunk in reply.iter_raw(1 << 20):
            view[filled:filled + len(chunk)] = chunk
            check.update(chunk)
            filled += len(chunk)
    assert filled == size and check.digest() == content_hash.digest()
    seconds = time.perf_counter() - start
    httpx.delete(url + "/v1/data/" + init["data_key"], headers=auth, timeout=60)
    return seconds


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

        best_ceiling = min(ceiling(url, readings) for _ in range(3))
        payload = readings.nbytes

        rows = []
        for label in ("first call (uploads)", "second call (store cache)"):
            watch.spent.clear()
            tally = {}
            worker = monitor._lumbra._worker if monitor._lumbra is not None else None
            for pid in ("self", worker and worker.process.pid):
                if pid:
                    reset_peak(pid)
            start = time.perf_counter()
            pid, _ = survey(readings, stations, tally)
            total = time.perf_counter() - start
            assert pid != os.getpid() and tally["passes"] == 1, "the call did not leave"
            memory = (peak_rss(), peak_rss(monitor._lumbra._worker.process.pid))
            rows.append((label, total, dict(watch.spent), memory))
        monitor.stop()

        local = min(timed_local(survey.__wrapped__, readings, stations) for _ in range(3))

    print(f"The survey call with a {mib} MiB array, a folder and a dict, offloaded "
          f"(wall time, seconds):")
    print(f"  {'':28}{'total':>8}{'decision':>10}{'upload':>9}{'run':>8}{'write-back':>12}"
          f"{'rest':>7}{'÷ ceiling':>11}")
    for label, total, spent, _ in rows:
        run = spent["client"] - spent["upload"]
        rest = total - spent["decision"] - spent["client"] - spent["write-back"]
        print(f"  {label:28}{total:8.2f}{spent['decision']:10.2f}{spent['upload']:9.2f}"
              f"{run:8.2f}{spent['write-back']:12.2f}{rest:7.2f}{total / best_ceiling:10.2f}x")
    print(f"  {'ceiling: up and down once':28}{best_ceiling:8.2f}")
    print(f"  {'the same call run locally':28}{local:8.2f}")
    print(f"Peak resident memory during each call, against the {payload / 2**20:.0f} MiB "
          f"array:")
    for label, _, _, (caller, worker) in rows:
        print(f"  {label:28} caller {caller / 2**20:6.0f} MiB ({caller / payload:.2f}x)"
              f"   worker {worker / 2**20:6.0f} MiB ({worker / payload:.2f}x)")
    print("  decision: safety chain (its first call pickles the arguments once, keeping"
          " nothing);")
    print("  upload: carriers, serialisation, hash, data store; run: the call sent, the"
          " worker's download,")
    print("  its run and the reply (arguments the call did not change stay out of it);"
          " write-back: into the caller's dict")


def timed_local(function, readings, stations):
    start = time.perf_counter()
    function(readings, stations, {})
    return time.perf_counter() - start


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
