"""Programs whose heavy call changes classes, the parts of its arguments or
files; and programs whose calls must still leave the process."""

from program_runs import MARK, Program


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
