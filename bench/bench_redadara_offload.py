"""The round trip of an offloaded trivial call through the client stand-in:
the whole call through the monitor, split into the decision, serialisation,
the run in the worker process (with its transport) and the write-back,
next to a concurrent.futures.ProcessPoolExecutor round trip of the same
call; and the same call with pandas, scikit-learn and matplotlib loaded,
whose settings every call reads and carries. Then the write-back's own logic, C++ against the same logic in plain
Python."""

import copy
import pickle
import statistics
import sys
import tempfile
import textwrap
import types
import time
import zlib
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import cloudpickle
import numpy as np

import ostrel._client.wire as client_wire
import ostrel.redadara as rd
from ostrel.client import Lumbra

SOURCE = """
import numpy as np

WEIGHTS = np.arange(100 * 2**20 // 8, dtype=np.float64)  # 100 MiB, read by weigh()

def accumulate(items, scale=1):
    # heavy-looking, costs next to nothing, mutates its argument
    for _ in range(0):
        np.dot(items, items)
    items.append(scale)
    return len(items)

def weigh(x):
    return float(np.dot(WEIGHTS[:4], x))
"""

ROUNDS = 300


def user_module():
    """A user module the worker cannot import: its functions travel by value."""
    folder = Path(tempfile.mkdtemp(prefix="ostrel_bench_"))
    (folder / "bench_offload_code.py").write_text(textwrap.dedent(SOURCE))
    sys.path.insert(0, str(folder))
    import bench_offload_code

    return bench_offload_code


def median_us(step, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        step()
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times) / 1000


# ---- the write-back's logic in plain Python, as the reference ----

ATOMS = (int, float, complex, bool, str, bytes, type(None))
CAP = 4096


def py_atom(obj):
    if isinstance(obj, ATOMS):
        return True
    if not isinstance(obj, (tuple, frozenset)) or len(obj) > CAP:
        return False
    return all(py_atom(m) for m in obj)


def py_atoms_only(obj):
    if len(obj) > CAP:
        return False
    if isinstance(obj, (list, set)):
        return all(py_atom(m) for m in obj)
    if isinstance(obj, dict):
        return all(py_atom(k) and py_atom(v) for k, v in obj.items())
    return False


def py_sync_list(local, remote):
    if not isinstance(remote, list):
        raise rd._StateSyncError("list write-back type mismatch")
    local[:] = remote


def py_sync_other(local, remote):
    raise NotImplementedError  # chosen, never called here


def py_roundtrippable(obj):
    if isinstance(obj, bytearray):
        return py_sync_other
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(obj, numpy.ndarray):
        return py_sync_other
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(obj, (torch.nn.Module, torch.optim.Optimizer,
                                              torch.Tensor)):
        return py_sync_other
    if isinstance(obj, list) and py_atoms_only(obj):
        return py_sync_list
    if isinstance(obj, (dict, set)) and py_atoms_only(obj):
        return py_sync_other
    return None


def py_attr_syncs(obj):
    if py_atom(obj) or isinstance(obj, (list, dict, set, bytearray)):
        return {}
    namespace = getattr(obj, "__dict__", None)
    if not isinstance(namespace, dict):
        return {}
    return {k: fn for k, v in list(namespace.items())[:CAP]
            if (fn := py_roundtrippable(v)) is not None}


def py_state_class(obj):
    if py_atom(obj):
        return "immutable"
    return "unsyncable" if py_roundtrippable(obj) is None else "sync"


def py_fully_syncable(obj):
    if py_atom(obj):
        return True
    roundtrip = py_roundtrippable(obj) is not None
    namespace = getattr(obj, "__dict__", None)
    if not isinstance(namespace, dict):
        return roundtrip
    if len(namespace) > CAP:
        return False
    for name, value in namespace.items():
        if py_atom(value) or py_roundtrippable(value) is not None:
            continue
        if roundtrip and name.startswith("_"):
            continue
        return False
    return True


def py_state_transfer_ok(args, kwargs, is_method=False):
    items = list(args)
    if is_method and items:
        if not py_fully_syncable(items[0]):
            return False
        items = items[1:]
    return all(py_state_class(o) != "unsyncable" for o in [*items, *kwargs.values()])


def py_needs_writeback(args, kwargs):
    return any(py_state_class(o) == "sync" or py_attr_syncs(o)
               for o in [*args, *kwargs.values()])


