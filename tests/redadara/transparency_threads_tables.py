"""Programs whose threads share an argument with an offloaded call, and
programs whose array arguments carry more than their values: a
subclass's own attributes, a cleared writeable flag."""

import textwrap

from program_runs import MARK, Program


def joined(*parts, out):
    """A program of `parts`, each dedented on its own."""
    return Program("".join(map(textwrap.dedent, parts)), out)

TAGGED = """
    class Tagged(np.ndarray):
        unit = "m"
        def __array_finalize__(self, obj):
            self.unit = getattr(obj, "unit", "m")
"""

# A write into the array after the call: refused as in the plain run.
WRITE_AFTER = """
    try:
        t[0] = 1.0
        print("written")
    except ValueError as exc:
        print(exc)
"""

# Another thread changes an argument while a call on it is away.
THREADS = {
    "a thread appends to a list while calls on it are away": Program(f"""
        import threading, time
        def add(items, x):
            items.append(float(np.sum(x)))
            return len(items)
        {MARK}
        items = []
        def other():
            for i in range(40):
                items.append(-float(i))
                time.sleep(0.002)
        thread = threading.Thread(target=other)
        thread.start()
        for n in range(1, 9):
            add(items, np.ones(n))
        thread.join()
        print(len(items), sorted(items)[-8:])
    """, "48 [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]\n"),
}

# Calls that must still leave the process; each program ends with a line
# "away <whether a call ran in another process>".
STILL_OFFLOADED = {
    "8 threads each append to one shared list": Program(f"""
        import threading
        def add(items, x):
            items.append(float(np.sum(x)))
            return os.getpid() != HOME
        {MARK}
        items, away = [], []
        threads = [threading.Thread(target=lambda n=n: away.append(add(items, np.ones(n))))
                   for n in range(1, 9)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(sorted(items))
        print("away", any(away))
    """, "[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]\naway False\n"),
    "ndarray subclass argument with its own attribute": joined(TAGGED, f"""
        def to_metres(scale, a):
            np.multiply(a, {{"km": 1000.0, "m": 1.0}}[a.unit] * scale, out=a)
            a.unit = "m"
            return os.getpid() != HOME
        {MARK}
        a = np.array([1.0, 2.0]).view(Tagged)
        a.unit = "km"
        away = to_metres(1.0, a)
        print(type(a).__name__, a.unit, np.asarray(a).tolist())
        print("away", away)
    """, out="Tagged m [1000.0, 2000.0]\naway False\n"),
    "read-only array argument": joined(f"""
        def bump(t, x):
            try:
                t += np.sum(x)
            except ValueError as exc:
                return str(exc), os.getpid() != HOME
            return "written", os.getpid() != HOME
        {MARK}
        t = np.arange(6.0)[::2]
        t.flags.writeable = False
        said, away = bump(t, np.ones(2))
        print(said, t.tolist(), t.flags.writeable)
    """, WRITE_AFTER, """
        print("away", away)
    """, out="output array is read-only [0.0, 2.0, 4.0] False\n"
             "assignment destination is read-only\naway False\n"),
    "array argument made read-only by the call": joined(f"""
        def freeze(t):
            t.setflags(write=False)
            return float(np.sum(t)), os.getpid() != HOME
        {MARK}
        t = np.arange(3.0)
        total, away = freeze(t)
        print(total, t.flags.writeable)
    """, WRITE_AFTER, """
        print("away", away)
    """, out="3.0 False\nassignment destination is read-only\naway False\n"),
}
