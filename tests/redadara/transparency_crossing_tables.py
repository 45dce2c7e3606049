"""Programs whose heavy call hands back, or leaves in its arguments, what a
plain run leaves whole: instances of classes with `__slots__` (which the
worker's copy of the class keeps in a dictionary), numpy arrays that own
their memory, and views among the arrays it returns."""

from program_runs import MARK, Program

# Classes of the slot programs, indented as the programs' bodies are.
SLOTTED = """
        class Point:
            __slots__ = ("x", "y", "__weakref__")
            def __init__(self, x, y):
                self.x, self.y = x, y
            def __repr__(self):
                return f"Point({getattr(self, 'x', '-')}, {getattr(self, 'y', '-')})"
        class Mixed:
            __slots__ = ("items", "__dict__")
            def __init__(self, items):
                self.items = items
            def grow(self, n):
                float(np.sum(np.ones(2)))
                self.items.append(n)
                return os.getpid() != HOME
        class Base:
            __slots__ = ("x",)
        class Child(Base):
            __slots__ = ("y",)
        class Open(Base):
            pass
"""

SLOTS = {
    "instances of slotted classes returned, then changed": Program(f"""
{SLOTTED}
        def benchmark(n):
            total = float(np.sum(np.arange(n)))
            points = [Point(i, total) for i in range(n)]
            unset = Point(0, 0)
            del unset.y
            mixed = Mixed([n])
            mixed.label = "m"
            child, opened = Child(), Open()
            child.x, child.y, opened.x, opened.z = 1, 2, 3, 4
            return points, unset, mixed, child, opened, os.getpid() != HOME
        {MARK}
        import weakref
        points, unset, mixed, child, opened, away = benchmark(3)
        points[0].x = 5
        print(points, unset, hasattr(points[0], "__dict__"), weakref.ref(points[1])() is points[1])
        try:
            points[1].z = 1
        except AttributeError as exc:
            print(type(exc).__name__)
        print(mixed.items, vars(mixed), child.x, child.y, opened.x, vars(opened))
        print("away", away)
    """, "[Point(5, 3.0), Point(1, 3.0), Point(2, 3.0)] Point(0, -) False True\n"
         "AttributeError\n[3] {'label': 'm'} 1 2 3 {'z': 4}\naway False\n"),
    "a slot changed in place by its method, slotted values put into a dict": Program(f"""
{SLOTTED}
        def fill(found, n):
            float(np.sum(np.ones(2)))
            for i in range(n):
                found[i] = Point(i, -i)
            return os.getpid() != HOME
        {MARK}
        mixed = Mixed([1])
        away = mixed.grow(5)
        found = {{}}
        away &= fill(found, 2)
        found[1].y = 7
        print(mixed.items, vars(mixed), found)
        print("away", away)
    """, "[1, 5] {} {0: Point(0, 0), 1: Point(1, 7)}\naway False\n"),
}

# What a program can see of an array: the flags numpy keeps for it.
DESCRIBE = """
        def describe(x):
            f = x.flags
            return (type(x).__name__, x.dtype.str, x.shape, f.owndata, x.base is None,
                    f.writeable, f.aligned, f.c_contiguous, f.f_contiguous)
"""

OWNING = {
    "arrays made by the call own their memory": Program(f"""
{DESCRIBE}
        def make(n):
            float(np.sum(np.ones(2)))
            frozen = np.arange(2.0 * n)
            frozen.flags.writeable = False
            return [np.arange(n * 1.0), np.asfortranarray(np.ones((3, n))),
                    np.ones((2, 3, n)).transpose(1, 0, 2).copy(order="K"), frozen,
                    np.zeros(n, dtype=[("a", "<i4"), ("b", ">f8")]), np.zeros((0, n)),
                    np.array(["2020-01-01"] * 300, dtype="M8[D]"), np.arange(n, dtype=">i8"),
                    np.array(3.5), np.arange(3000.0)], os.getpid() != HOME
        {MARK}
        arrays, away = make(6)
        for a in arrays:
            print(describe(a))
        z = arrays[0]
        z.resize(8, refcheck=False)
        arrays[-1].resize(4000, refcheck=False)
        print(z.tolist(), arrays[-1].shape)
        print("away", away)
    """, "('ndarray', '<f8', (6,), True, True, True, True, True, True)\n"
         "('ndarray', '<f8', (3, 6), True, True, True, True, False, True)\n"
         "('ndarray', '<f8', (3, 2, 6), True, True, True, True, False, False)\n"
         "('ndarray', '<f8', (12,), True, True, False, True, True, True)\n"
         "('ndarray', '|V12', (6,), True, True, True, True, True, True)\n"
         "('ndarray', '<f8', (0, 6), True, True, True, True, True, True)\n"
         "('ndarray', '<M8[D]', (300,), True, True, True, True, True, True)\n"
         "('ndarray', '>i8', (6,), True, True, True, True, True, True)\n"
         "('ndarray', '<f8', (), True, True, True, True, True, True)\n"
         "('ndarray', '<f8', (3000,), True, True, True, True, True, True)\n"
         "[0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.0, 0.0] (4000,)\naway False\n"),
    "arguments own their memory in the call, and one resized there is resized here": Program(f"""
{DESCRIBE}
        def look(a, b, c):
            float(np.sum(np.ones(2)))
            return [describe(a), describe(b), describe(c)], os.getpid() != HOME
        def extend(a, n):
            float(np.sum(np.ones(2)))
            a.resize(n, refcheck=False)
            a[6:] = 9.0
            return float(a.sum()), os.getpid() != HOME
        {MARK}
        frozen = np.arange(3000.0)
        frozen.flags.writeable = False
        seen, away = look(np.arange(4.0), np.asfortranarray(np.ones((3, 4))), frozen)
        print(seen)
        a = np.arange(6.0)
        total, also = extend(a, 8)
        print(total, a.tolist(), a.flags.owndata)
        total, again = extend(a, 7)
        print(total, a.tolist())
        print("away", away and also and again)
    """, "[('ndarray', '<f8', (4,), True, True, True, True, True, True), "
         "('ndarray', '<f8', (3, 4), True, True, True, True, False, True), "
         "('ndarray', '<f8', (3000,), True, True, False, True, True, True)]\n"
         "33.0 [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 9.0, 9.0] True\n"
         "24.0 [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 9.0]\naway False\n"),
}

VIEWS = {
    "views among the arrays a call returns": Program(f"""
        def grid_edge(n):
            float(np.sum(np.ones(2)))
            grid = np.zeros((n, n))
            return grid, grid[0], grid.T, {{"first column": grid[:, 0]}}, os.getpid() != HOME
        def edge_first(n):
            float(np.sum(np.ones(2)))
            grid = np.zeros((n, n))
            return [grid[-1], grid[1:, 1:]], grid, os.getpid() != HOME
        {MARK}
        grid, edge, turned, named, away = grid_edge(3)
        grid[0, 0] = 7
        turned[2, 1] = 5
        named["first column"][2] = 3
        print(edge.tolist(), grid.tolist(), edge.base is grid, turned.base is grid)
        (last, corner), grid, also = edge_first(3)
        corner[1, 1] = 4
        last[0] = 1
        print(grid.tolist(), np.shares_memory(last, grid), last.base is grid)
        print("away", away and also)
    """, "[7.0, 0.0, 0.0] [[7.0, 0.0, 0.0], [0.0, 0.0, 5.0], [3.0, 0.0, 0.0]] True True\n"
         "[[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 4.0]] True True\naway False\n"),
}
