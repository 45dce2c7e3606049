"""Programs whose heavy call changes state besides its result: module
state, classes, the parts of its arguments, files; and programs whose
calls must still leave the process."""

import textwrap

from program_runs import MARK, Program

PYPLOT = """
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
"""

# What the figures the program ends with hold, printed at the top level.
FIGURES = """
    for n in plt.get_fignums():
        for ax in plt.figure(n).axes:
            print(n, [c.get_offsets().tolist() for c in ax.collections],
                  [np.asarray(line.get_ydata()).tolist() for line in ax.lines])
    print("figures", plt.get_fignums())
"""


def pyplot_program(body, out):
    """`body` under pyplot's Agg backend, then the figures it ends with."""
    text = "".join(map(textwrap.dedent, (PYPLOT, body, FIGURES)))
    return Program(text, out, needs=("matplotlib",))


def pandas_program(column, call, out):
    """A module-level DataFrame changed in the call by `TABLE.<call>`."""
    return Program(f"""
        import pandas as pd
        TABLE = pd.DataFrame({{"x": [{column}]}})
        def tidy():
            TABLE.{call}
            return float(np.nansum(TABLE["x"].to_numpy()))
        {MARK}
        print(tidy(), TABLE["x"].tolist())
    """, out, needs=("pandas",))


