"""Programs whose objects are finalised at exit: `__del__` and
`weakref.finalize` of what the program still holds when it ends run, and
print, as in the plain run, whatever the monitor held of the program."""

import textwrap

from program_runs import MARK, Program


def with_session(text):
    """`text` after a class whose objects print when finalised and a heavy
    function."""
    return textwrap.dedent("""
        class Session:
            def __init__(self, name="session"):
                self.name = name
            def __del__(self):
                print(self.name, "closed")
        def total(n):
            return float(np.sum(np.ones(n)))
    """) + textwrap.dedent(text)


FINALISERS = {
    "a module-level object's __del__ at exit": Program(with_session(f"""
        {MARK}
        session = Session()
    """), "session closed\n"),
    "weakref.finalize of a module-level object": Program(f"""
        import weakref
        class Resource:
            pass
        {MARK}
        resource = Resource()
        weakref.finalize(resource, print, "resource released")
    """, "resource released\n"),
    "__del__ at exit after an offloaded call": Program(with_session(f"""
        {MARK}
        session = Session()
        print(total(10))
    """), "10.0\nsession closed\n"),
    # The namespace is still whole when the plain run finalises its objects.
    "__del__ at exit reading module globals": Program(with_session(f"""
        LOG = []
        class Closing:
            def __del__(self):
                print("closing with", LABEL, len(LOG))
        {MARK}
        LABEL = "the label"
        LOG.append(total(2))
        closing = Closing()
    """), "closing with the label 1\n"),
    "several objects finalised in the plain run's order": Program(with_session(f"""
        import weakref
        {MARK}
        first, second = Session("first"), Session("second")
        kept = [Session("in a list")]
        weakref.finalize(second, print, "second finalised")
        print(total(3))
    """), "3.0\nsecond finalised\nfirst closed\nsecond closed\nin a list closed\n"),
    # The line inside a function: its locals go when it returns, not at exit.
    "a function that starts the monitor frees its locals on return": Program(with_session(f"""
        def main():
            {MARK}
            session = Session("local")
            print(total(3))
        main()
        print("after main")
        module_level = Session("module-level")
    """), "3.0\nlocal closed\nafter main\nmodule-level closed\n"),
    # A function defined below the line: the tracer is chained while the
    # monitor waits for it.
    "the program's own tracer active before the line": Program(with_session(f"""
        def tracer(frame, event, arg):
            return None
        sys.settrace(tracer)
        {MARK}
        session = Session()
        def later(n):
            return total(n)
        print(later(4))
        sys.settrace(None)
    """), "4.0\nsession closed\n"),
    "a warning category of the program filtered around an offloaded call": Program(with_session(f"""
        import warnings
        class Noisy(UserWarning):
            def describe(self):
                return "noisy"
        {MARK}
        session = Session()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Noisy)
            print(total(5))
    """), "5.0\nsession closed\n"),
    "a module-level object of an imported user module": Program(f"""
        import pathlib, textwrap
        pathlib.Path("helper.py").write_text(textwrap.dedent('''
            import numpy as np
            class Pool:
                def __del__(self):
                    print("pool closed")
            POOL = Pool()
            def crunch(n):
                return float(np.sum(np.ones(n)))
        '''))
        sys.path.insert(0, "")
        import helper
        {MARK}
        print(helper.crunch(4))
    """, "4.0\npool closed\n"),
    # The exit's stop ends a daemon thread's call while it is away: the call
    # goes on here until the interpreter ends, unannounced, as in the plain
    # run.
    "a daemon thread's endless call away at exit": Program(f"""
        import threading, time
        def spin(a):
            while True:
                a = np.sin(a)
        {MARK}
        threading.Thread(target=spin, args=(np.ones(10),), daemon=True).start()
        time.sleep(1.0)
        print("main exits")
    """, "main exits\n"),
}
