"""Programs whose heavy call hands back what is the program's own: views of
its array arguments, sets in the order the call left them, a dict it
solved in place, the module's constant tuples, numbers and strings, and
functions kept in the module's tables."""

from program_runs import MARK, Program

# A constraint-propagation solver over a dict of str to str, which it
# changes in place and returns (the values shrink to one-character strings
# that str.replace makes, equal to but not the interpreter's shared ones).
SOLVER = f"""
    def cross(a, b):
        return [x + y for x in a for y in b]
    DIGITS = "123456789"
    SQUARES = cross("ABCDEFGHI", DIGITS)
    UNITS = ([cross("ABCDEFGHI", c) for c in DIGITS] + [cross(r, DIGITS) for r in "ABCDEFGHI"]
             + [cross(r, c) for r in ("ABC", "DEF", "GHI") for c in ("123", "456", "789")])
    UNITS_OF = {{s: [u for u in UNITS if s in u] for s in SQUARES}}
    PEERS = {{s: set(sum(UNITS_OF[s], [])) - {{s}} for s in SQUARES}}
    def assign(values, s, d):
        others = values[s].replace(d, "")
        return values if all(eliminate(values, s, d2) for d2 in others) else False
    def eliminate(values, s, d):
        if d not in values[s]:
            return values
        values[s] = values[s].replace(d, "")
        if not values[s]:
            return False
        if len(values[s]) == 1 and not all(eliminate(values, p, values[s]) for p in PEERS[s]):
            return False
        for u in UNITS_OF[s]:
            places = [q for q in u if d in values[q]]
            if not places or (len(places) == 1 and not assign(values, places[0], d)):
                return False
        return values
    def fill(grid, s, d):
        float(np.sum(np.ones(2)))
        return assign(grid, s, d), os.getpid() != HOME
    {MARK}
"""