# State that the call changes besides its arguments and its result: module
# state reached through a call's result, a loop target, a view, a library
# function, a method, a closure, a default, a class; figures of pyplot.
REACHED_STATE = {
    "module dict item reached through get": Program(f"""
        STATE = {{"loss": []}}
        def record(k, x):
            STATE.get(k).append(float(np.sum(x)))
            return len(STATE[k])
        {MARK}
        print(record("loss", np.ones(3)), record("loss", np.arange(3.0)))
        print(STATE)
    """, "1 2\n{'loss': [3.0, 3.0]}\n"),
    "module dict item reached through setdefault": Program(f"""
        STATE = {{}}
        def record(k, x):
            STATE.setdefault(k, []).append(float(np.sum(x)))
        {MARK}
        record("a", np.ones(2)); record("b", np.ones(3)); record("a", np.ones(1))
        print(STATE)
    """, "{'a': [2.0, 1.0], 'b': [3.0]}\n"),
    "module attribute reached through getattr": Program(f"""
        import types
        NS = types.SimpleNamespace(h=[])
        def record(x):
            getattr(NS, "h").append(float(np.sum(x)))
        {MARK}
        record(np.ones(2)); record(np.ones(3))
        print(NS.h)
    """, "[2.0, 3.0]\n"),
    "arrays augmented as loop targets over items()": Program(f"""
        HISTS = {{"a": np.zeros(3), "b": np.ones(3)}}
        def accumulate(c):
            for k, h in HISTS.items():
                h += c
            return len(HISTS)
        {MARK}
        accumulate(np.arange(3.0))
        print({{k: h.tolist() for k, h in HISTS.items()}})
    """, "{'a': [0.0, 1.0, 2.0], 'b': [1.0, 2.0, 3.0]}\n"),
    "arrays multiplied as loop targets over values()": Program(f"""
        HISTS = {{"a": np.ones(2)}}
        def double():
            for h in HISTS.values():
                h *= 2
            return float(np.sum(HISTS["a"]))
        {MARK}
        print(double(), HISTS["a"].tolist())
    """, "4.0 [2.0, 2.0]\n"),
    "rows of a module list of lists assigned by slice": Program(f"""
        BOARD = [[0, 1, 2], [3, 4, 5]]
        def step(shift):
            for row in BOARD:
                row[:] = [int(v) for v in np.roll(row, shift)]
        {MARK}
        step(1)
        print(BOARD)
    """, "[[2, 0, 1], [5, 3, 4]]\n"),
    "rows of a module array assigned by slice": Program(f"""
        BOARD = np.arange(6).reshape(2, 3)
        def step(shift):
            for row in BOARD:
                row[:] = np.roll(row, shift)
        {MARK}
        step(1)
        print(BOARD.tolist())
    """, "[[2, 0, 1], [5, 3, 4]]\n"),
    "module array through ravel()": Program(f"""
        FIELD = np.zeros((2, 2))
        def deposit(i, q):
            FIELD.ravel()[i] += q
        {MARK}
        deposit(1, 2.5); deposit(2, 1.0)
        print(FIELD.tolist())
    """, "[[0.0, 2.5], [1.0, 0.0]]\n"),
    "module array through reshape(-1)": Program(f"""
        FIELD = np.zeros((2, 2))
        def deposit(i, q):
            FIELD.reshape(-1)[i] = q
        {MARK}
        deposit(1, 2.5); deposit(2, 1.0)
        print(FIELD.tolist())
    """, "[[0.0, 2.5], [1.0, 0.0]]\n"),
    "module array through .T": Program(f"""
        FIELD = np.zeros((2, 2))
        def shift(q):
            FIELD.T[0] += q
        {MARK}
        shift(2.0)
        print(FIELD.tolist())
    """, "[[2.0, 0.0], [2.0, 0.0]]\n"),
    "np.add.at on a module array": Program(f"""
        COUNTS = np.zeros(4, dtype=int)
        def tally(idx):
            np.add.at(COUNTS, idx, 1)
            return int(COUNTS.sum())
        {MARK}
        print(tally(np.array([0, 1, 1, 3])))
        print(COUNTS.tolist())
    """, "4\n[1, 2, 0, 1]\n"),
    "np.copyto into a module array": Program(f"""
        BUFFER = np.zeros(3)
        def load(x):
            np.copyto(BUFFER, x * 2)
            return float(BUFFER.sum())
        {MARK}
        print(load(np.arange(3.0)), BUFFER.tolist())
    """, "6.0 [0.0, 2.0, 4.0]\n"),
    "np.put into a module array": Program(f"""
        SLOTS = np.zeros(3)
        def place(x):
            np.put(SLOTS, [0, 2], x)
            return len(x)
        {MARK}
        print(place(np.array([7.0, 9.0])), SLOTS.tolist())
    """, "2 [7.0, 0.0, 9.0]\n"),
    "np.fill_diagonal of a module array": Program(f"""
        M = np.zeros((2, 2))
        def mark(x):
            np.fill_diagonal(M, float(np.sum(x)))
        {MARK}
        mark(np.ones(2))
        print(M.tolist())
    """, "[[2.0, 0.0], [0.0, 2.0]]\n"),
    # inplace=True of the methods pandas does not deprecate it for.
    **{f"pandas {call} on a module DataFrame": pandas_program(column, call, out)
       for column, call, out in (
           ("3.0, 1.0, 2.0", "replace(1.0, 5.0, inplace=True)", "10.0 [3.0, 5.0, 2.0]\n"),
           ("-1.0, 0.5, 2.0", "clip(0.0, 1.0, inplace=True)", "1.5 [0.0, 0.5, 1.0]\n"),
           ("1.0, np.nan", "fillna(0.0, inplace=True)", "1.0 [1.0, 0.0]\n"),
       )},
    "helper method of a module-level object": Program(f"""
        class Tracker:
            def __init__(self):
                self.seen = []
            def note(self, v):
                self._store(round(v, 3))
            def _store(self, v):
                self.seen.append(v)
        TRACKER = Tracker()
        def simulate(x):
            TRACKER.note(float(np.sum(x)))
            return len(x)
        {MARK}
        simulate(np.ones(2)); simulate(np.ones(4))
        print(TRACKER.seen)
    """, "[2.0, 4.0]\n"),
    "timing dict in a decorator's closure": Program(f"""
        import collections, functools, time
        def timed(f):
            timings = collections.defaultdict(list)
            @functools.wraps(f)
            def inner(*args):
                start = time.perf_counter()
                try:
                    return f(*args)
                finally:
                    timings[f.__name__].append(time.perf_counter() - start)
            inner.timings = timings
            return inner
        @timed
        def simulate(x):
            return float(np.sum(x))
        TIMINGS = simulate.timings
        {MARK}
        print(simulate(np.ones(2)), simulate(np.ones(3)))
        print({{k: len(v) for k, v in TIMINGS.items()}},
              all(t >= 0 for v in TIMINGS.values() for t in v))
    """, "2.0 3.0\n{'simulate': 2} True\n"),
    "mutable default set": Program(f"""
        def simulate(x, _seen=set()):
            _seen.add(int(np.sum(x)))
            return len(_seen)
        {MARK}
        print(simulate(np.ones(2)), simulate(np.ones(3)), simulate(np.ones(2)))
    """, "1 2 2\n"),
    "mutable default dict as a cache": Program(f"""
        def total(n, _cache={{}}):
            if n not in _cache:
                _cache[n] = float(np.arange(n).sum())
            return len(_cache)
        {MARK}
        print(total(3), total(4), total(3))
    """, "1 2 2\n"),
    "module Generator as a default": Program(f"""
        RNG = np.random.default_rng(5)
        def draw(n, rng=RNG):
            return np.round(rng.normal(size=n), 6).tolist()
        {MARK}
        print(draw(2)); print(draw(2))
        print(round(float(RNG.normal()), 6))
    """, "[-0.801931, -1.324359]\n[-0.248362, 0.420445]\n1.136047\n"),
    "random.Random as a default": Program(f"""
        import random
        def pick(n, rng=random.Random(5)):
            return [rng.randrange(100) for _ in range(n)] + [float(np.sum(np.ones(n)))]
        {MARK}
        print(pick(3)); print(pick(3))
    """, "[79, 32, 94, 3.0]\n[45, 88, 94, 3.0]\n"),
    "generator held in a module list": Program(f"""
        def counter():
            n = 0
            while True:
                n += 1
                yield n
        IDS = [counter()]
        def label(x):
            return f"run-{{next(IDS[0])}}:{{float(np.sum(x))}}"
        {MARK}
        print(label(np.ones(2)), label(np.ones(3)))
        print(next(IDS[0]))
    """, "run-1:2.0 run-2:3.0\n3\n"),
    "iterator held in a module dict": Program(f"""
        QUEUE = {{"jobs": iter([10, 20, 30])}}
        def take(x):
            return next(QUEUE["jobs"]) * float(np.sum(x))
        {MARK}
        print(take(np.ones(1)), take(np.ones(2)))
        print(list(QUEUE["jobs"]))
    """, "10.0 40.0\n[30]\n"),
    "instance attributes set by a private helper": Program(f"""
        class Ridge:
            def __init__(self, alpha):
                self.alpha = alpha
            def fit(self, X, y):
                self._solve(np.asarray(X), np.asarray(y))
                return self
            def _solve(self, X, y):
                A = X.T @ X + self.alpha * np.eye(X.shape[1])
                self.coef_ = np.linalg.solve(A, X.T @ y)
        {MARK}
        X = np.array([[1.0, 0.0], [0.0, 2.0], [1.0, 1.0]])
        est = Ridge(0.5)
        fitted = est.fit(X, np.array([1.0, 2.0, 3.0]))
        print(fitted is est, np.round(est.coef_, 6).tolist())
    """, "True [1.176471, 1.058824]\n"),
    "instance attributes set by setattr(self, k, v)": Program(f"""
        class Scaler:
            def fit(self, x):
                for name, value in (("mean_", np.mean(x)), ("scale_", np.std(x))):
                    setattr(self, name, round(float(value), 6))
                return len(x)
        {MARK}
        s = Scaler()
        print(s.fit(np.arange(4.0)), vars(s))
    """, "4 {'mean_': 1.5, 'scale_': 1.118034}\n"),
    "pyplot figure drawn by a helper": pyplot_program(f"""
        def _draw(x):
            plt.figure()
            plt.scatter(x, x ** 2)
        def analyse(x):
            _draw(x)
            return float(np.sum(x))
        {MARK}
        print(analyse(np.arange(3.0)))
    """, "3.0\n1 [[[0.0, 0.0], [1.0, 1.0], [2.0, 4.0]]] []\nfigures [1]\n"),
    "pyplot figure drawn by the function": pyplot_program(f"""
        def analyse(x):
            plt.figure()
            plt.plot(x, x * 2)
            return float(np.sum(x))
        {MARK}
        print(analyse(np.arange(3.0)))
    """, "3.0\n1 [] [[0.0, 2.0, 4.0]]\nfigures [1]\n"),
    "pyplot's current figure of the program drawn on": pyplot_program(f"""
        def analyse(x):
            plt.scatter(x, x)
            return float(np.sum(x))
        {MARK}
        fig = plt.figure()
        print(analyse(np.arange(2.0)), len(fig.axes))
    """, "1.0 1\n1 [[[0.0, 0.0], [1.0, 1.0]]] []\nfigures [1]\n"),
    "pyplot's current figure read": pyplot_program(f"""
        def panels():
            return len(plt.gcf().axes) + int(np.sum(np.zeros(1)))
        {MARK}
        plt.subplots(1, 2)
        print(panels())
    """, "2\n1 [] []\n1 [] []\nfigures [1]\n"),
    "pyplot figure made and returned": pyplot_program(f"""
        def draw(x):
            fig, ax = plt.subplots()
            ax.plot(x, np.multiply(x, 2))
            return fig
        {MARK}
        fig = draw(np.arange(3.0))
        print(fig is plt.gcf())
    """, "True\n1 [] [[0.0, 2.0, 4.0]]\nfigures [1]\n"),
}


