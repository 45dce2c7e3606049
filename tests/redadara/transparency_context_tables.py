"""Programs whose heavy call depends on the caller's settings, ends
otherwise than by returning, or runs in a process pool."""

import textwrap

from program_runs import MARK, Program


def decimal_program(main, out):
    """A seventh computed under the decimal context that `main` sets."""
    return Program(textwrap.dedent(f"""
        import decimal
        def share(n):
            return str(decimal.Decimal(int(np.sum(np.ones(n)))) / decimal.Decimal(7))
        {MARK}
    """) + main + "\n", out)


# What the call sees of the caller: numpy's error and print settings,
# decimal's context, warnings filters, logging, the environment.
SETTINGS = {
    "np.errstate(divide='raise') around the call": Program(f"""
        def ratio(a, b):
            return np.divide(a, b).tolist()
        {MARK}
        with np.errstate(divide="raise"):
            try:
                print(ratio(np.ones(2), np.zeros(2)))
            except FloatingPointError as exc:
                print("FloatingPointError:", exc)
    """, "FloatingPointError: divide by zero encountered in divide\n"),
    "np.seterr(all='ignore') set by the program": Program(f"""
        def ratio(a, b):
            return np.divide(a, b).tolist()
        {MARK}
        np.seterr(all="ignore")
        print(ratio(np.ones(2), np.zeros(2)))
    """, "[inf, inf]\n"),
    "numpy print options set by the program": Program(f"""
        def describe(x):
            print(np.divide(x, 3))
            return str(np.divide(x, 7))
        {MARK}
        np.set_printoptions(precision=3, suppress=True)
        print(describe(np.arange(3.0)))
    """, "[0.    0.333 0.667]\n[0.    0.143 0.286]\n"),
    "numpy print options in a with block": Program(f"""
        def describe(x):
            return str(np.divide(x, 3))
        {MARK}
        with np.printoptions(precision=2):
            print(describe(np.arange(3.0)))
    """, "[0.   0.33 0.67]\n"),
    **{f"decimal {what}": decimal_program(setting, out) for what, setting, out in (
        ("precision set by the program", "decimal.getcontext().prec = 5\nprint(share(1))",
         "0.14286\n"),
        ("precision in a local context",
         "with decimal.localcontext(prec=4):\n    print(share(2))", "0.2857\n"),
        ("trap set by the program", "decimal.getcontext().traps[decimal.Inexact] = True\n"
         "try:\n    print(share(1))\nexcept decimal.Inexact:\n    print('inexact')",
         "inexact\n"),
    )},
    "warnings recorded by catch_warnings(record=True)": Program(f"""
        import warnings
        def simulate(x):
            warnings.warn("coarse grid", UserWarning)
            return np.log(x).tolist()
        {MARK}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            print(simulate(np.zeros(1)))
        print([(w.category.__name__, str(w.message)) for w in caught])
    """, "[-inf]\n[('UserWarning', 'coarse grid'), "
         "('RuntimeWarning', 'divide by zero encountered in log')]\n"),
    "warning shown once under the default filters": Program(f"""
        import warnings
        def simulate(x):
            warnings.warn("coarse grid", UserWarning)
            return float(np.sum(x))
        {MARK}
        print(simulate(np.ones(3)), simulate(np.ones(2)))
    """, "3.0 2.0\n", stderr=True),
    "warning raised under simplefilter('error')": Program(f"""
        import warnings
        def simulate(x):
            print("before the warning")
            warnings.warn("coarse grid", UserWarning)
            print("after the warning")
            return float(np.sum(x))
        {MARK}
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                simulate(np.ones(3))
            except UserWarning as exc:
                print("raised:", exc)
    """, "before the warning\nraised: coarse grid\n"),
    "log records reach the program's stream handler": Program(f"""
        import io, logging
        def simulate(n):
            log = logging.getLogger("sim")
            log.debug("detail %d", n)
            log.info("step %d", n)
            log.warning("slow step %d", n)
            return float(np.arange(n).sum())
        {MARK}
        stream = io.StringIO()
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter("%(levelname)s %(name)s %(message)s"))
        logging.getLogger("sim").addHandler(handler)
        logging.getLogger("sim").setLevel(logging.INFO)
        print(simulate(3))
        print(stream.getvalue(), end="")
    """, "3.0\nINFO sim step 3\nWARNING sim slow step 3\n"),
    "log records reach the program's own handler class": Program(f"""
        import logging
        RECORDS = []
        class Collect(logging.Handler):
            def emit(self, record):
                RECORDS.append((record.levelname, record.getMessage()))
        def simulate(n):
            logging.getLogger("sim").info("step %d", n)
            return float(np.arange(n).sum())
        {MARK}
        logging.getLogger("sim").addHandler(Collect())
        logging.getLogger("sim").setLevel(logging.INFO)
        print(simulate(3), simulate(2))
        print(RECORDS)
    """, "3.0 1.0\n[('INFO', 'step 3'), ('INFO', 'step 2')]\n"),
    "os.environ changed between calls": Program(f"""
        def mode(x):
            return os.environ.get("SIM_MODE", "unset") + ":" + str(float(np.sum(x)))
        {MARK}
        os.environ.pop("SIM_MODE", None)
        print(mode(np.ones(1)))
        os.environ["SIM_MODE"] = "fast"
        print(mode(np.ones(2)))
        os.environ["SIM_MODE"] = "exact"
        print(mode(np.ones(3)))
        del os.environ["SIM_MODE"]
        print(mode(np.ones(4)))
    """, "unset:1.0\nfast:2.0\nexact:3.0\nunset:4.0\n"),
}

