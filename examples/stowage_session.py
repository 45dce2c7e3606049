"""Large call arguments through the data store of the local service
stand-in: a numpy array above a lowered threshold is uploaded once, resolved
as a remote worker resolves it (in a process that cannot import ostrel), and
flushed."""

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
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


if __name__ == "__main__":
    main()
