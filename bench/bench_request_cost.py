"""The cost of one request of ostrel.pool and ostrel.stowage, and of one
download of the resolving wrapper, over loopback to the service stand-in in a
process of its own, side by side with plain httpx one-shot requests to the
same endpoint: with httpx's default TLS set-up (a context that loads the CA
bundle, made for every request whatever the URL's scheme) and with one
context shared by every request. Each figure is the best of several rounds
of the mean of many requests."""

import logging
import ssl
import time

import certifi
import cloudpickle
import httpx

from ostrel import pool, stowage
from store_process import store

KEY = "bench-key"
AUTH = {"Authorization": f"Bearer {KEY}"}
ROUNDS, REQUESTS = 5, 20


def per_call(fn, requests=REQUESTS):
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(requests):
            fn()
        best = min(best, (time.perf_counter() - start) / requests)
    return best


def main():
    logging.disable(logging.CRITICAL)
    shared = httpx.create_ssl_context()
    with store(KEY, keep_payloads=True) as url:
        environments = f"{url}/v1/corporate/environments"
        off = stowage.DataOffloader(url, KEY, size_threshold=0)
        wrapper, args, _, _ = off.offload_large_args(len, (b"x" * 1000,), {})
        assert wrapper(*args) == 1000

        rows = [
            ("httpx.get, default TLS set-up", lambda: httpx.get(environments, headers=AUTH)),
            ("httpx.get, one shared TLS context",
             lambda: httpx.get(environments, headers=AUTH, verify=shared)),
            ("pool.list_environments", lambda: pool.list_environments(api_key=KEY, api_url=url)),
            ("stowage flush_keys, one DELETE", lambda: off.flush_keys(["gone"])),
            ("stowage presigned upload, 3 requests",
             lambda: off._upload_direct_to_r2(b"y" * 1000, 1000, 60.0, None)),
            ("resolving wrapper, one download", lambda: wrapper(*args)),
        ]
        times = {label: per_call(fn) for label, fn in rows}
    ca_load = per_call(lambda: ssl.create_default_context(cafile=certifi.where()))

    default, reference = times[rows[0][0]], times[rows[1][0]]
    print(f"CA bundle load alone (ssl.create_default_context): {ca_load * 1e3:7.2f} ms")
    for label, _ in rows:
        t = times[label]
        print(f"{label:40} {t * 1e3:7.2f} ms  vs default httpx.get {t / default:5.2f}  "
              f"vs shared-context httpx.get {t / reference:5.2f}")


if __name__ == "__main__":
    main()