def counted_class(statement):
    return Program(f"""
        class Model:
            runs = 0
            @classmethod
            def _count(cls):
                cls.runs += 1
            def run(self, x):
                {statement}
                return float(np.sum(x))
        {MARK}
        m = Model()
        print(m.run(np.ones(2)), m.run(np.ones(3)))
        print(Model.runs, m.runs)
    """, "2.0 3.0\n2 2\n")


def forgetting_model(statement, shown="None"):
    return Program(f"""
        class Model:
            def __init__(self):
                self.w = np.ones(3)
            def _forget(self):
                self.w = None
            def run(self, x):
                total = float(np.dot(self.w, x))
                {statement}
                return total
        {MARK}
        m = Model()
        print(m.run(np.arange(3.0)), getattr(m, "w", "absent"))
    """, f"3.0 {shown}\n")


# Classes that register themselves, class and instance attributes, and
# arguments whose every part must come back.
CLASSES_AND_ARGUMENTS = {
    "metaclass registry": Program(f"""
        CREATED, MODELS = [], {{}}
        class Registered(type):
            def __new__(mcls, name, bases, namespace):
                cls = super().__new__(mcls, name, bases, namespace)
                CREATED.append(name)
                MODELS[name] = cls
                return cls
        class Model(metaclass=Registered):
            def run(self, x):
                return float(np.sum(x))
        {MARK}
        print(Model().run(np.ones(3)), Model().run(np.ones(2)))
        print(CREATED, MODELS["Model"] is Model, list(MODELS))
    """, "3.0 2.0\n['Model'] True ['Model']\n"),
    "__init_subclass__ registry": Program(f"""
        REGISTRY = {{}}
        class Base:
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                REGISTRY.setdefault(cls.__name__, []).append(cls)
        class Model(Base):
            def run(self, x):
                return float(np.sum(x))
        {MARK}
        print(Model().run(np.ones(3)), Model().run(np.ones(2)))
        print(len(REGISTRY["Model"]), REGISTRY["Model"][0] is Model)
    """, "3.0 2.0\n1 True\n"),
    "class decorator registry": Program(f"""
        MODELS = {{}}
        def register(cls):
            MODELS[cls.__name__] = cls
            return cls
        @register
        class Model:
            def run(self, x):
                return float(np.sum(x))
        {MARK}
        print(Model().run(np.ones(3)), MODELS["Model"] is Model, type(Model()) is Model)
    """, "3.0 True True\n"),
    # The timer sets the flag 0.2 s into a call that takes 0.6 s: another
    # thread's change made while the call is away.
    "class attribute set by another thread during the call": Program(f"""
        import threading, time
        class Model:
            flag = False
            def run(self, x):
                time.sleep(0.6)
                return float(np.sum(x))
        {MARK}
        m = Model()
        m.run(np.ones(1))
        timer = threading.Timer(0.2, setattr, (Model, "flag", True))
        timer.start()
        print(m.run(np.ones(3)))
        timer.join()
        print(Model.flag)
    """, "3.0\nTrue\n"),
    **{f"class attribute counted through {how}": counted_class(statement) for how, statement in {
        "type(self)": "type(self).runs += 1",
        "self.__class__": "self.__class__.runs += 1",
        "the class's name": "Model.runs += 1",
        "a classmethod": "self._count()",
    }.items()},
    **{f"instance attribute set to None {how}": forgetting_model(statement) for how, statement in {
        "by assignment": "self.w = None",
        "by setattr": 'setattr(self, "w", None)',
        "through vars()": 'vars(self)["w"] = None',
        "through __dict__.update": "self.__dict__.update(w=None)",
        "by a helper method": "self._forget()",
    }.items()},
    "instance attribute deleted": forgetting_model("del self.w", "absent"),
    "structured array whose fields are renamed": Program(f"""
        def rename(a):
            a.dtype.names = ("x", "y")
            return float(np.sum(a["x"]))
        {MARK}
        a = np.zeros(3, dtype=[("a", float), ("b", float)])
        a["a"] = [1.0, 2.0, 3.0]
        print(rename(a), a.dtype.names, a.tolist())
    """, "6.0 ('x', 'y') [(1.0, 0.0), (2.0, 0.0), (3.0, 0.0)]\n"),
    "masked array whose mask grows": Program(f"""
        def censor(a):
            a[a > 2] = np.ma.masked
            return float(np.ma.sum(a))
        {MARK}
        a = np.ma.array([1.0, 2.0, 3.0, 4.0])
        print(censor(a), a.mask.tolist(), a.filled(0).tolist())
    """, "3.0 [False, False, True, True] [1.0, 2.0, 0.0, 0.0]\n"),
    "masked array whose mask element is set": Program(f"""
        def hide(a):
            a.mask[0] = True
            return float(np.ma.sum(a))
        {MARK}
        a = np.ma.array([1.0, 2.0], mask=[False, False])
        print(hide(a), a.mask.tolist())
    """, "2.0 [True, False]\n"),
    "masked array whose fill value is set": Program(f"""
        def mark(a):
            a.fill_value = -1.0
            return float(np.ma.sum(a))
        {MARK}
        a = np.ma.array([1.0, 2.0], mask=[False, True])
        print(mark(a), a.fill_value, a.filled().tolist())
    """, "1.0 -1.0 [1.0, -1.0]\n"),
    "ndarray subclass whose own attribute is set": Program(f"""
        class Tagged(np.ndarray):
            def __new__(cls, values, tag):
                obj = np.asarray(values, dtype=float).view(cls)
                obj.tag = tag
                return obj
            def __array_finalize__(self, obj):
                self.tag = getattr(obj, "tag", None)
        def process(a):
            a *= 2
            a.tag = "processed"
            return float(np.asarray(a).sum())
        {MARK}
        a = Tagged([1.0, 2.0], "raw")
        print(process(a), a.tag, np.asarray(a).tolist(), type(a).__name__)
    """, "6.0 processed [2.0, 4.0] Tagged\n"),
    "object array whose elements are mutated": Program(f"""
        def grow(a):
            for item in a:
                item.append(len(item))
            return int(np.size(a))
        {MARK}
        a = np.empty(2, dtype=object)
        a[0], a[1] = [1], [2, 3]
        first = a[0]
        print(grow(a), a.tolist(), a[0] is first)
    """, "2 [[1, 1], [2, 3, 2]] True\n"),
    # Ints hash alike in every process: the set's order is the program's own.
    "set argument changed in place": Program(f"""
        def update(s, x):
            s.discard(1)
            s.add(int(np.sum(x)))
            return len(s)
        {MARK}
        s = {{1, 9, 17}}
        print(update(s, np.full(5, 5)), list(s))
    """, "3 [25, 9, 17]\n"),
    "list of path strings only read": Program(f"""
        def total(paths):
            return sum(float(np.loadtxt(p, delimiter=",").sum()) for p in paths)
        {MARK}
        for name, row in (("a.csv", "1,2"), ("b.csv", "3,4")):
            with open(name, "w") as f:
                f.write(row + "\\n")
        paths = ["./a.csv", "./b.csv"]
        print(total(paths))
        print(paths, [type(p).__name__ for p in paths])
    """, "10.0\n['./a.csv', './b.csv'] ['str', 'str']\n"),
    "path string returned": Program(f"""
        def checked(path):
            np.loadtxt(path, delimiter=",")
            return path
        {MARK}
        with open("a.csv", "w") as f:
            f.write("1,2\\n")
        p = "./a.csv"
        r = checked(p)
        print(r, type(r).__name__, r is p)
    """, "./a.csv str True\n"),
}

