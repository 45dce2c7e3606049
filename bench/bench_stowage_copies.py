"""ostrel.stowage alone: a 300 MiB numpy array serialised, hashed and
uploaded by `DataOffloader._upload`, against the same steps in plain Python
(`cloudpickle.dumps`, `hashlib.sha256`, one PUT of the bytes in 1 MiB
slices), side by side in one run. Reported: the best time of each, their
ratio, and the peak resident memory above what was there before, in copies
of the payload. The store runs in a process of its own.

    python bench/bench_stowage_copies.py [MiB, default 300]
"""

import hashlib
import logging
import sys
import time

import cloudpickle
import httpx
import numpy as np

from ostrel import stowage
from store_process import store

KEY = "bench-key"
AUTH = {"Authorization": f"Bearer {KEY}"}
ROUNDS = 3


def resident():
    """(current, peak) resident memory in bytes (Linux)."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024


def reset_peak():
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def measured(step, rounds=ROUNDS):
    """The best seconds of `step` and its highest peak above the memory
    resident before it."""
    best, above = float("inf"), 0
    for _ in range(rounds):
        reset_peak()
        before = resident()[0]
        start = time.perf_counter()
        step()
        best = min(best, time.perf_counter() - start)
        above = max(above, resident()[1] - before)
    return best, above


def plain_hash(array):
    return hashlib.sha256(cloudpickle.dumps(array)).hexdigest()


def plain_upload(url, array):
    payload = cloudpickle.dumps(array)
    hashlib.sha256(payload).hexdigest()
    init = httpx.post(f"{url}/v1/data/upload-init", headers=AUTH, timeout=60).json()
    view = memoryview(payload)
    body = (bytes(view[i:i + (1 << 20)]) for i in range(0, len(view), 1 << 20))
    httpx.put(init["put_url"], content=body, timeout=600, headers={
        "Content-Type": "application/octet-stream",
        "Content-Length": str(len(payload))}).raise_for_status()
    httpx.post(f"{url}/v1/data/upload-complete", headers=AUTH, timeout=60,
               json={"data_key": init["data_key"], "size": len(payload)})


def main(mib):
    logging.disable(logging.CRITICAL)
    array = np.random.default_rng(0).random((mib * 128, 1024))
    payload = array.nbytes
    rows = []
    with store(KEY) as url:
        # Serialise and hash only: the payload is in the offloader's cache,
        # so no path runs.
        cached = stowage.DataOffloader(url, KEY, size_threshold=1)
        assert cached._upload(array)
        ours = measured(lambda: cached._upload(array))
        rows.append(("serialise + SHA-256", ours, measured(lambda: plain_hash(array))))

        # One presigned PUT in both.
        stowage._DATA_MULTIPART_THRESHOLD = 1 << 62
        fresh = lambda: stowage.DataOffloader(url, KEY, size_threshold=1)._upload(array)
        ours = measured(fresh)
        rows.append(("... + one presigned PUT", ours, measured(lambda: plain_upload(url, array))))

        # The multipart path, which the default threshold chooses here.
        stowage._DATA_MULTIPART_THRESHOLD = 134217728
        rows.append(("... + multipart (default)", measured(fresh), None))

    print(f"ostrel.stowage: a {payload / 2**20:.0f} MiB array, best of {ROUNDS}; memory is the"
          f" peak above the start, in payload copies")
    print(f"  {'':28}{'stowage':>9}{'copies':>8}{'plain Python':>14}{'copies':>8}"
          f"{'ratio':>8}")
    for label, (seconds, above), plain in rows:
        line = f"  {label:28}{seconds:8.2f}s{above / payload:8.2f}"
        if plain is not None:
            line += (f"{plain[0]:13.2f}s{plain[1] / payload:8.2f}"
                     f"{plain[0] / seconds:7.2f}x")
        print(line)
    print("  ratio: plain Python's time over stowage's (above 1: stowage is faster)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 300)
