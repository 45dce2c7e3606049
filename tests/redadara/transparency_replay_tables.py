"""Programs whose heavy call logs, writes to the original standard streams
or to a stream's bytes, shows the names of its file arguments, or calls a
helper of functools' caches: what it shows is the program's, and the
functions that must still leave the process do."""

import textwrap

from program_runs import MARK, Program

# Files next to the program, made before the call.
DATA = """
    from pathlib import Path
    os.makedirs("data/sub", exist_ok=True)
    with open("data/a.csv", "w") as f:
        f.write("x,y\\n1,2\\n3,4\\n")
    with open("data/sub/b.csv", "w") as f:
        f.write("x,y\\n5,6\\n")
"""


def with_data(text, out):
    """`text` after DATA; it must end with "away" and whether its calls ran
    in another process."""
    return Program(textwrap.dedent(DATA) + textwrap.dedent(text), out)


# Log records of the call: their time counts from the program's logging
# start (only the order is compared: times differ from run to run), their
# stack is the program's, from its top level to the line that logged.
LOGGING = """
    import logging
    STAMPS = []
    class Show(logging.Handler):
        def emit(self, record):
            STAMPS.append(record.relativeCreated)
            print(record.funcName, record.getMessage())
            if record.stack_info:
                print(record.stack_info.replace(os.getcwd(), "."))
    log = logging.getLogger("sim")
    log.addHandler(Show())
    log.setLevel(logging.INFO)
    log.propagate = False
"""

def logging_program(text, out):
    """`text` after LOGGING; it must end with "away" and whether its calls
    ran in another process."""
    return Program(textwrap.dedent(LOGGING) + textwrap.dedent(text), out)


# Functions that write to the original streams or to a stream's bytes, log
# with their stack, or show the names of their file arguments; each must
# still leave the process.
OFFLOADED_REPLAYS = {
    "log records timed and stacked as the program's": logging_program(f"""
        def simulate(n):
            log.info("inside %d", n, stack_info=True)
            return float(np.arange(n).sum()), os.getpid() != HOME
        def main():
            log.info("before")
            total, away = simulate(3)
            log.info("after %s", total)
            return away
        {MARK}
        away = main()
        print("in order", STAMPS == sorted(STAMPS), len(STAMPS))
        print("away", away)
    """, textwrap.dedent("""\
        main before
        simulate inside 3
        Stack (most recent call last):
          File "./prog.py", line 27, in <module>
            away = main()
          File "./prog.py", line 23, in main
            total, away = simulate(3)
          File "./prog.py", line 19, in simulate
            log.info("inside %d", n, stack_info=True)
        main after 3.0
        in order True 3
        away False
    """)),
    "log record with stacklevel=2 from a helper": logging_program(f"""
        def note(text):
            log.warning(text, stack_info=True, stacklevel=2)
        def simulate(n):
            note(f"step {{n}}")
            return float(np.arange(n).sum()), os.getpid() != HOME
        {MARK}
        total, away = simulate(2)
        print("away", away)
    """, textwrap.dedent("""\
        simulate step 2
        Stack (most recent call last):
          File "./prog.py", line 24, in <module>
            total, away = simulate(2)
          File "./prog.py", line 21, in simulate
            note(f"step {n}")
        away False
    """)),
    "print to sys.__stdout__ interleaved with print": Program(f"""
        def simulate(n):
            for i in range(n):
                print("step", i)
                print("original", i, file=sys.__stdout__)
            print("note", file=sys.__stderr__)
            return float(np.arange(n).sum()), os.getpid() != HOME
        {MARK}
        print("before")
        total, away = simulate(2)
        print("after", total)
        print("away", away)
    """, "before\nstep 0\noriginal 0\nstep 1\noriginal 1\nafter 1.0\naway False\n",
        stderr=True),
    # Text still held by the text layer comes after bytes written past it,
    # unless flushed, in a local run as in a replay.
    "bytes written to sys.stdout.buffer": Program(f"""
        def simulate(n):
            print("text")
            sys.stdout.buffer.write(b"bytes %d\\n" % n)
            print("flushed text", flush=True)
            sys.stdout.buffer.write(bytes([0xe2, 0x9c, 0x93]) + b"\\n")
            sys.stdout.buffer.flush()
            return float(np.arange(n).sum()), os.getpid() != HOME
        {MARK}
        total, away = simulate(3)
        print("after", total)
        print("away", away)
    """, "text\nbytes 3\nflushed text\n\u2713\nafter 3.0\naway False\n"),
    # The call's writes are replayed as writes, without flushes it did not make.
    "print to a sys.stdout without flush()": Program(f"""
        class Sink:
            def __init__(self):
                self.parts = []
            def write(self, text):
                self.parts.append(text)
        def simulate(n):
            print("total", float(np.sum(np.ones(n))))
            return os.getpid() != HOME
        {MARK}
        saved, sys.stdout = sys.stdout, Sink()
        try:
            away = simulate(2)
        finally:
            written, sys.stdout = "".join(sys.stdout.parts), saved
        print(repr(written))
        print("away", away)
    """, "'total 2.0\\n'\naway False\n"),
    "relative file name printed and returned, str": with_data(f"""
        def rows(path):
            n = len(np.genfromtxt(path, delimiter=",", skip_header=1))
            print(f"{{path}}: {{n}} rows", type(path).__name__)
            return path, os.getpid() != HOME
        {MARK}
        p = "data/a.csv"
        r, away = rows(p)
        print(r, r is p)
        print("away", away)
    """, "data/a.csv: 2 rows str\ndata/a.csv True\naway False\n"),
    "relative file name printed and returned, Path": with_data(f"""
        def rows(path):
            n = len(np.genfromtxt(path, delimiter=",", skip_header=1))
            print(f"{{path}}: {{n}} rows", type(path).__name__, path.suffix)
            return path, os.getpid() != HOME
        {MARK}
        p = Path("./data/a.csv")
        r, away = rows(p)
        print(r, r is p, r == p)
        print("away", away)
    """, "data/a.csv: 2 rows PosixPath .csv\ndata/a.csv True True\naway False\n"),
    "relative directory name and its listing, str with a trailing slash": with_data(f"""
        def listing(folder):
            names = sorted(p.name for p in Path(folder).iterdir())
            print(f"{{folder}}: {{names}}", float(np.sum(np.ones(len(names)))))
            return folder.rstrip("/"), os.getpid() != HOME
        {MARK}
        name, away = listing("data/")
        print(name)
        print("away", away)
    """, "data/: ['a.csv', 'sub'] 2.0\ndata\naway False\n"),
    "relative directory name, Path, files below it by name": with_data(f"""
        def total(folder):
            files = sorted(folder.rglob("*.csv"))
            sums = [float(np.genfromtxt(f, delimiter=",", skip_header=1).sum()) for f in files]
            print(folder, [str(f) for f in files], sums)
            return os.getpid() != HOME
        {MARK}
        away = total(Path("data"))
        print("away", away)
    """, "data ['data/a.csv', 'data/sub/b.csv'] [10.0, 11.0]\naway False\n"),
    "a directory argument and a file in it, in a list": with_data(f"""
        def both(folder, files):
            print(folder, files, os.path.isfile(files[0]), os.path.isdir(folder))
            print([float(np.genfromtxt(f, delimiter=",", skip_header=1).sum()) for f in files])
            return os.getpid() != HOME
        {MARK}
        away = both("./data", ["data/a.csv", Path("data/sub/b.csv")])
        print("away", away)
    """, "./data ['data/a.csv', PosixPath('data/sub/b.csv')] True True\n[10.0, 11.0]\n"
         "away False\n"),
    "reaches a functools cache it does not call": Program(f"""
        import functools
        @functools.lru_cache(maxsize=8)
        def basis(n):
            return tuple(np.arange(n) ** 2)
        def energy(n, cached):
            if cached:
                return float(np.sum(basis(n))), os.getpid() != HOME
            return float(np.sum(np.arange(n) ** 2)), os.getpid() != HOME
        {MARK}
        value, away = energy(4, False)
        print(value, basis.cache_info())
        print("away", away)
    """, "14.0 CacheInfo(hits=0, misses=0, maxsize=8, currsize=0)\naway False\n"),
}

