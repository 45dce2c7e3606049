"""Programs whose heavy call changes state besides its arguments and its
result: module state it reaches through a call's result, a loop target, a
view, a library function, a method, a closure, a default or a class; and
figures of pyplot."""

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
