"""The self-mutation test: whether a method's source changes its instance,
a per-function verdict of the safety chain read from source with the
interpreter's ast, and the gate that caches it."""

import pytest

import ostrel.redadara as rd


@pytest.mark.parametrize(
    "src, expected",
    [
        ("def f(self):\n    self.x = 1\n", True),
        ("def f(self):\n    self.n += 1\n", True),
        ("def f(self):\n    self.x: int = 1\n", True),
        ("def f(self):\n    del self.x\n", True),
        ("def f(self):\n    self.x.y = 1\n", True),
        ("def f(self, k):\n    self.cache[k] = 1\n", True),
        ("def f(self, i, j):\n    self.grid[i][j] = 1\n", True),
        ("def f(self, other):\n    other[self.i] = 1\n", True),  # mentioned in an index
        ("def f(self):\n    a, self.x = 1, 2\n", True),
        ("def f(self, xs):\n    *self.rest, a = xs\n", True),
        ("def f(obj, v):\n    obj.value = v\n", True),  # a plain function's first parameter
        ("def f(s, /, t):\n    s.x = 1\n", True),  # positional-only comes first
        ("async def f(self):\n    self.x = 1\n", True),
        ("    def f(self):\n        self.x = 1\n", True),  # a method's text, indented
        ("import os\n\ndef f(self):\n    self.x = 1\n", True),  # statements before it
        # A nested function is matched against the same name.
        ("def f(self):\n    def g(self):\n        self.x = 1\n", True),
        ("def f(self):\n    g = lambda: None\n    self.x = g\n", True),
        ("", False),
        ("def f(:\n", False),  # does not parse
        ("class C:\n    def f(self):\n        self.x = 1\n", False),  # no def at the top
        ("f = lambda self: setattr(self, 'x', 1)\n", False),
        ("def f(*, self):\n    self.x = 1\n", False),  # keyword-only does not count
        ("def f(*args, **kw):\n    args.x = 1\n", False),
        ("def f(s, /, t):\n    t.x = 1\n", False),
        ("def f(self, k, v):\n    self[k] = v\n", False),
        ("def f(self, v):\n    self.items.append(v)\n", False),
        ("def f(self, other):\n    other.x = 1\n", False),
        ("def f(self):\n    y: int = self.y\n", False),
        ("def f(self, xs):\n    for self.x in xs:\n        pass\n", False),  # loop targets
        ("def f(self, cm):\n    with cm as self.x:\n        pass\n", False),
        ("def f(self):\n    setattr(self, 'x', 1)\n", False),
        ("def f(a):\n    return a\n\ndef g(self):\n    self.x = 1\n", False),  # first def only
    ],
)
def test_self_mutation(src, expected):
    assert rd._self_mutates(src) is expected


def mutates(obj):
    obj.x = 1


def pure(obj):
    return obj.x


def test_self_mutation_gate_caches_per_function(monitor):
    reads = []
    original = monitor._get_src

    def counting(func):
        reads.append(func)
        return original(func)
    monitor._get_src = counting
    assert [monitor._self_mutates_gate(f) for f in (mutates, pure, mutates, pure)] == \
        [True, False, True, False]
    assert reads == [mutates, pure]
    assert monitor._self_mut_cache == {rd._sig_key(mutates): True, rd._sig_key(pure): False}


def test_self_mutation_gate_stores_nothing_on_error(monitor):
    def broken(func):
        raise KeyError("src")
    monitor._get_src = broken
    with pytest.raises(KeyError):
        monitor._self_mutates_gate(mutates)
    assert monitor._self_mut_cache == {}
