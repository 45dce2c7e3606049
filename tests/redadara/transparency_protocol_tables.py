"""Programs that use a heavy function through the protocols a function takes
part in: partialmethod, singledispatchmethod, classmethod and staticmethod,
class attributes, its own attributes and functools.wraps. The classes are
made below the line, so that they hold the wrapper where the program's
function was."""

from program_runs import MARK, Program

PROTOCOLS = {
    "functools.partialmethod over a heavy function": Program(f"""
        import functools
        def capture(*args, **kw):
            return float(np.sum(np.ones(2))), args, sorted(kw.items())
        {MARK}
        class A:
            both = functools.partialmethod(capture, 3, b=4)
            def __repr__(self):
                return "a"
        a = A()
        print(A.both(a, 5, c=6))
        print(a.both(5, c=6))
    """, "(2.0, (a, 3, 5), [('b', 4), ('c', 6)])\n" * 2),
    "functools.singledispatchmethod registering heavy functions by annotation": Program(f"""
        import functools
        def on_array(self, x: np.ndarray):
            return "array", float(np.sum(x))
        def on_list(self, x: list):
            return "list", float(np.sum(np.asarray(x)))
        {MARK}
        class Stats:
            @functools.singledispatchmethod
            def total(self, x):
                return "other", x
            total.register(on_array)
            total.register(on_list)
        s = Stats()
        print(s.total(np.ones(3)), s.total([1.0, 2.0]), s.total("x"))
    """, "('array', 3.0) ('list', 3.0) ('other', 'x')\n"),
    "classmethod, staticmethod and a class attribute around heavy functions": Program(f"""
        import inspect
        def build(cls, n):
            return cls.__name__, float(np.sum(np.ones(n)))
        def norm(x):
            return float(np.linalg.norm(x))
        def area(self, k):
            return float(np.sum(self.side * k))
        {MARK}
        class Shape:
            side = np.ones(2)
            make = classmethod(build)
            measure = staticmethod(norm)
            scaled = area
        s = Shape()
        print(Shape.make(3), s.make(2), Shape.measure([3.0, 4.0]), s.measure([6.0, 8.0]))
        print(Shape.scaled(s, 2), s.scaled(3))
        print(Shape.scaled is area, s.scaled.__func__ is area, Shape.measure is norm)
        print(inspect.signature(s.scaled), inspect.signature(Shape.make))
    """, "('Shape', 3.0) ('Shape', 2.0) 5.0 10.0\n4.0 6.0\nTrue True True\n(k) (n)\n"),
    "a heavy function's own attributes and functools.wraps over it": Program(f"""
        import functools, inspect
        def simulate(n, scale=2.0):
            '''Sums.'''
            simulate.calls += 1
            return float(np.sum(np.ones(n))) * scale
        simulate.calls = 0
        {MARK}
        def logged(func):
            @functools.wraps(func)
            def inner(*args, **kwargs):
                return func(*args, **kwargs)
            return inner
        run = logged(simulate)
        print(run(3), run(4, scale=1.0), simulate.calls, run.__name__, run.__doc__)
        print(inspect.signature(run), sorted(vars(run)), run.__wrapped__ is simulate)
        simulate.__defaults__ = (10.0,)
        print(simulate(1), simulate.calls, vars(simulate))
    """, "6.0 4.0 2 simulate Sums.\n(n, scale=2.0) ['__wrapped__', 'calls'] True\n"
         "10.0 3 {'calls': 3}\n"),
    "a method reached through an instance shows its function's text, name and module":
    Program(f"""
        import cmd
        class Shell(cmd.Cmd):
            def do_mean(self, arg):
                \"\"\"mean N: the mean of 0..N-1\"\"\"
                print(float(np.arange(int(arg)).mean()))
        {MARK}
        shell = Shell()
        shell.onecmd("help mean")
        shell.onecmd("mean 10")
        print(shell.do_mean.__qualname__, shell.do_mean.__module__)
    """, "mean N: the mean of 0..N-1\n4.5\nShell.do_mean __main__\n"),
}