OFFLOADED = {
    "the tail of an array argument, written through": Program(f"""
        def tail(a, k):
            float(np.sum(a))
            return a[-k:], os.getpid() != HOME
        {MARK}
        a = np.arange(6.0)
        t, away = tail(a, 2)
        t[:] = -1
        print(a.tolist(), np.shares_memory(t, a), t.base is not None)
        print("away", away)
    """, "[0.0, 1.0, 2.0, 3.0, -1.0, -1.0] True True\naway False\n"),
    "the transpose of an array argument": Program(f"""
        def turned(a):
            float(np.sum(a))
            return a.T, os.getpid() != HOME
        {MARK}
        a = np.arange(6.0).reshape(2, 3)
        t, away = turned(a)
        t[2, 0] = 99.0
        print(a.tolist(), t.shape)
        print("away", away)
    """, "[[0.0, 1.0, 99.0], [3.0, 4.0, 5.0]] (3, 2)\naway False\n"),
    "an array argument reshaped, inside the result": Program(f"""
        def grid(a):
            float(np.sum(a))
            return {{"grid": a.reshape(2, 3), "n": a.size}}, os.getpid() != HOME
        {MARK}
        a = np.arange(6.0)
        g, away = grid(a)
        g["grid"][1, 2] = 42.0
        print(a.tolist())
        print("away", away)
    """, "[0.0, 1.0, 2.0, 3.0, 4.0, 42.0]\naway False\n"),
    "a view of the second array argument": Program(f"""
        def first_row(weights, b):
            float(np.sum(weights))
            return b[0], os.getpid() != HOME
        {MARK}
        b = np.zeros((2, 3))
        row, away = first_row(np.ones(2), b)
        row[:] = 5.0
        print(b.tolist())
        print("away", away)
    """, "[[5.0, 5.0, 5.0], [0.0, 0.0, 0.0]]\naway False\n"),
    "a set grown and then shrunk iterates as the call's did": Program(f"""
        def survivors(x):
            float(np.sum(x))
            s = set()
            for i in range(20):
                s.add(i)
            for i in range(20):
                if i not in (1, 16):
                    s.discard(i)
            return s, [s, s], os.getpid() != HOME
        {MARK}
        s, twice, away = survivors(np.ones(2))
        print(s, list(s), twice[0] is twice[1] is s)
        print("away", away)
    """, "{1, 16} [1, 16] True\naway False\n"),
    "sets of numbers that collide in their table": Program(f"""
        def residues(x):
            float(np.sum(x))
            s = set(range(0, 800, 32))
            for v in range(0, 800, 64):
                s.discard(v)
            s.add(3)
            t = set(range(40))
            t -= set(range(5, 35))
            return s, t, os.getpid() != HOME
        {MARK}
        s, t, away = residues(np.ones(2))
        print(list(s))
        print(list(t))
        print("away", away)
    """, "[3, 32, 160, 288, 416, 544, 672, 96, 224, 352, 480, 608, 736]\n"
         "[0, 1, 2, 3, 4, 35, 36, 37, 38, 39]\n"
         "away False\n"),
    "a dict of strings a solver changes in place and returns": Program(SOLVER + """
    grid = {s: DIGITS for s in SQUARES}
    solved, away = fill(grid.copy(), "A1", "4")
    print(solved["A1"], solved["A2"], sum(len(v) for v in solved.values()))
    again, away_too = fill(solved, "B5", "7")
    print(again is solved, again["B5"], sum(len(v) for v in again.values()))
    print("away", away and away_too)
    """, "4 12356789 701\nTrue 7 673\naway False\n"),
    "a dict of one-character strings made here, changed there": Program(f"""
        def settle(cells, x):
            float(np.sum(x))
            cells["c"] = cells["a"] + cells["b"]
            return os.getpid() != HOME
        {MARK}
        # Two equal strings that are two objects here; unpickled, the worker
        # holds the interpreter's one shared "x" for both.
        cells = {{"a": "xy".replace("y", ""), "b": "xz".replace("z", "")}}
        away = settle(cells, np.ones(2))
        print(cells)
        print("away", away)
    """, "{'a': 'x', 'b': 'x', 'c': 'xx'}\naway False\n"),
    "a module tuple placed in the result": Program(f"""
        EMPTY = (0, 0)
        def new_grid(n, x):
            float(np.sum(x))
            return [[EMPTY] * n for _ in range(n)], os.getpid() != HOME
        {MARK}
        grid, away = new_grid(3, np.ones(2))
        print(all(cell is EMPTY for row in grid for cell in row))
        print("away", away)
    """, "True\naway False\n"),
    "module numbers and strings returned as they are": Program(f"""
        LIMIT = int("1000000")
        RATE = float("0.25")
        MODE = " ".join(["fast", "mode"])
        PAIR = (LIMIT, MODE)
        def settings(x):
            float(np.sum(x))
            return LIMIT, RATE, MODE, [PAIR], os.getpid() != HOME
        def limit(x):
            float(np.sum(x))
            return LIMIT
        {MARK}
        limit_, rate, mode, pairs, away = settings(np.ones(2))
        print(limit_ is LIMIT, rate is RATE, mode is MODE, pairs[0] is PAIR)
        print(limit(np.ones(2)) is LIMIT)
        print("away", away)
    """, "True True True True\nTrue\naway False\n"),
    "a function kept in a module dict": Program(f"""
        LOSSES = {{"l2": lambda a, b: float(np.sum((a - b) ** 2)),
                   "l1": lambda a, b: float(np.sum(np.abs(a - b)))}}
        def choose_loss(name, x):
            float(np.sum(x))
            return LOSSES[name], os.getpid() != HOME
        {MARK}
        loss, away = choose_loss("l2", np.ones(2))
        print(loss is LOSSES["l2"], loss(np.ones(2), np.zeros(2)))
        print("away", away)
    """, "True 2.0\naway False\n"),
}

# A view of an argument whose layout the worker's copy does not share (a
# strided view): no view of the caller's array shows its elements, so the
# call runs here.
LOCAL = {
    "a view of a strided array argument": Program(f"""
        def tail(a, k):
            float(np.sum(a))
            return a[-k:]
        {MARK}
        base = np.arange(8.0)
        tail(base[::2], 2)[:] = -1
        print(base.tolist())
    """, "[0.0, 1.0, 2.0, 3.0, -1.0, 5.0, -1.0, 7.0]\n"),
}