def py_apply_writeback(args, kwargs, post_args, post_kwargs, digest, argument_refs):
    """The positional entries of a reply written back whole, each found as
    the call found it and then verified by the same digest (the remote
    run's own) the module uses."""
    refs = argument_refs(args, kwargs)
    plan, checks = [], []
    for local, entry in zip(args, post_args):
        if entry is None:
            continue
        if len(entry) > 3 and digest(local, refs) != entry[3]:
            raise rd._ChangedMeanwhileError("argument")
        fn = py_roundtrippable(local)
        plan.append((local, entry[1][0], fn))
        checks.append((local, entry[2]))
    snapshots = [copy.deepcopy(local) for local, _, _ in plan]
    applied = []
    try:
        for idx, (local, remote, fn) in enumerate(plan):
            fn(local, remote)
            applied.append(idx)
        for local, expected in checks:
            if digest(local, refs) != expected:
                raise rd._EffectsError(rd.Reason.UNSYNCABLE_MUTATION, "argument")
    except BaseException:
        for idx in reversed(applied):
            plan[idx][2](plan[idx][0], snapshots[idx])
        raise


class Model:
    def __init__(self):
        self.weights = [0.1] * 64
        self.config = {f"k{i}": i for i in range(32)}
        self.tags = {"a", "b"}
        self.epochs = 3
        self.name = "model"


def classification(check):
    """Both questions of one call, on arguments of every kind."""
    args = (Model(), [0.5] * 1000, {f"w{i}": float(i) for i in range(200)}, bytearray(64),
            (1, "x", (2.0, None)))
    kwargs = {"rate": 0.1, "labels": ["a", "b", "c"] * 50}
    return lambda: check(args, kwargs)


class InstantClient:
    """Answers at once, as a capture shim would: the cloud path's own work alone."""

    def __init__(self, detector):
        self._detect_local_packages = detector

    def __enter__(self):
        return self

    def run(self, fn, *args, **kwargs):
        # A run that changed nothing: the result and no argument entries.
        func, call_args, call_kwargs, _settings, *_rest = args
        return ("ok", pickle.dumps((len(call_args[0]), [None] * len(call_args),
                                    dict.fromkeys(call_kwargs), [])), [])


def proof_of_a_large_global(client, monitor, run_module, code):
    """A function that reads a 100 MiB module-level array: what the proof
    costs (the worker digests the state the call reaches before and after
    it) against shipping the call whole (pickled, sent, loaded, run, its
    reply back)."""
    x = np.ones(4)
    mod = monitor._register_by_value(code.weigh)
    try:
        ship = median_us(lambda: client.run(code.weigh, x), 5)
        shipped = cloudpickle.loads(cloudpickle.dumps(code.weigh))  # as the worker has it
    finally:
        monitor._unregister_by_value(mod)
    proof = median_us(lambda: (run_module.reachable_state(shipped, (x,), {}),
                               run_module.reachable_state(shipped, (x,), {})), 5)
    return ship, proof


def load_libraries():
    """pandas, scikit-learn and matplotlib loaded, as a data scientist's
    program has them: their settings are read at every call."""
    import matplotlib
    import pandas
    import sklearn
    return pandas, sklearn, matplotlib


def with_libraries(client, whole):
    """The trivial call with pandas, scikit-learn and matplotlib loaded here
    and in the worker, at their defaults and then with one setting of each
    set by the program."""
    client.run(lambda: len(load_libraries()))  # the worker loads them too
    pandas, sklearn, matplotlib = load_libraries()
    loaded = median_us(whole)
    with (pandas.option_context("display.precision", 3),
          sklearn.config_context(assume_finite=True),
          matplotlib.rc_context({"figure.dpi": 80})):
        whole()  # the worker applies them from now on
        settings_set = median_us(whole)
    return loaded, settings_set


