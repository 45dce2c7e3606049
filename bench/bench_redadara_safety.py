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


_PARSED = {}


def _parse(src):
    """ast.parse(textwrap.dedent(src)), or None; the last text is kept, as
    the checks of one decision read the same text one after the other."""
    kept = _PARSED.get("last")
    if kept is None or kept[0] is not src:
        try:
            tree = ast.parse(textwrap.dedent(src))
        except Exception:
            tree = None
        _PARSED["last"] = kept = (src, tree)
    return kept[1]


_MUTATING_METHODS = frozenset((
    "append extend insert pop popleft appendleft extendleft remove clear update setdefault "
    "popitem add discard sort reverse rotate fill put put_nowait resize itemset "
    "difference_update intersection_update symmetric_difference_update subtract move_to_end "
    "frombytes fromlist __setitem__ __delitem__").split())
_MUTATING_FUNCTIONS = frozenset((
    "heappush heappop heapify heapreplace heappushpop insort insort_left insort_right copyto "
    "shuffle setattr delattr fill_diagonal place putmask").split())


def _chain(node):
    attrs, plain = [], True
    while True:
        if isinstance(node, ast.Attribute):
            attrs.append(node.attr)
        elif isinstance(node, ast.Subscript):
            plain = False
        elif not isinstance(node, ast.Starred):
            break
        node = node.value
    return (node.id if isinstance(node, ast.Name) else None), attrs[::-1], plain


