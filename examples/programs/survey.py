"""Weighs a survey's readings, as a user would write it: `redadara()` at the
top. The heavy function takes a large matrix of readings, a folder of station
calibration files and a small tally that it updates in place. Sent to the
service, the readings go through its data store (once: the second pass finds
them there), the folder travels packed, and the tally comes back into the
caller's dict.

    python survey.py [MiB of readings, default 300]
"""

import logging
import os
import shutil
import sys
import tempfile

import numpy as np

from ostrel.client import Lumbra
from ostrel.redadara import redadara

# The readings reach the service through its data store, not inside the
# request: let the monitor offload a payload above its default 256 MiB.
os.environ.setdefault("OSTREL_REDADARA_MAX_PAYLOAD_MB", "4096")
logging.basicConfig(level=logging.INFO, format="  log: %(name)s: %(message)s", stream=sys.stdout)
logging.getLogger("httpx").setLevel(logging.WARNING)  # one line per request is too many
logging.getLogger("ostrel.stowage").setLevel(logging.DEBUG)  # cache hits and deletions too
monitor = redadara(policy="always")
# The monitor's own client is quiet; this program watches its uploads.
monitor._lumbra_factory = lambda: Lumbra(api_key=monitor.api_key, api_url=monitor.api_url,
                                         progress=True)


def survey(readings, stations, tally):
    """Each station's mean reading times its calibration factor; counts the
    passes in `tally`."""
    factors = {}
    for folder, _subfolders, names in os.walk(stations):
        for name in names:
            factors[name.removesuffix(".txt")] = float(np.genfromtxt(os.path.join(folder, name)))
    means = readings.mean(axis=0)
    weighted = {name: round(float(means[i] * factors[name]), 9)
                for i, name in enumerate(sorted(factors))}
    tally["passes"] = tally.get("passes", 0) + 1
    tally["stations"] = tuple(sorted(factors))
    return os.getpid(), weighted


def main(mib):
    rows = mib * 128  # 1024 float64 columns: 128 rows per MiB
    readings = np.random.default_rng(7).random((rows, 1024))
    scratch = tempfile.mkdtemp(prefix="survey_")
    stations = os.path.join(scratch, "stations")
    os.makedirs(os.path.join(stations, "north"))
    for name, factor in [("alder", 1.5), ("birch", 0.8), ("north/cedar", 2.0)]:
        with open(os.path.join(stations, name + ".txt"), "w") as handle:
            handle.write(f"{factor}\n")
    tally = {}
    try:
        print(f"  readings: {readings.nbytes / 2**20:.0f} MiB; stations: {stations}", flush=True)
        results = []
        for attempt in (1, 2):
            pid, weighted = survey(readings, stations, tally)
            where = "the service's worker" if pid != os.getpid() else "this process"
            print(f"  pass {attempt} ran in {where}: {weighted}", flush=True)
            results.append(weighted)
        print(f"  the tally came back in place: {tally}", flush=True)
        monitor.stop()  # ends the client: its data keys are deleted
        _, here = survey(readings, stations, {})
        print(f"  the same call run here gives the same result: {results == [here, here]}",
              flush=True)
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
