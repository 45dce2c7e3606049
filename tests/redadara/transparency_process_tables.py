"""Programs whose heavy call reads the command line or sets what the whole
interpreter holds (signal handlers and timers, limits, the umask, the
garbage collector, the locale, exit handlers, hooks, the decimal context of
a decimal it imports itself, the settings of pandas, matplotlib and
scikit-learn), and programs that change their settings between calls."""

import textwrap

from program_runs import MARK, Program

ARGPARSE_MAIN = """
        import argparse
        def main():
            p = argparse.ArgumentParser()
            p.add_argument("inputs", nargs="*", type=float)
            p.add_argument("--scale", type=float, default=1.0)
            a = p.parse_args()
            print("total:", float(np.sum(a.inputs) * a.scale))
            return os.getpid() != HOME
"""

# What a call sees of its caller's settings (a logger's level, a warning
# filter, numpy's error state, the decimal context, the environment, the
# command line), and whether it ran in another process.
PROBE = """
import decimal, logging, warnings
def probe(x):
    try:
        warnings.warn("w", UserWarning)
        warned = "passed"
    except UserWarning:
        warned = "raised"
    try:
        np.divide(x, np.zeros(1))
        division = "quiet"
    except FloatingPointError:
        division = "raised"
    return (logging.getLogger("job").isEnabledFor(logging.DEBUG), warned, division,
            decimal.getcontext().prec, os.environ.get("JOB_MODE"), sys.argv[1:],
            os.getpid() != HOME)
"""