# Files the call writes: they must be in the program's own folder.
FILES = {
    "np.savez_compressed": Program(f"""
        def save(x):
            np.savez_compressed("result.npz", x=x, y=x ** 2)
            return float(np.sum(x))
        {MARK}
        print(save(np.arange(3.0)))
        print(sorted(os.listdir(".")))
        with np.load("result.npz") as data:
            print({{k: data[k].tolist() for k in data.files}})
    """, "3.0\n['prog.py', 'result.npz']\n{'x': [0.0, 1.0, 2.0], 'y': [0.0, 1.0, 4.0]}\n"),
    "np.savetxt": Program(f"""
        def save(x):
            np.savetxt("table.txt", x, fmt="%.2f")
            return len(x)
        {MARK}
        print(save(np.arange(3.0) / 2))
        print(sorted(os.listdir(".")))
        print(open("table.txt").read(), end="")
    """, "3\n['prog.py', 'table.txt']\n0.00\n0.50\n1.00\n"),
    "appended to a file named by a module constant": Program(f"""
        LOG = "log.txt"
        def step(n):
            with open(LOG, "a") as f:
                f.write(f"step {{n}} {{float(np.arange(n).sum())}}\\n")
        {MARK}
        with open(LOG, "w") as f:
            f.write("start\\n")
        step(2); step(3)
        print(open(LOG).read(), end="")
    """, "start\nstep 2 1.0\nstep 3 3.0\n"),
    "appended to a path argument": Program(f"""
        def step(path, n):
            with open(path, "a") as f:
                f.write(f"step {{n}} {{float(np.arange(n).sum())}}\\n")
        {MARK}
        with open("log.txt", "w") as f:
            f.write("start\\n")
        step("log.txt", 2); step("log.txt", 3)
        print(sorted(os.listdir(".")))
        print(open("log.txt").read(), end="")
    """, "['log.txt', 'prog.py']\nstart\nstep 2 1.0\nstep 3 3.0\n"),
}

