"""Programs whose heavy call hands back objects the program already holds:
module globals as shipped and their members, class attributes, closure
cells, defaults, views of module arrays; and arguments that share memory
with an array the call reaches by name."""

from program_runs import MARK, Program

# What comes back of the state the call reaches is the program's own object:
# `is` holds, and changes made through it land in the program's state.
REACHED_IDENTITY = {
    "a class attribute returned": Program(f"""
        class Palette:
            COLORS = ["red"]
        def colors(x):
            float(np.sum(x))
            return Palette.COLORS
        {MARK}
        colors(np.ones(2)).append("blue")
        print(Palette.COLORS, colors(np.ones(3)) is Palette.COLORS)
    """, "['red', 'blue'] True\n"),
    "a default returned and changed by the caller": Program(f"""
        def options(x, defaults={{"scale": 1.0}}):
            float(np.sum(x))
            return defaults
        {MARK}
        options(np.ones(2))["scale"] = 3.0
        print(options(np.ones(2)))
    """, "{'scale': 3.0}\n"),
    "a decorator's closure cell returned": Program(f"""
        import functools
        def keeping(f):
            store = {{"runs": []}}
            @functools.wraps(f)
            def inner(x):
                return f(float(np.sum(x))), store
            return inner
        @keeping
        def measure(total):
            return total
        {MARK}
        value, store = measure(np.ones(2))
        store["runs"].append(value)
        value, again = measure(np.ones(3))
        print(again is store, again)
    """, "True {'runs': [2.0]}\n"),
    "a member of a module dict at depth": Program(f"""
        CONFIG = {{"db": {{"hosts": ["a"], "port": 5432}}}}
        def hosts(x):
            float(np.sum(x))
            return CONFIG["db"]["hosts"]
        {MARK}
        hosts(np.ones(2)).append("b")
        print(CONFIG)
    """, "{'db': {'hosts': ['a', 'b'], 'port': 5432}}\n"),
    "an attribute of a module-level object": Program(f"""
        import types
        SETTINGS = types.SimpleNamespace(paths=["/data"], depth=2)
        def paths(x):
            float(np.sum(x))
            return SETTINGS.paths
        {MARK}
        paths(np.ones(2)).append("/more")
        print(SETTINGS.paths)
    """, "['/data', '/more']\n"),
    "a tuple holding module objects": Program(f"""
        MISSING = object()
        REGISTRY = []
        def both(x):
            return (MISSING, REGISTRY, float(np.sum(x)))
        {MARK}
        missing, registry, value = both(np.ones(2))
        print(missing is MISSING, registry is REGISTRY, value)
    """, "True True 2.0\n"),
    "a module object put into a list argument": Program(f"""
        MISSING = object()
        def fill(out, x):
            out.append(MISSING)
            out.append(float(np.sum(x)))
        {MARK}
        out = []
        fill(out, np.ones(2))
        print(out[0] is MISSING, out[1])
    """, "True 2.0\n"),
    "a module instance of the program's class returned": Program(f"""
        class Sentinel:
            def __repr__(self):
                return "<unset>"
        UNSET = Sentinel()
        def first(items):
            return items[0] if float(np.sum(items)) else UNSET
        {MARK}
        print(first(np.zeros(0)) is UNSET, first(np.zeros(0)))
    """, "True <unset>\n"),
    "a new list made of module objects": Program(f"""
        A, B = [1], [2]
        def pair(x):
            return [A, B] if float(np.sum(x)) > 0 else []
        {MARK}
        got = pair(np.ones(2))
        got[0].append(10)
        print(A, got[1] is B)
    """, "[1, 10] True\n"),
}

# Arguments that share memory with an array the call reads by name: pickled
# apart, the two would be two arrays on the worker; the call stays here.
SHARED_WITH_REACHED = {
    "a view of the module array it reads": Program(f"""
        GRID = np.arange(10.0)
        def relax(cells):
            cells += GRID[:4]
            return float(np.sum(GRID))
        {MARK}
        print(relax(GRID[2:6]), GRID.tolist())
    """, "51.0 [0.0, 1.0, 2.0, 4.0, 6.0, 8.0, 6.0, 7.0, 8.0, 9.0]\n"),
    "a view of an array in a module dict a helper reads": Program(f"""
        FIELDS = {{"t": np.ones(6)}}
        def total():
            return float(np.sum(FIELDS["t"]))
        def smooth(part):
            part *= np.float64(2)
            return total()
        {MARK}
        print(smooth(FIELDS["t"][:3]), FIELDS["t"].tolist())
    """, "9.0 [2.0, 2.0, 2.0, 1.0, 1.0, 1.0]\n"),
}

# Calls that must still leave the process: what they return of the module's
# state comes back as the module's own object, a view of a module array as
# a view of the program's array.
IDENTITY_OFFLOADED = {
    "lookup returns the module's sentinel": Program(f"""
        MISSING = object()
        TABLE = {{"a": 1.0}}
        def lookup(k, x):
            v = TABLE.get(k, MISSING)
            return (v if v is MISSING else v * float(np.sum(x))), os.getpid() != HOME
        {MARK}
        found, away = lookup("b", np.ones(2))
        print(found is MISSING, lookup("a", np.ones(2))[0])
        print("away", away)
    """, "True 2.0\naway False\n"),
    "registry() returns the module's list": Program(f"""
        REGISTRY = []
        def registry(x):
            float(np.sum(x))
            return REGISTRY, os.getpid() != HOME
        {MARK}
        reg, away = registry(np.ones(2))
        reg.append("plugin")
        print(REGISTRY, registry(np.ones(2))[0] is REGISTRY)
        print("away", away)
    """, "['plugin'] True\naway False\n"),
    "row(i) returns a view of a module array": Program(f"""
        GRID = np.zeros((3, 4))
        def row(i):
            np.sum(GRID)
            return GRID[i], os.getpid() != HOME
        {MARK}
        r, away = row(1)
        r[:] = 7.0
        print(GRID.sum(), np.shares_memory(r, GRID), r.flags.writeable)
        print("away", away)
    """, "28.0 True True\naway False\n"),
    "a column view of a Fortran-ordered module array": Program(f"""
        GRID = np.asfortranarray(np.arange(12.0).reshape(3, 4))
        def column(j):
            np.sum(GRID)
            return GRID[:, j], os.getpid() != HOME
        {MARK}
        c, away = column(2)
        c[::-1][0] = -1.0
        print(c.tolist(), GRID[2, 2], np.shares_memory(c, GRID))
        print("away", away)
    """, "[2.0, 6.0, -1.0] -1.0 True\naway False\n"),
}