# Each call sets something for the whole process, which the program then
# relies on: it must be set here, so the call runs here.
PROCESS = {
    "argparse reads the program's command line": Program(ARGPARSE_MAIN + f"""
        {MARK}
        main()
    """, "total: 30.0\n", argv=("1", "2", "--scale", "10")),
    "sys.argv and sys.orig_argv read by the call": Program(f"""
        def arguments(x):
            return float(np.sum(x)), sys.argv, sys.orig_argv[-2:]
        {MARK}
        print(arguments(np.ones(2)))
    """, "(2.0, ['prog.py', 'a', '-b'], ['a', '-b'])\n", argv=("a", "-b")),
    "sys.argv changed by the call": Program(f"""
        def take_flag(x):
            sys.argv.remove("--fast")
            return float(np.sum(x))
        {MARK}
        print(take_flag(np.ones(2)), sys.argv[1:])
    """, "2.0 []\n", argv=("--fast",)),
    "a signal handler installed by the call": Program(f"""
        import signal
        def arm(x):
            signal.signal(signal.SIGUSR1, lambda *_: print("usr1 handled"))
            return float(np.sum(x))
        {MARK}
        print(arm(np.ones(2)))
        signal.raise_signal(signal.SIGUSR1)
        print("alive")
    """, "2.0\nusr1 handled\nalive\n"),
    "a timer started by the call": Program(f"""
        import signal
        signal.signal(signal.SIGALRM, lambda *_: print("time is up"))
        def start_clock(x):
            signal.setitimer(signal.ITIMER_REAL, 60)
            return float(np.sum(x))
        {MARK}
        print(start_clock(np.ones(2)))
        print("running:", signal.getitimer(signal.ITIMER_REAL)[0] > 0)
        signal.setitimer(signal.ITIMER_REAL, 0)
    """, "2.0\nrunning: True\n"),
    "the recursion limit raised by the call": Program(f"""
        def prepare(x):
            sys.setrecursionlimit(20000)
            return float(np.sum(x))
        def _depth(n):
            return 0 if n == 0 else 1 + _depth(n - 1)
        {MARK}
        print(prepare(np.ones(2)))
        print(_depth(5000))
    """, "2.0\n5000\n"),
    "long integers allowed by the call": Program(f"""
        def allow_long_numbers(x):
            sys.set_int_max_str_digits(0)
            return float(np.sum(x))
        {MARK}
        print(allow_long_numbers(np.ones(2)))
        print(len(str(10 ** 5000)))
    """, "2.0\n5001\n"),
    "the umask set by the call, then a file created": Program(f"""
        def private_mode(x):
            os.umask(0o077)
            return float(np.sum(x))
        {MARK}
        print(private_mode(np.ones(2)))
        with open("out.txt", "w") as f:
            f.write("x")
        print(oct(os.stat("out.txt").st_mode & 0o777))
    """, "2.0\n0o600\n"),
    "the garbage collector disabled by the call": Program(f"""
        import gc
        def fast_mode(x):
            gc.disable()
            return float(np.sum(x))
        {MARK}
        print(fast_mode(np.ones(2)), gc.isenabled())
    """, "2.0 False\n"),
    "the garbage collector's thresholds set by the call": Program(f"""
        import gc
        def tune(x):
            gc.set_threshold(50000, 20, 20)
            return float(np.sum(x))
        {MARK}
        print(tune(np.ones(2)), gc.get_threshold())
    """, "2.0 (50000, 20, 20)\n"),
    "the locale set by the call": Program(f"""
        import locale
        def localise(x):
            locale.setlocale(locale.LC_NUMERIC, "C.UTF-8")
            return float(np.sum(x))
        {MARK}
        print(localise(np.ones(2)), locale.setlocale(locale.LC_NUMERIC))
    """, "2.0 C.UTF-8\n"),
    "an exit handler registered by the call": Program(f"""
        import atexit
        def start(x):
            atexit.register(print, "saved at exit")
            return float(np.sum(x))
        {MARK}
        print(start(np.ones(2)))
        print("end of program")
    """, "2.0\nend of program\nsaved at exit\n"),
    "an exit handler registered by decorator in the call": Program(f"""
        import atexit
        def start(x):
            total = float(np.sum(x))
            @atexit.register
            def report():
                print("total at exit:", total)
            return total
        {MARK}
        print(start(np.ones(2)))
    """, "2.0\ntotal at exit: 2.0\n"),
    "a decimal context set by a call that imports decimal itself": Program(f"""
        def precise(x):
            import decimal
            decimal.getcontext().prec = 6
            return float(np.sum(x))
        {MARK}
        print(precise(np.ones(2)))
        import decimal
        print(decimal.getcontext().prec)
    """, "2.0\n6\n"),
    "sys.excepthook set by the call": Program(f"""
        def install_reporter(x):
            sys.excepthook = lambda kind, value, tb: print("reported:", value)
            return float(np.sum(x))
        {MARK}
        print(install_reporter(np.ones(2)))
        raise RuntimeError("boom")
    """, "2.0\nreported: boom\n", status=1),
    "threading.excepthook set by the call": Program(f"""
        import threading
        def install(x):
            threading.excepthook = lambda args: print("thread failed:", args.exc_value)
            return float(np.sum(x))
        {MARK}
        print(install(np.ones(2)))
        t = threading.Thread(target=lambda: 1 / 0)
        t.start()
        t.join()
    """, "2.0\nthread failed: division by zero\n"),
    "faulthandler enabled by the call": Program(f"""
        import faulthandler
        def guard(x):
            faulthandler.enable()
            return float(np.sum(x))
        {MARK}
        print(guard(np.ones(2)), faulthandler.is_enabled())
    """, "2.0 True\n"),
    "the default socket time-out set by the call": Program(f"""
        import socket
        def patient(x):
            socket.setdefaulttimeout(5.0)
            return float(np.sum(x))
        {MARK}
        print(patient(np.ones(2)), socket.getdefaulttimeout())
    """, "2.0 5.0\n"),
    "the switch interval set by the call": Program(f"""
        def responsive(x):
            sys.setswitchinterval(0.001)
            return float(np.sum(x))
        {MARK}
        print(responsive(np.ones(2)), sys.getswitchinterval())
    """, "2.0 0.001\n"),
    "a profile function set by the call": Program(f"""
        calls = []
        def _count(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "_marked":
                calls.append(1)
        def start_profiling(x):
            sys.setprofile(_count)
            return float(np.sum(x))
        def _marked():
            pass
        {MARK}
        print(start_profiling(np.ones(2)))
        _marked()
        sys.setprofile(None)
        print(len(calls))
    """, "2.0\n1\n"),
    "a pandas option set by the call": Program(f"""
        import pandas as pd
        def configure(x):
            pd.set_option("display.precision", 2)
            return float(np.sum(x))
        {MARK}
        print(configure(np.ones(2)))
        print(pd.DataFrame({{"a": [1.23456]}}))
    """, "2.0\n      a\n0  1.23\n", needs=("pandas",)),
    "matplotlib's rcParams set by the call": Program(f"""
        import matplotlib
        def style(x):
            matplotlib.rcParams["lines.linewidth"] = 3.5
            return float(np.sum(x))
        {MARK}
        print(style(np.ones(2)), matplotlib.rcParams["lines.linewidth"])
    """, "2.0 3.5\n", needs=("matplotlib",)),
    "scikit-learn's config set by the call": Program(f"""
        import sklearn
        def trust_inputs(x):
            sklearn.set_config(assume_finite=True)
            return float(np.sum(x))
        {MARK}
        print(trust_inputs(np.ones(2)), sklearn.get_config()["assume_finite"])
    """, "2.0 True\n", needs=("sklearn",)),
}

