"""Programs whose heavy call shows something of itself: the tracebacks it
prints or keeps, the frames above it, the thread it runs on, the task a
record of it is logged in, the warnings it points above itself, and what
the transport's own pickling would warn."""

from program_runs import MARK, Program

OFFLOADED = {
    "traceback.print_exc() in the call": Program(f"""
        import traceback
        def ratio(x):
            try:
                return float(np.sum(x)) / 0, os.getpid() != HOME
            except ZeroDivisionError:
                traceback.print_exc()
                return None, os.getpid() != HOME
        {MARK}
        value, away = ratio(np.ones(2))
        print(value)
        print("away", away)
    """, "None\naway False\n", stderr=True),
    "format_exc() kept in the result": Program(f"""
        import traceback
        def checked(x):
            try:
                raise ValueError(f"bad total {{float(np.sum(x))}}")
            except ValueError:
                return traceback.format_exc(), os.getpid() != HOME
        {MARK}
        text, away = checked(np.ones(2))
        print(text.replace(os.path.dirname(os.path.abspath(__file__)), "."), end="")
        print("away", away)
    """, 'Traceback (most recent call last):\n  File "./prog.py", line 8, in checked\n'
         '    raise ValueError(f"bad total {float(np.sum(x))}")\n'
         'ValueError: bad total 2.0\naway False\n'),
    "the thread name in a call from a pool thread": Program(f"""
        import threading
        from concurrent.futures import ThreadPoolExecutor
        def simulate(x):
            float(np.sum(x))
            return threading.current_thread().name, os.getpid() != HOME
        {MARK}
        with ThreadPoolExecutor(1, thread_name_prefix="sim") as pool:
            name, away = pool.submit(simulate, np.ones(2)).result()
        print(name, simulate(np.ones(2))[0])
        print("away", away)
    """, "sim_0 MainThread\naway False\n"),
    "a record's task name inside asyncio.run": Program(f"""
        import asyncio, logging
        def step(x):
            logging.getLogger("steps").warning("total %s", float(np.sum(x)))
            return os.getpid() != HOME
        {MARK}
        logging.basicConfig(format="%(taskName)s %(threadName)s %(message)s")
        async def main():
            return step(np.ones(2))
        away = asyncio.run(main())
        print(step(np.ones(3)) == away)
        print("away", away)
    """, "True\naway False\n", stderr=True),
    "a result holding an itertools.takewhile": Program(f"""
        import itertools
        def small(x):
            float(np.sum(x))
            return itertools.takewhile(lambda v: v < 2, [1, 2, 3]), os.getpid() != HOME
        {MARK}
        taken, away = small(np.ones(2))
        print(list(taken))
        print("away", away)
    """, "[1]\naway False\n"),
    "itertools in the result while every warning shows": Program(f"""
        import itertools, warnings
        def small(x):
            float(np.sum(x))
            return [itertools.dropwhile(lambda v: v < 2, [1, 2, 3])], os.getpid() != HOME
        {MARK}
        warnings.simplefilter("always")
        taken, away = small(np.ones(2))
        print(list(taken[0]))
        print("away", away)
    """, "[2, 3]\naway False\n"),
    "warnings pointed at the caller's caller and past the stack": Program(f"""
        import warnings
        def deep(x):
            float(np.sum(x))
            warnings.warn("careful", UserWarning, stacklevel=3)
            warnings.warn("far", UserWarning, stacklevel=40)
            return os.getpid() != HOME
        def middle(x):
            return deep(x)
        {MARK}
        away = middle(np.ones(2))
        print("warned")
        print("away", away)
    """, "warned\naway False\n", stderr=True),
}

# Functions that read the frames above them: those are the program's live
# frames, which no remote run can see, so such calls run here.
LOCAL = {
    "a function that reads its caller's frame": Program(f"""
        import sys
        def where(x):
            float(np.sum(x))
            return sys._getframe(1).f_code.co_name
        def outer(x):
            return where(x)
        {MARK}
        print(where(np.ones(2)), outer(np.ones(2)))
    """, "<module> outer\n"),
    "a helper that reads the stack with inspect": Program(f"""
        import inspect
        def callers():
            return [frame.function for frame in inspect.stack()[1:3]]
        def traced(x):
            float(np.sum(x))
            return callers()
        {MARK}
        print(traced(np.ones(2)))
    """, "['traced', '<module>']\n"),
    "a frame's caller through f_back": Program(f"""
        import inspect
        def caller_line(x):
            float(np.sum(x))
            return inspect.currentframe().f_back.f_lineno
        {MARK}
        print(caller_line(np.ones(2)))
    """, "10\n"),
    # The call runs under the caller's thread's name: a name it gives its
    # thread is the program's thread's (the remote run is proven changed).
    "a call that renames its thread": Program(f"""
        import threading
        def labelled(x):
            float(np.sum(x))
            threading.current_thread().name = "labelled"
        {MARK}
        labelled(np.ones(2))
        print(threading.current_thread().name)
    """, "labelled\n"),
}
