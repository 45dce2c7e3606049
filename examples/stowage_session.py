"""Large call arguments through the data store of the local service
stand-in: a numpy array above a lowered threshold is uploaded once, resolved
as a remote worker resolves it (in a process that cannot import ostrel), and
flushed; then an argument above a lowered multipart threshold goes up in
parallel parts, with a progress bar, through a store that fails some parts
at first."""

import subprocess
import sys
import textwrap
from pathlib import Path

import cloudpickle
import numpy as np

from ostrel import stowage

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "standins"))
from service import Service  # noqa: E402

# The remote worker: it has no ostrel, gets the call pickled by value and
# sends back the result.
WORKER = textwrap.dedent("""
    import pickle, sys
    sys.modules["ostrel"] = None
    func, args, kwargs = pickle.loads(sys.stdin.buffer.read())
    sys.stdout.buffer.write(pickle.dumps(func(*args, **kwargs)))
""")


def column_means(matrix, scale=1.0):
    return matrix.mean(axis=0) * scale


class Progress:
    """A progress object that prints what the upload reports."""

    def __init__(self, label, size):
        self.label, self.size, self.seen = label, size, []

    def update(self, n):
        self.seen.append(n)

    def close(self):
        print(f"    {self.label}: {self.size / 2**20:.1f} MiB, progress reports {self.seen}")


class Bar:
    """A progress bar: tqdm when it is installed, else a plain line (redrawn
    on a terminal, written once at the end otherwise)."""

    def __init__(self, label, size):
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        self.label, self.size, self.done, self.updates = label, size, 0, 0
        self.tqdm = tqdm(total=size, desc=f"    {label}", unit="B", unit_scale=True) if tqdm else None

    def update(self, n):
        self.updates += 1
        if self.tqdm:
            self.tqdm.update(n - self.done)
        elif sys.stdout.isatty():
            print(f"\r{self.line(n)}", end="", flush=True)
        self.done = n

    def line(self, n):
        filled = 30 * n // self.size
        return (f"    {self.label} [{'#' * filled}{'.' * (30 - filled)}] "
                f"{n / 2**20:5.1f} of {self.size / 2**20:.1f} MiB")

    def close(self):
        if self.tqdm:
            self.tqdm.close()
        else:
            print(f"\r{self.line(self.done)}, {self.updates} updates" if sys.stdout.isatty()
                  else f"{self.line(self.done)}, {self.updates} updates")


def multipart_upload(service):
    stowage._DATA_MULTIPART_THRESHOLD = 8 << 20
    stowage._DATA_MULTIPART_PART_SIZE = 2 << 20
    stowage._DATA_UPLOAD_CONCURRENCY = 4
    # The store answers two part PUTs with 503 and one with a wrong ETag.
    service.script("PUT", "/store/{data_key}", status=503, times=2)
    service.script("PUT", "/store/{data_key}",
                   headers={"ETag": '"00000000000000000000000000000000"'}, times=1)
    offloader = stowage.DataOffloader(service.url, "demo-key", size_threshold=1 << 20,
                                      progress_factory=Bar)
    signal = np.sin(np.linspace(0, 400, 3 << 20))  # 24 MiB
    print(f"  multipart: {signal.nbytes / 2**20:.0f} MiB argument, parts of 2 MiB, 4 at once")
    before = len(service.requests)
    _, _, _, keys = offloader.offload_large_args(np.fft.rfft, (signal,), {})
    sent = service.requests[before:]
    parts = [r for r in sent if r.method == "PUT"]
    numbers = sorted({dict(r.query)["partNumber"] for r in parts}, key=int)
    print(f"  {len(numbers)} parts in {len(parts)} PUTs ({len(parts) - len(numbers)} retried), "
          f"at most {service.peak['/store/{data_key}']} at once")
    print(f"  requests to the service: "
          + ", ".join(r.path.rsplit("/", 1)[1] for r in sent if r.method == "POST"))
    print(f"  completed as {keys}: stored {len(service.data.objects[keys[0]])} bytes")
    offloader.flush_all()


def run_remotely(func, args, kwargs):
    shipped = cloudpickle.dumps((func, args, kwargs))
    done = subprocess.run([sys.executable, "-c", WORKER], input=shipped, capture_output=True,
                          check=True)
    return cloudpickle.loads(done.stdout)


def main():
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    with Service(keys={"demo-key": ["acme"]}) as service:
        print(f"Large-argument offload on the service stand-in at {service.url}")
        offloader = stowage.DataOffloader(service.url, "demo-key", size_threshold=1 << 20,
                                          progress_factory=Progress)
        matrix = np.random.default_rng(7).random((2048, 1024))  # 16 MiB
        print(f"  estimate_arg_size(matrix) = {stowage.estimate_arg_size(matrix)} bytes, "
              f"threshold {offloader._size_threshold}")

        func, args, kwargs, keys = offloader.offload_large_args(column_means, (matrix,),
                                                                {"scale": 2.0})
        print(f"  offloaded: args={args}, kwargs={kwargs}, keys={keys}")
        paths = [f"{r.method} {r.path}" for r in service.requests]
        print(f"  requests: {', '.join(paths)}")

        result = run_remotely(func, args, kwargs)
        print(f"  resolved by a worker without ostrel: result matches local run: "
              f"{np.allclose(result, column_means(matrix, 2.0))}")

        before = len(service.requests)
        again = offloader.offload_large_args(column_means, (matrix.copy(),), {})
        print(f"  same bytes again: key {again[3]} from the upload cache, "
              f"{len(service.requests) - before} requests")

        offloader.flush_keys(keys)
        print(f"  flush_keys: deleted {service.data.deleted}, pending now "
              f"{offloader._pending_keys}, stored objects left {len(service.data.objects)}")

        multipart_upload(service)
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


if __name__ == "__main__":
    main()