# A functools cache called in the call: its entries cannot be read, so the
# call runs here, and the cache ends as in a plain run.
CACHES = {
    "helper decorated with functools.lru_cache": Program(f"""
        import functools
        @functools.lru_cache(maxsize=None)
        def basis(n):
            print("computing basis", n)
            return tuple(np.arange(n) ** 2)
        def energy(n):
            return float(np.sum(basis(n)))
        {MARK}
        print([energy(4) for _ in range(3)], energy(5))
        print(basis.cache_info())
    """, "computing basis 4\ncomputing basis 5\n[14.0, 14.0, 14.0] 30.0\n"
         "CacheInfo(hits=2, misses=2, maxsize=None, currsize=2)\n"),
    "recursive helper decorated with functools.cache": Program(f"""
        import functools
        @functools.cache
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)
        def series(n):
            return [fib(k) for k in range(n)], float(np.sum(np.ones(n)))
        {MARK}
        print(series(10), series(12)[0][-1])
        print(fib.cache_info())
    """, "([0, 1, 1, 2, 3, 5, 8, 13, 21, 34], 10.0) 89\n"
         "CacheInfo(hits=30, misses=12, maxsize=None, currsize=12)\n"),
    "method decorated with functools.cache": Program(f"""
        import functools
        class Grid:
            def __init__(self, n):
                self.n = n
            @functools.cache
            def weights(self):
                return tuple(np.linspace(0, 1, self.n))
            def __hash__(self):
                return self.n
            def __eq__(self, other):
                return self.n == other.n
        def integrate(grid):
            return float(np.sum(grid.weights()))
        {MARK}
        grid = Grid(5)
        print(integrate(grid), integrate(grid))
        print(Grid.weights.cache_info())
    """, "2.5 2.5\nCacheInfo(hits=1, misses=1, maxsize=None, currsize=1)\n"),
}

# What the call writes where the program's streams cannot take it.
STREAMS = {
    "sys.stdout.buffer where sys.stdout is a StringIO": Program(f"""
        import contextlib, io
        def simulate(n):
            sys.stdout.buffer.write(b"raw")
            return float(np.sum(np.ones(n)))
        {MARK}
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                simulate(2)
        except AttributeError as exc:
            print("AttributeError", exc)
    """, "AttributeError '_io.StringIO' object has no attribute 'buffer'\n"),
}