# Calls that set something and put it back, or read the command line, or
# meet settings the program changes between its calls: each still leaves
# the process and sees exactly the program's settings of its moment.
PROCESS_STILL_OFFLOADED = {
    "argparse reads the program's command line in the worker": Program(ARGPARSE_MAIN + f"""
        {MARK}
        away = main()
        print("away", away)
    """, "total: 10.0\naway False\n", argv=("4", "6")),
    "a signal handler set and put back by the call": Program(f"""
        import signal
        def guarded(x):
            old = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                return float(np.sum(x)), os.getpid() != HOME
            finally:
                signal.signal(signal.SIGINT, old)
        {MARK}
        value, away = guarded(np.ones(2))
        print(value, signal.getsignal(signal.SIGINT) is signal.default_int_handler)
        print("away", away)
    """, "2.0 True\naway False\n"),
    "a local decimal context and an error state inside the call": Program(f"""
        import decimal
        def careful(x):
            with decimal.localcontext(prec=4), np.errstate(all="ignore"):
                third = str(decimal.Decimal(1) / decimal.Decimal(3))
                return third, float(np.sum(x / 0.0)), os.getpid() != HOME
        {MARK}
        *values, away = careful(np.ones(2))
        print(values, decimal.getcontext().prec, np.geterr()["divide"])
        print("away", away)
    """, "['0.3333', inf] 28 warn\naway False\n"),
    "settings changed between calls: each call sees its own": Program(PROBE + textwrap.dedent(f"""
        {MARK}
        away = []
        for i in range(3):  # as many as the hot-loop guard lets leave
            first = i % 2 == 0
            logging.getLogger("job").setLevel(logging.DEBUG if first else logging.NOTSET)
            warnings.simplefilter("error" if first else "ignore", UserWarning)
            np.seterr(divide="raise" if first else "ignore")
            decimal.getcontext().prec = 5 if first else 28
            if first:
                os.environ["JOB_MODE"] = "a"
            else:
                del os.environ["JOB_MODE"]
            sys.argv[1:] = ["--first"] if first else []
            *seen, left = probe(np.ones(1))
            away.append(left)
            print(seen)
        print("away", all(away))
    """), "[True, 'raised', 'raised', 5, 'a', ['--first']]\n"
         "[False, 'passed', 'quiet', 28, None, []]\n"
         "[True, 'raised', 'raised', 5, 'a', ['--first']]\n"
         "away False\n"),
}