# Functions that only read module state, change their own arguments and
# print: they must still leave the process. Each ends its output with
# "away" and whether its calls ran in another process.
STILL_OFFLOADED = {
    "reads a module array and constants": Program(f"""
        WEIGHTS, SCALE = np.arange(4.0), 2.0
        def score(x):
            return float(np.dot(WEIGHTS, x)) * SCALE, os.getpid() != HOME
        {MARK}
        value, away = score(np.ones(4))
        print(value)
        print("away", away)
    """, "12.0\naway False\n"),
    "divides its array argument in place": Program(f"""
        def normalise(v):
            v /= np.linalg.norm(v)
            return os.getpid() != HOME
        {MARK}
        v = np.array([3.0, 4.0])
        away = normalise(v)
        print(v.tolist())
        print("away", away)
    """, "[0.6, 0.8]\naway False\n"),
    "returns its array argument changed": Program(f"""
        def scale(v):
            v *= np.sqrt(4.0)
            return v, os.getpid() != HOME
        {MARK}
        v = np.array([1.0, 2.0])
        w, away = scale(v)
        print(w is v, v.tolist())
        print("away", away)
    """, "True [2.0, 4.0]\naway False\n"),
    "appends to its list argument and sets an item of its dict argument": Program(f"""
        def collect(items, table, x):
            items.append(float(np.sum(x)))
            table["n"] = len(items)
            return os.getpid() != HOME
        {MARK}
        items, table = [], {{}}
        away = [collect(items, table, np.ones(3)), collect(items, table, np.ones(2))]
        print(items, table)
        print("away", all(away))
    """, "[3.0, 2.0] {'n': 2}\naway False\n"),
    "fills its bytearray and array arguments": Program(f"""
        def fill(buf, arr):
            buf[:] = b"done"
            arr += np.ones_like(arr)
            return os.getpid() != HOME
        {MARK}
        buf, arr = bytearray(4), np.zeros(2)
        away = fill(buf, arr)
        print(bytes(buf), arr.tolist())
        print("away", away)
    """, "b'done' [1.0, 1.0]\naway False\n"),
    "a method reading its object's array": Program(f"""
        class Model:
            def __init__(self):
                self.coef = np.array([1.0, 2.0])
            def predict(self, x):
                return float(np.dot(self.coef, x)), os.getpid() != HOME
        {MARK}
        value, away = Model().predict(np.ones(2))
        print(value)
        print("away", away)
    """, "3.0\naway False\n"),
    "prints, once and in order": Program(f"""
        def simulate(n):
            for i in range(n):
                print("step", i)
            print("note", n, file=sys.stderr)
            return float(np.arange(n).sum()), os.getpid() != HOME
        {MARK}
        print("before")
        total, away = simulate(3)
        print("after", total)
        total, again = simulate(2)
        print("after", total)
        print("away", away and again)
    """, "before\nstep 0\nstep 1\nstep 2\nafter 3.0\nstep 0\nstep 1\nafter 1.0\naway False\n",
        stderr=True),
}
