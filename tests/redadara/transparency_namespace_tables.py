"""Programs whose heavy call finds functions of its module by name: through
globals(), the module object, eval or exec without a namespace. Only the
names a function's code names travel with it, so such a call sees the
program's whole namespace only where it runs here."""

import textwrap

from program_runs import MARK, Program

STAGES = textwrap.dedent("""
    import importlib
    def stage_double(values):
        return values * 2
    def stage_half(values):
        return values / 2
""")


def dispatch(lookup, out="[2.0, 3.0]\n[0.5, 0.75]\nunknown stage\n"):
    """run_stage(name, values) finds stage_<name> through `lookup`, an
    expression of `key` that gives the function or None."""
    return Program(STAGES + textwrap.dedent(f"""
        def run_stage(name, values):
            key = f"stage_{{name}}"
            fn = {lookup}
            return "unknown stage" if fn is None else fn(np.asarray(values, dtype=float)).tolist()
        {MARK}
        print(run_stage("double", [1.0, 1.5]))
        print(run_stage("half", [1.0, 1.5]))
        print(run_stage("triple", [1.0, 1.5]))
    """), out)


NAMESPACE = {
    "globals().get": dispatch("globals().get(key)"),
    "globals()[...] after `name in globals()`": dispatch(
        "globals()[key] if key in globals() else None"),
    "getattr(sys.modules[__name__], ...)": dispatch("getattr(sys.modules[__name__], key, None)"),
    "getattr(sys.modules['__main__'], ...)": dispatch(
        "getattr(sys.modules['__main__'], key, None)"),
    "vars(sys.modules[__name__]).get": dispatch("vars(sys.modules[__name__]).get(key)"),
    "the module by importlib": dispatch(
        "getattr(importlib.import_module(__name__), key, None)"),
    "eval without a namespace": dispatch("eval(key) if key != 'stage_triple' else None"),
    "exec without a namespace": dispatch(
        "(exec(f'found = {key}', None, box := {}) or box['found']) "
        "if key != 'stage_triple' else None"),
    "a module-level alias of globals": Program(STAGES + textwrap.dedent(f"""
        NAMESPACE = globals
        def run_stage(name, values):
            fn = NAMESPACE().get(f"stage_{{name}}")
            return "unknown stage" if fn is None else fn(np.asarray(values, dtype=float)).tolist()
        {MARK}
        print(run_stage("double", [1.0, 1.5]))
    """), "[2.0, 3.0]\n"),
    # The notebooks' verify(): which problem_N the module defines.
    "`name in globals()` over numbered functions": Program(textwrap.dedent(f"""
        def problem_1(x):
            return float(np.sum(x))
        def problem_3(x):
            return float(np.prod(x))
        def verify(values):
            rows = []
            for n in range(1, 5):
                if f"problem_{{n}}" in globals():
                    rows.append((n, globals()[f"problem_{{n}}"](np.asarray(values))))
            return rows
        {MARK}
        print(verify([2.0, 3.0]))
    """), "[(1, 5.0), (3, 6.0)]\n"),
    "a helper that reads globals()": Program(STAGES + textwrap.dedent(f"""
        def _lookup(name):
            return globals().get(f"stage_{{name}}")
        def run_stage(name, values):
            fn = _lookup(name)
            return "unknown stage" if fn is None else fn(np.asarray(values, dtype=float)).tolist()
        {MARK}
        print(run_stage("double", [1.0, 1.5]))
    """), "[2.0, 3.0]\n"),
}

# Functions that only look alike: their own names, or a namespace they
# give, still leave the process.
NAMESPACE_STILL_OFFLOADED = {
    "vars() of the function's own frame": Program(textwrap.dedent(f"""
        def scaled(values, factor=2.0):
            names = sorted(vars())
            return names, float(np.sum(np.asarray(values) * factor)), os.getpid() != HOME
        {MARK}
        names, total, away = scaled([1.0, 2.0])
        print(names, total)
        print("away", away)
    """), "['factor', 'values'] 6.0\naway False\n"),
    "eval with a namespace of its own": Program(textwrap.dedent(f"""
        def evaluate(expression, x):
            return eval(expression, {{"np": np}}, {{"x": np.asarray(x)}}).tolist(), \\
                os.getpid() != HOME
        {MARK}
        values, away = evaluate("np.sqrt(x) * 2", [4.0, 9.0])
        print(values)
        print("away", away)
    """), "[4.0, 6.0]\naway False\n"),
    "a local variable named globals": Program(textwrap.dedent(f"""
        def tally(values):
            globals = {{"n": len(values)}}
            return globals["n"], float(np.sum(values)), os.getpid() != HOME
        {MARK}
        n, total, away = tally([1.0, 2.0])
        print(n, total)
        print("away", away)
    """), "2 3.0\naway False\n"),
}