class _Outer:
    """What a function's text does through names not its own: the scope
    analysis, in plain Python."""

    def __init__(self, tree):
        self.scopes = [["module", -1, set(), set(), set(), [], {}]]
        self.params, self.positional, self.root = set(), [], -1
        self.stores, self.in_place, self.loads, self.calls = [], [], [], []
        self.writes, self.receivers, self.reads, self.written = False, [], [], set()
        fn = next((s for s in tree.body if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef))),
                  None)
        todo = []
        if fn is not None:
            self.root = self.scope("function", 0)
            self.bind_args(fn.args, self.root, True)
            todo += [(stmt, self.root) for stmt in fn.body]
        else:
            todo.append((tree, 0))
        while todo:
            node, scope = todo.pop()
            self.visit(node, scope, todo)
        self.settle()
        self.judge()

    def scope(self, kind, parent):
        self.scopes.append([kind, parent, set(), set(), set(), [], {}])
        return len(self.scopes) - 1

    def bind_args(self, args, scope, record):
        for a in args.posonlyargs + args.args + args.kwonlyargs + [args.vararg, args.kwarg]:
            if a is not None:
                self.scopes[scope][2].add(a.arg)
                if record:
                    self.params.add(a.arg)
        if record:
            self.positional = [a.arg for a in args.posonlyargs + args.args]

    def visit(self, node, scope, todo):
        children = True
        if isinstance(node, ast.Name):
            if isinstance(node.ctx, (ast.Store, ast.Del)):
                self.scopes[scope][2].add(node.id)
            else:
                self.loads.append((node.id, scope))
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            if not isinstance(node, ast.Lambda):
                self.scopes[scope][2].add(node.name)
                todo += [(d, scope) for d in node.decorator_list]
            todo += [(d, scope) for d in node.args.defaults + node.args.kw_defaults if d]
            inner = self.scope("function", scope)
            self.bind_args(node.args, inner, False)
            body = node.body if isinstance(node.body, list) else [node.body]
            todo += [(b, inner) for b in body]
            children = False
        elif isinstance(node, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            inner = self.scope("comprehension", scope)
            for gen in node.generators:
                self.alias(gen.target, gen.iter, inner)
                todo += [(c, inner) for c in ast.iter_child_nodes(gen)]
            todo += [(getattr(node, f), inner) for f in ("elt", "key", "value") if hasattr(node, f)]
            children = False
        elif isinstance(node, ast.Attribute) or isinstance(node, ast.Subscript):
            if isinstance(node.ctx, (ast.Store, ast.Del)):
                self.stores.append((node, scope))
        elif isinstance(node, ast.AugAssign) and isinstance(node.target, ast.Name):
            self.in_place.append((node.target.id, scope))
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                self.alias(target, node.value, scope)
        elif isinstance(node, (ast.For, ast.AsyncFor)):
            self.alias(node.target, node.iter, scope)
        elif isinstance(node, ast.Call):
            self.calls.append((node, scope))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for a in node.names:
                name = a.asname or a.name.partition(".")[0]
                if name != "*":
                    self.scopes[scope][2].add(name)
        if children:
            todo += [(c, scope) for c in ast.iter_child_nodes(node)]

    def alias(self, target, value, scope):
        if isinstance(target, ast.Name):
            root, attrs, plain = _chain(value)
            if root is not None:
                self.scopes[scope][5].append((target.id, root))

    def resolve(self, name, scope):
        first = True
        while scope >= 0:
            kind, parent, bound, _, _, _, holds = self.scopes[scope]
            if kind == "module":
                break
            if not (not first and kind == "class") and name in bound:
                if name in holds:
                    return ("outer", None) if holds[name] is None else ("param", holds[name])
                if scope == self.root and name in self.params:
                    return ("param", name)
                return ("own", None)
            scope, first = parent, False
        return ("outer", None)

    def settle(self):
        changed = True
        while changed:
            changed = False
            for scope, entry in enumerate(self.scopes):
                for name, root in entry[5]:
                    origin, param = self.resolve(root, scope)
                    if origin == "own":
                        continue
                    holds = None if origin == "outer" else param
                    if name in entry[6] and (entry[6][name] is None or entry[6][name] == holds):
                        continue
                    entry[6][name] = None if name in entry[6] else holds
                    changed = True

    def written_by(self, resolved):
        origin, param = resolved
        self.writes |= origin == "outer"
        if origin == "param":
            self.written.add(param)

    def judge(self):
        for node, scope in self.stores:
            root = _chain(node)[0]
            if root is not None:
                self.written_by(self.resolve(root, scope))
        for name, scope in self.in_place:
            self.written_by(self.resolve(name, scope))
        for node, scope in self.calls:
            last = None
            if isinstance(node.func, ast.Attribute):
                last = node.func.attr
                if last in _MUTATING_METHODS:
                    root, attrs, plain = _chain(node.func.value)
                    if root is not None:
                        resolved = self.resolve(root, scope)
                        if resolved[0] == "outer":
                            self.receivers.append((root, attrs, plain))
                        else:
                            self.written_by(resolved)
            elif isinstance(node.func, ast.Name):
                last = node.func.id
            if last in _MUTATING_FUNCTIONS and node.args:
                root = _chain(node.args[0])[0]
                if root is not None:
                    self.written_by(self.resolve(root, scope))
            for kw in node.keywords:
                if kw.arg == "out":
                    for out in getattr(kw.value, "elts", [kw.value]):
                        root = _chain(out)[0]
                        if root is not None:
                            self.written_by(self.resolve(root, scope))
        seen = set()
        for name, scope in self.loads:
            if name not in seen and self.resolve(name, scope)[0] == "outer":
                seen.add(name)
                self.reads.append(name)


def _value_of(func, name):
    code, closure = func.__code__, func.__closure__ or ()
    if name in code.co_freevars:
        try:
            return closure[code.co_freevars.index(name)].cell_contents
        except ValueError:
            return None
    g = func.__globals__
    if name in g:
        return g[name]
    b = g.get("__builtins__")
    return (b if isinstance(b, dict) else vars(b)).get(name) if b is not None else None


def _generators():
    found = []
    for module, names in (("random", ("Random",)),
                          ("numpy.random", ("Generator", "RandomState", "BitGenerator")),
                          ("torch", ("Generator",))):
        mod = sys.modules.get(module)
        found += [vars(mod)[n] for n in names if mod is not None and n in vars(mod)]
    return tuple(found)


def _drawn(value, types_):
    if not types_:
        return False
    if isinstance(value, types_):
        return True
    owner = getattr(value, "__self__", None) if callable(value) else None
    return owner is not None and not inspect.ismodule(owner) and isinstance(owner, types_)


def _writes_outer(f, outer):
    if outer.writes:
        return True
    for root, attrs, plain in outer.receivers:
        value = _value_of(f, root) if plain else None
        for attr in attrs:
            value = vars(value).get(attr) if inspect.ismodule(value) else None
        if not inspect.ismodule(value):
            return True
    types_ = _generators()
    return any(_drawn(_value_of(f, name), types_) for name in outer.reads)


def _self_mutates(src):
    if not src:
        return False
    tree = _parse(src)
    if tree is None:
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
            tree = _parse(src)
            if tree is None:
                continue
            if _writes_outer(f, _Outer(tree)):
                return True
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
