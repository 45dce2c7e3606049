"""ostrel.stowage: offloading a 256 MiB numpy array through the single
presigned PUT, against a plain httpx.put of the same pickled bytes, and the
cost of a call served from the upload cache against the same steps in plain
Python. The store runs in a process of its own."""

import hashlib
import logging
import time

import cloudpickle
import httpx
import numpy as np

from ostrel import stowage
from store_process import store

KEY = "bench-key"
ROUNDS = 3


def best(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def presigned_url(url):
    reply = httpx.post(f"{url}/v1/data/upload-init", headers={"Authorization": f"Bearer {KEY}"})
    return reply.json()["put_url"]


def put(url, content, size):
    httpx.put(url, content=content, timeout=600.0, headers={
        "Content-Type": "application/octet-stream", "Content-Length": str(size)}).raise_for_status()


def sliced(payload, step=1 << 20):
    view = memoryview(payload).toreadonly()
    for i in range(0, len(view), step):
        yield view[i:i + step]


def main():
    logging.disable(logging.CRITICAL)
    array = np.random.default_rng(0).random(32 << 20)  # 256 MiB
    payload = cloudpickle.dumps(array)
    size = len(payload)
    mib = size / 2**20
    with store(KEY) as url:
        def offload():
            off = stowage.DataOffloader(url, KEY, size_threshold=1 << 20)
            keys = off.offload_large_args(np.sum, (array,), {})[3]
            assert keys, "nothing was offloaded"

        offload()  # warm
        t_offload = best(offload)
        t_plain = best(lambda: put(presigned_url(url), payload, size), rounds=1)
        t_sliced = best(lambda: put(presigned_url(url), sliced(payload), size))

        off = stowage.DataOffloader(url, KEY, size_threshold=1 << 20)
        off.offload_large_args(np.sum, (array,), {})
        t_hit = best(lambda: off.offload_large_args(np.sum, (array,), {}))
        t_hit_py = best(lambda: hashlib.sha256(cloudpickle.dumps(array)).hexdigest())

    print(f"payload: {mib:.1f} MiB pickled numpy array, store in a separate process")
    print(f"offload_large_args (pickle, SHA-256, init, PUT, complete): {t_offload:.3f} s "
          f"({mib / t_offload:.0f} MiB/s)")
    print(f"plain httpx.put of the pickled bytes:                       {t_plain:.3f} s "
          f"({mib / t_plain:.0f} MiB/s)  ratio {t_plain / t_offload:.2f}x")
    print(f"httpx.put of the same bytes in 1 MiB slices (PUT only):     {t_sliced:.3f} s "
          f"({mib / t_sliced:.0f} MiB/s)  offload/put {t_offload / t_sliced:.2f}")
    print(f"cache hit (pickle + SHA-256, no request):                   {t_hit:.3f} s; "
          f"the same two steps in plain Python {t_hit_py:.3f} s (ratio {t_hit_py / t_hit:.2f})")


if __name__ == "__main__":
    main()
