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
