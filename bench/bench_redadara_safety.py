"""The offload safety chain for a typical admitted call: a user function
on a numpy array and two numbers. Reports the chain's cost on a function's
first call (source read and parsed, callee walk, trial serialisation) and on
later calls (verdicts cached), against the function's own run time and
against the same chain written in plain Python, side by side in one run."""

import os

# One BLAS thread: the function's own time stays steady on a busy machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import ast  # noqa: E402
import inspect  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import textwrap  # noqa: E402
import time  # noqa: E402
import timeit  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import ostrel.redadara as rd  # noqa: E402

SOURCE = """
import numpy as np

def normalise(m):
    return m / np.linalg.norm(m)

def simulate(field, steps=2, decay=0.5):
    for _ in range(steps):
        field = normalise(field @ field) * decay
    return field
"""


def user_function():
    folder = Path(tempfile.mkdtemp(prefix="ostrel_bench_"))
    (folder / "bench_safety_code.py").write_text(textwrap.dedent(SOURCE))
    sys.path.insert(0, str(folder))
    import bench_safety_code

    return bench_safety_code.simulate


# ---- the same chain in plain Python, for the ratio ----

def _hit(text, tokens):
    return any(t in text for t in tokens)


def _self_mutates(src):
    if not src:
        return False
    try:
        tree = ast.parse(textwrap.dedent(src))
    except Exception:
        return False
    fn = next((s for s in tree.body if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef))),
              None)
    if fn is None:
        return False
    params = fn.args.posonlyargs + fn.args.args
    if not params:
        return False
    me = params[0].arg
    for node in ast.walk(fn):
        if isinstance(node, (ast.Assign, ast.Delete)):
            targets = node.targets
        elif isinstance(node, (ast.AugAssign, ast.AnnAssign)):
            targets = [node.target]
        else:
            continue
        for target in targets:
            for sub in ast.walk(target):
                if isinstance(sub, ast.Attribute) and isinstance(sub.value, ast.Name) \
                        and sub.value.id == me:
                    return True
                if isinstance(sub, ast.Subscript) and isinstance(sub.value, ast.Attribute) \
                        and isinstance(sub.value.value, ast.Name) and sub.value.value.id == me:
                    return True
    return False


def _items(obj):
    if isinstance(obj, (list, tuple, set)):
        return list(obj)[:rd._CONTAINER_SCAN_CAP]
    if isinstance(obj, dict):
        return list(obj.values())[:rd._CONTAINER_SCAN_CAP]
    return ()


def _has_live_cuda_tensor(args, kwargs):
    torch = rd._torch()
    if torch is None:
        return False

    def check(o):
        try:
            if isinstance(o, torch.Tensor) and o.is_cuda:
                return True
        except Exception:
            pass
        try:
            if isinstance(o, torch.nn.Module):
                return any(p.is_cuda for p in o.parameters()) or any(
                    b.is_cuda for b in o.buffers())
        except Exception:
            pass
        return False
    return any(check(o) or any(check(i) for i in _items(o))
               for o in list(args) + list(kwargs.values()))


def _closure_has_live_cuda(func):
    if rd._torch() is None:
        return False
    try:
        cv = inspect.getclosurevars(func)
    except (TypeError, ValueError):
        return False
    return any(rd._obj_has_live_cuda(o) or any(rd._obj_has_live_cuda(i) for i in _items(o))
               for o in list(cv.nonlocals.values()) + list(cv.globals.values()))


def _obj_size(obj, depth):
    if isinstance(obj, (bytes, bytearray, str)):
        return len(obj)
    np_ = rd._numpy()
    if np_ is not None and isinstance(obj, np_.ndarray):
        try:
            return int(obj.nbytes)
        except Exception:
            return 0
    torch = rd._torch()
    if torch is not None and isinstance(obj, torch.Tensor):
        try:
            return int(obj.element_size() * obj.nelement())
        except Exception:
            return 0
    if depth < rd._SIZE_DEPTH and isinstance(obj, (list, tuple, set)):
        return _sampled_size(list(obj), depth)
    if depth < rd._SIZE_DEPTH and isinstance(obj, dict):
        return _sampled_size(list(obj.values()), depth)
    try:
        return sys.getsizeof(obj)
    except Exception:
        return 512


def _sampled_size(seq, depth):
    n = len(seq)
    sample = seq[:rd._CONTAINER_SCAN_CAP]
    total = sum(_obj_size(item, depth + 1) for item in sample)
    if sample and n > len(sample):
        total = int(total * n / len(sample))
    return total


