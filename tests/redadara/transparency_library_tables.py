"""Programs whose heavy call depends on what the program set of its
libraries (pandas, scikit-learn, matplotlib, scipy.special) or of the
interpreter's limits before the call, and calls that set such a setting
back to what the worker has by default."""

from program_runs import MARK, Program

# The call leaves the process and sees the program's settings: each ends
# with the line "away True" (see test_still_offloaded).
SETTINGS_CARRIED = {
    "pandas display.precision set by the program": Program(f"""
        import pandas as pd
        def show(values):
            print(pd.DataFrame({{"x": np.asarray(values, dtype=float)}}).to_string())
            return os.getpid() != HOME
        {MARK}
        pd.set_option("display.precision", 2)
        print("away", show([0.123456, 1.111111]))
    """, "      x\n0  0.12\n1  1.11\naway False\n", needs=("pandas",)),
    # An option whose value is a dict (a formatter per column) is one option.
    "pandas styler.format.formatter set to a dict by the program": Program(f"""
        import pandas as pd
        def formats(values):
            frame = pd.DataFrame({{"A": np.asarray(values, dtype=float)}})
            return frame.to_string(), pd.get_option("styler.format.formatter"), \\
                os.getpid() != HOME
        {MARK}
        pd.set_option("display.precision", 2)
        pd.set_option("styler.format.formatter", {{"A": "{{:.1f}}"}})
        for _ in range(2):
            text, formatter, away = formats([1 / 3])
            print(text, formatter)
        print("away", away)
    """, "      A\n0  0.33 {'A': '{:.1f}'}\n" * 2 + "away False\n", needs=("pandas",)),
    # A value that holds itself is walked no further than its top.
    "pandas styler.format.formatter set to a dict that holds itself": Program(f"""
        import pandas as pd
        def formatted(values):
            float(np.sum(np.asarray(values)))
            return sorted(pd.get_option("styler.format.formatter")), os.getpid() != HOME
        {MARK}
        formatter = {{"A": "{{:.1f}}"}}
        formatter["again"] = formatter
        pd.set_option("styler.format.formatter", formatter)
        names, away = formatted([1.0])
        print(names)
        print("away", away)
    """, "['A', 'again']\naway False\n", needs=("pandas",)),
    # future.infer_string is deprecated where pandas infers str by default;
    # setting it warns.
    "pandas future.infer_string set by the program": Program(f"""
        import warnings
        import pandas as pd
        def kinds(values):
            return str(pd.DataFrame({{"s": values}})["s"].dtype), os.getpid() != HOME
        {MARK}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pd.set_option("future.infer_string", False)
        kind, away = kinds(["a", "b"])
        print(kind)
        print("away", away)
    """, "object\naway False\n", needs=("pandas",)),
    "scikit-learn transform_output set by the program": Program(f"""
        import sklearn
        from sklearn.preprocessing import StandardScaler
        def scale(X):
            return type(StandardScaler().fit_transform(X)).__name__, os.getpid() != HOME
        {MARK}
        sklearn.set_config(transform_output="pandas")
        kind, away = scale(np.arange(6.0).reshape(3, 2))
        print(kind)
        print("away", away)
    """, "DataFrame\naway False\n", needs=("sklearn", "pandas")),
    "scikit-learn config_context around the call": Program(f"""
        import sklearn
        from sklearn.utils import check_array
        def checked(values):
            column = np.asarray(values, dtype=float).reshape(-1, 1)
            return check_array(column).ravel().tolist(), os.getpid() != HOME
        {MARK}
        with sklearn.config_context(assume_finite=True):
            values, away = checked([2.0, float("nan")])
        print(values)
        print("away", away)
    """, "[2.0, nan]\naway False\n", needs=("sklearn",)),
    "matplotlib rcParams figure.dpi set by the program": Program(f"""
        import matplotlib
        from matplotlib.figure import Figure
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        def render(values):
            figure = Figure()
            FigureCanvasAgg(figure)
            figure.add_subplot().bar(range(len(values)), values)
            figure.canvas.draw()
            return np.asarray(figure.canvas.buffer_rgba()).shape, os.getpid() != HOME
        {MARK}
        matplotlib.rcParams["figure.dpi"] = 50
        shape, away = render([1.0, 3.0, 2.0])
        print(shape)
        print("away", away)
    """, "(240, 320, 4)\naway False\n", needs=("matplotlib",)),
    "scipy.special errstate around the call": Program(f"""
        import scipy.special as sc
        def safe_digamma(values):
            out = []
            for v in values:
                try:
                    out.append(round(float(sc.psi(v)), 4))
                except sc.SpecialFunctionError:
                    out.append(None)
            return out, os.getpid() != HOME
        {MARK}
        with sc.errstate(singular="raise"):
            values, away = safe_digamma([0.0, 1.0])
        print(values)
        print("away", away)
    """, "[None, -0.5772]\naway False\n", needs=("scipy",)),
    "the recursion limit raised by the program": Program(f"""
        def _depth(n):
            return 0 if n == 0 else 1 + _depth(n - 1)
        def deepest(n):
            return _depth(int(np.int64(n))), os.getpid() != HOME
        {MARK}
        sys.setrecursionlimit(6000)
        depth, away = deepest(4000)
        print(depth)
        print("away", away)
    """, "4000\naway False\n"),
    "the int max str digits lifted by the program": Program(f"""
        def digits(n):
            return len(str(7 ** int(np.int64(n)))), os.getpid() != HOME
        {MARK}
        sys.set_int_max_str_digits(0)
        count, away = digits(20000)
        print(count)
        print("away", away)
    """, "16902\naway False\n"),
}

# A call that sets a setting to what the worker holds by default, where the
# program holds another: the proof compares with the program's value.
SETTINGS_SET_BACK = {
    "pandas display.max_rows set back to its default by the call": Program(f"""
        import pandas as pd
        def reset_display(x):
            pd.set_option("display.max_rows", 60)
            return float(np.sum(x))
        {MARK}
        pd.set_option("display.max_rows", 4)
        print(reset_display(np.ones(2)), pd.get_option("display.max_rows"))
    """, "2.0 60\n", needs=("pandas",)),
    "scipy.special seterr inside the call": Program(f"""
        import scipy.special as sc
        def strict(x):
            sc.seterr(singular="raise")
            return float(np.sum(x))
        {MARK}
        print(strict(np.ones(2)))
        try:
            print(sc.psi(0.0))
        except sc.SpecialFunctionError:
            print("raised")
    """, "2.0\nraised\n", needs=("scipy",)),
    "the recursion limit set back to its default by the call": Program(f"""
        def bounded(x):
            sys.setrecursionlimit(1000)
            return float(np.sum(x))
        {MARK}
        sys.setrecursionlimit(3000)
        print(bounded(np.ones(2)), sys.getrecursionlimit())
    """, "2.0 1000\n"),
}