def ending(statement, caught=None, shown="", printed="", status=0, stderr=False):
    """A call that prints and then ends by `statement`. The program catches
    `caught` and prints "caught" and `shown`, an expression of `exc` that
    reads `printed`; or, with nothing to catch, the call ends the program."""
    if caught is None:
        main, out = "simulate(np.ones(2))\nprint('not reached')\n", "working 2.0\n"
    else:
        main = (f"try:\n    simulate(np.ones(2))\n"
                f"except {caught} as exc:\n    print('caught', {shown})\n")
        out = f"working 2.0\ncaught {printed}\n"
    return Program(textwrap.dedent(f"""
        def simulate(x):
            print("working", float(np.sum(x)))
            {statement}
        {MARK}
    """) + main, out, status, stderr)


# Calls that end otherwise than by returning.
ENDINGS = {
    "print then raise, uncaught": ending('raise ValueError("diverged")', status=1, stderr=True),
    "print then raise, caught": ending('raise ValueError("diverged")', "ValueError",
                                       'repr(exc), getattr(exc, "__notes__", None)',
                                       "ValueError('diverged') None"),
    "sys.exit(3) in the call": ending("sys.exit(3)", status=3),
    "sys.exit(3) in the call, SystemExit caught": ending("sys.exit(3)", "SystemExit",
                                                         "exc.code", "3"),
    "KeyboardInterrupt raised in the call, caught": ending(
        "raise KeyboardInterrupt", "KeyboardInterrupt", "type(exc).__name__", "KeyboardInterrupt"),
    # Python ends on an uncaught KeyboardInterrupt by SIGINT.
    "KeyboardInterrupt raised in the call, uncaught": ending(
        "raise KeyboardInterrupt", status=-2, stderr=True),
    "exception class of the program": Program(f"""
        class Diverged(Exception):
            pass
        def simulate(x):
            raise Diverged(float(np.sum(x)))
        {MARK}
        try:
            simulate(np.ones(2))
        except Diverged as exc:
            print("caught", type(exc) is Diverged, exc.args)
    """, "caught True (2.0,)\n"),
    # The alarm comes 1 s into a call that would take 8 s and then print: a
    # time-out handled by the program, never a second run of the call.
    "SIGALRM time-out raised by the program's handler": Program(f"""
        import signal, time
        class TimedOut(Exception):
            pass
        def on_alarm(signum, frame):
            raise TimedOut()
        def simulate(x):
            for _ in range(80):
                time.sleep(0.1)
            print("finished")
            return float(np.sum(x))
        {MARK}
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(1)
        try:
            simulate(np.ones(3))
            print("no time-out")
        except TimedOut:
            print("timed out")
        finally:
            signal.alarm(0)
    """, "timed out\n"),
}


def pool_program(module, pool):
    """The wrapped function mapped over [1, 2] by `pool`."""
    return Program(f"""
        import {module}
        def square(n):
            return float(np.sum(np.full(n, n)))
        {MARK}
        if __name__ == "__main__":
            with {pool} as pool:
                print(list(pool.map(square, [1, 2])))
    """, "[1.0, 4.0]\n")


# The wrapped function handed to a process pool.
POOLS = {f"{label}.map": pool_program(module, pool) for label, module, pool in (
    ("multiprocessing.Pool(2)", "multiprocessing", "multiprocessing.Pool(2)"),
    ("multiprocessing spawn Pool(2)", "multiprocessing",
     'multiprocessing.get_context("spawn").Pool(2)'),
    ("concurrent.futures.ProcessPoolExecutor(2)", "concurrent.futures",
     "concurrent.futures.ProcessPoolExecutor(2)"),
)}
