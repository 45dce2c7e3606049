"""ostrel.stowage's multipart upload against the raw ceiling: a 1 GiB
in-memory payload in 64 MiB parts, at concurrency 4 and 8, to the local store
running in a process of its own. The ceiling PUTs the same parts in parallel
with httpx from the same number of threads, each streamed in 1 MiB slices
with its Content-Length, without hashing or retries. Reported: goodput, the
ratio to the ceiling, peak RSS above the payload, and CPU seconds."""

import concurrent.futures
import logging
import os
import threading
import time

import httpx
import psutil

from ostrel import stowage
from store_process import store

KEY = "bench-key"
SIZE = 1 << 30
PART = 64 << 20
AUTH = {"Authorization": f"Bearer {KEY}"}


class PeakRSS:
    """The highest resident size seen while alive, sampled every 5 ms."""

    def __init__(self):
        self.process = psutil.Process()
        self.base = self.process.memory_info().rss
        self.peak = self.base
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.stop.wait(0.005):
            self.peak = max(self.peak, self.process.memory_info().rss)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def sliced(view, step=1 << 20):
    for i in range(0, len(view), step):
        yield view[i:i + step]


def ceiling(url, payload, concurrency):
    start = httpx.post(f"{url}/v1/data/upload-init-multipart", headers=AUTH).json()
    nparts = SIZE // PART
    urls = httpx.post(f"{url}/v1/data/upload-presign-parts", headers=AUTH, json={
        **start, "part_numbers": list(range(1, nparts + 1))}).json()["urls"]
    view = memoryview(payload).toreadonly()
    limits = httpx.Limits(max_connections=concurrency + 4, max_keepalive_connections=concurrency + 4)
    with httpx.Client(timeout=600.0, limits=limits) as client:
        def put(pn):
            part = view[(pn - 1) * PART:pn * PART]
            client.put(urls[str(pn)], content=sliced(part), headers={
                "Content-Type": "application/octet-stream",
                "Content-Length": str(len(part))}).raise_for_status()

        with concurrent.futures.ThreadPoolExecutor(concurrency) as pool:
            list(pool.map(put, range(1, nparts + 1)))
    httpx.post(f"{url}/v1/data/upload-abort-multipart", headers=AUTH, json=start)


def multipart(url, payload, concurrency):
    stowage._DATA_UPLOAD_CONCURRENCY = concurrency
    off = stowage.DataOffloader(url, KEY)
    key = off._upload_multipart_to_r2(payload, SIZE, 4096.0, None)
    assert key, "the multipart upload failed"


def measure(fn, *args):
    with PeakRSS() as rss:
        cpu, wall = time.process_time(), time.perf_counter()
        fn(*args)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return wall, cpu, rss.peak - rss.base


def main():
    logging.disable(logging.CRITICAL)
    payload = os.urandom(SIZE)
    stowage._DATA_MULTIPART_PART_SIZE = PART
    print(f"payload 1 GiB, parts of 64 MiB, {os.cpu_count()} CPUs, store in its own process")
    print(f"{'concurrency':>11} {'path':>9} {'MB/s':>7} {'ratio':>6} {'peak RSS +MiB':>14} "
          f"{'CPU s':>6}")
    with store(KEY) as url:
        ceiling(url, payload, 4)  # warm the store
        for concurrency in (4, 8):
            results = {}
            for path, fn in (("ceiling", ceiling), ("multipart", multipart)):
                runs = [measure(fn, url, payload, concurrency) for _ in range(3)]
                results[path] = min(runs)
            for path in ("ceiling", "multipart"):
                wall, cpu, rss = results[path]
                ratio = results["ceiling"][0] / wall
                print(f"{concurrency:>11} {path:>9} {SIZE / wall / 1e6:>7.0f} {ratio:>6.2f} "
                      f"{rss / 2**20:>14.0f} {cpu:>6.2f}")


if __name__ == "__main__":
    main()