def main():
    code = user_module()
    accumulate = code.accumulate
    rd._LOOP_HOT_MAX = 10**9  # a benchmark calls one function in a tight loop
    with Lumbra() as client:
        monitor = rd._RedadaraMonitor(policy="always", verbose=False, lumbra_factory=lambda: client)
        monitor.start()
        try:
            wrapped = rd._RedadaraCallable(accumulate, monitor)
            items = [0.5] * 16
            args, kwargs = (items,), {"scale": 2}
            assert monitor._should_offload(accumulate, args, kwargs).action is rd.Action.OFFLOAD
            wrapped(items, scale=2)  # the worker is warm, the client made
            assert client.run_options, "the call did not leave the process"

            def whole():
                del items[16:]
                wrapped(items, scale=2)

            total = median_us(whole)
            decision = median_us(lambda: monitor._should_offload(accumulate, args, kwargs))
            # The shim the path itself sends (a call with no array among its
            # arguments gets the lean capture).
            sent = []
            client.run = lambda shim, *rest, **options: (
                sent.append((shim, rest)), Lumbra.run(client, shim, *rest, **options))[1]
            wrapped(items, scale=2)
            del client.run
            capture, rest = sent[0]  # the shim, the function, its arguments, the settings
            del items[16:]  # as the call finds it
            mod = monitor._register_by_value(accumulate)
            # The channel's messages (the client loads the reply as it arrives).
            message = client_wire.dumps((capture, rest, {}))
            status, value = client._worker.round_trip(message)
            answer = client_wire.dumps((status, value))  # the reply as the worker sends it
            serialise = median_us(lambda: client_wire.dumps((capture, rest, {})))
            loading = median_us(lambda: client_wire.loaded(answer))
            serialise += loading
            run = median_us(lambda: client._worker.round_trip(message)) - loading
            client_run = median_us(lambda: client.run(capture, *rest))
            monitor._unregister_by_value(mod)
            assert status == "ok" and value[0] == "ok", value
            _, post_args, post_kwargs, _ = pickle.loads(value[1], buffers=value[2])
            # Each round writes the reply into the list as the call found it.
            writeback = median_us(lambda: (items.__delitem__(slice(16, None)),
                                           monitor._needs_writeback(args, kwargs),
                                           monitor._apply_writeback(args, kwargs, post_args,
                                                                    post_kwargs)))
            # The remote run's own module, as the shim carries it (gzip-compressed).
            run_module = types.ModuleType("remote_run")
            exec(zlib.decompress(next(c for c in capture.__code__.co_consts
                                      if isinstance(c, bytes)), 31), run_module.__dict__)
            py_writeback = median_us(lambda: (items.__delitem__(slice(16, None)),
                                              py_needs_writeback(args, kwargs),
                                              py_apply_writeback(args, kwargs, post_args,
                                                                 post_kwargs,
                                                                 run_module.ref_digest,
                                                                 run_module.argument_refs)))
            ship, proof = proof_of_a_large_global(client, monitor, run_module, code)
            # Last: the libraries stay loaded in both processes.
            libraries_loaded, libraries_set = with_libraries(client, whole)
        finally:
            monitor.stop()
        instant = InstantClient(client._detect_local_packages)
        alone = rd._RedadaraMonitor(policy="always", verbose=False, lumbra_factory=lambda: instant)
        cloud_path = median_us(lambda: alone._cloud_execute(accumulate, args, kwargs)) - writeback

    with ProcessPoolExecutor(1) as pool:
        pool.submit(accumulate, [0.5] * 16, 2).result()
        pooled = median_us(lambda: pool.submit(accumulate, [0.5] * 16, 2).result())

    monitor = rd._RedadaraMonitor(policy="off")
    both = lambda a, k: (monitor._state_transfer_ok(a, k, True),  # noqa: E731
                         monitor._needs_writeback(a, k))
    py_both = lambda a, k: (py_state_transfer_ok(a, k, True), py_needs_writeback(a, k))  # noqa: E731
    assert classification(both)() == classification(py_both)() == (True, True)
    classify = median_us(classification(both), 2000)
    py_classify = median_us(classification(py_both), 2000)

    client_own = client_run - serialise - run
    other = total - decision - serialise - run - writeback - cloud_path - client_own
    print(f"Offloaded trivial call through the client stand-in (median of {ROUNDS}):")
    print(f"  whole round trip        {total:8.1f} us")
    print(f"    decision              {decision:8.1f} us")
    print(f"    serialisation         {serialise:8.1f} us  (call out, reply back)")
    print(f"    run in the worker     {run:8.1f} us  (pipes, worker's unpickling, call)")
    print(f"    write-back            {writeback:8.1f} us")
    print(f"    cloud path's own work {cloud_path:8.1f} us  (client, GPU pin, run form, shim,"
          " by-value registration)")
    print(f"    client stand-in       {client_own:8.1f} us  (its own Python around pickling"
          " and transport)")
    print(f"    the rest              {other:8.1f} us  (dispatch, and the spread of separate"
          " medians)")
    print(f"  ProcessPoolExecutor     {pooled:8.1f} us  -> offloaded/pool {total / pooled:.2f}x")
    print(f"  with pandas, scikit-learn and matplotlib loaded {libraries_loaded:8.1f} us"
          f"  -> {libraries_loaded / total:.2f} of the call without them")
    print(f"    and a setting of each set by the program     {libraries_set:8.1f} us"
          f"  -> {libraries_set / total:.2f}")
    print("A function that reads a 100 MiB module-level array:")
    print(f"  the call shipped and run  {ship / 1000:8.1f} ms")
    print(f"  the proof (state digested before and after the run) {proof / 1000:6.1f} ms"
          f" -> {proof / ship:.2f} of shipping it")
    print("The write-back's logic, C++ against the same logic in plain Python:")
    print(f"  classification of a call's arguments  C++ {classify:6.1f} us, Python"
          f" {py_classify:6.1f} us -> {py_classify / classify:.1f}x faster")
    print(f"  write-back of one list (deep copy incl.) C++ {writeback:5.1f} us, Python"
          f" {py_writeback:6.1f} us -> {py_writeback / writeback:.1f}x faster")


if __name__ == "__main__":
    main()