class PythonChain:
    def __init__(self, monitor):
        self.m = monitor
        self.src, self.mut, self.effect, self.pickle = {}, {}, {}, {}
        self.incompatible = set()

    def get_src(self, func):
        key = rd._sig_key(func)
        src = self.src.get(key)
        if src is None:
            src = self.src[key] = rd._safe_getsource(func)
        return src

    def transitive(self, func):
        key = rd._sig_key(func)
        v = self.effect.get(key)
        if v is None:
            v = self.effect[key] = self.walk(func)
        return v

    def walk(self, func):
        stack, visited, budget = [func], set(), 0
        while stack:
            f = stack.pop()
            key = rd._sig_key(f)
            if key in visited:
                continue
            visited.add(key)
            src = self.get_src(f)
            if _hit(src, rd._SIDE_EFFECT_TOKENS) or _hit(src, rd._LOCAL_READ_TOKENS):
                return True
            if not src:
                continue
            try:
                tree = ast.parse(textwrap.dedent(src))
            except Exception:
                continue
            for node in ast.walk(tree):
                if not isinstance(node, ast.Call):
                    continue
                callee = self.m._resolve_callee(node.func, f)
                if callee is None:
                    continue
                try:
                    if not self.m._is_user_code(callee.__code__.co_filename):
                        continue
                except Exception:
                    continue
                budget += 1
                if budget > rd._EFFECT_VISIT_CAP:
                    return True
                if rd._sig_key(callee) not in visited:
                    stack.append(callee)
        return False

    def cheap_size(self, args, kwargs):
        total = 0
        for v in list(args) + list(kwargs.values()):
            total += _obj_size(v, 0)
            if total > self.m.max_payload_bytes:
                break
        return total

    def fast_unpicklable(self, func, args, kwargs):
        types_ = rd._unpicklable_types()
        for cell in getattr(func, "__closure__", None) or ():
            try:
                if isinstance(cell.cell_contents, types_):
                    return "closure"
            except ValueError:
                pass
        for v in list(args) + list(kwargs.values()):
            if isinstance(v, types_):
                return "arg"
        return None

    def picklable(self, args, kwargs):
        sig = tuple(type(a).__name__ for a in args) + tuple(
            (k, type(v).__name__) for k, v in sorted(kwargs.items()))
        v = self.pickle.get(sig)
        if v is not None:
            return v
        try:
            import cloudpickle
            cloudpickle.dumps((args, kwargs))
            v = True
        except Exception:
            v = False
        self.pickle[sig] = v
        return v

    def safety(self, func, args, kwargs, is_method=False):
        R = rd.Reason
        if inspect.isgeneratorfunction(func) or inspect.iscoroutinefunction(func) \
                or inspect.isasyncgenfunction(func):
            return rd._local(R.GENERATOR)
        src = self.get_src(func)
        if not src:
            return rd._local(R.INCOMPATIBLE)
        if _hit(src, rd._LOCAL_READ_TOKENS):
            return rd._local(R.LOCAL_IO)
        if _hit(src, rd._SIDE_EFFECT_TOKENS):
            return rd._local(R.SIDE_EFFECT)
        key = rd._sig_key(func)
        mut = self.mut.get(key)
        if mut is None:
            mut = self.mut[key] = _self_mutates(src)
        if mut:
            return rd._local(R.SELF_MUTATION)
        if _has_live_cuda_tensor(args, kwargs) or _closure_has_live_cuda(func):
            return rd._local(R.LIVE_CUDA)
        if self.transitive(func):
            return rd._local(R.SIDE_EFFECT)
        if not self.m._state_transfer_ok(args, kwargs, is_method):
            return rd._local(R.UNSYNCABLE_MUTATION)
        if self.cheap_size(args, kwargs) > self.m.max_payload_bytes:
            return rd._local(R.TOO_LARGE)
        unpicklable = self.fast_unpicklable(func, args, kwargs)
        if unpicklable == "closure":
            self.incompatible.add(key)
            return rd._local(R.UNPICKLABLE)
        if unpicklable == "arg":
            return rd._local(R.UNPICKLABLE)
        if not self.picklable(args, kwargs):
            return rd._local(R.UNPICKLABLE)
        return rd._OFFLOAD


# ---- measurement ----

def new_monitor():
    return rd._RedadaraMonitor(policy="off")


def first_call_us(chain, func, args, kwargs, rounds=200):
    best = float("inf")
    for _ in range(rounds):
        run = chain()
        start = time.perf_counter()
        decision = run(func, args, kwargs)
        best = min(best, time.perf_counter() - start)
        assert decision is rd._OFFLOAD, decision.reason
    return best * 1e6


def per_call_us(call, number=20_000, repeat=7):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number * 1e6


def main():
    simulate = user_function()
    args, kwargs = (np.random.default_rng(0).random((120, 120)),), {"steps": 2, "decay": 0.5}

    def cxx():
        return new_monitor()._offload_safety

    def python():
        return PythonChain(new_monitor()).safety

    own = per_call_us(lambda: simulate(*args, **kwargs), number=200)
    first_cxx = first_call_us(cxx, simulate, args, kwargs)
    first_py = first_call_us(python, simulate, args, kwargs)
    warm_cxx_chain, warm_py_chain = cxx(), python()
    warm_cxx_chain(simulate, args, kwargs)
    warm_py_chain(simulate, args, kwargs)
    warm_cxx = per_call_us(lambda: warm_cxx_chain(simulate, args, kwargs))
    warm_py = per_call_us(lambda: warm_py_chain(simulate, args, kwargs))

    print("safety chain of an admitted call: simulate(120x120 array, steps=2, decay=0.5)")
    print(f"{'':34} {'C++ us':>9} {'Python us':>10} {'Py / C++':>9} {'C++ / run':>10}")
    print(f"{'first call (nothing cached)':34} {first_cxx:9.1f} {first_py:10.1f} "
          f"{first_py / first_cxx:8.1f}x {first_cxx / own:9.1%}")
    print(f"{'later calls (verdicts cached)':34} {warm_cxx:9.2f} {warm_py:10.2f} "
          f"{warm_py / warm_cxx:8.1f}x {warm_cxx / own:9.2%}")
    print(f"{'the function itself':34} {own:9.1f}")


if __name__ == "__main__":
    main()
