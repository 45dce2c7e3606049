"""estimate_arg_size and _shallow_size: the first rule that applies."""

import sys

import numpy as np
import pytest

import ostrel.stowage as st


class Carrier:
    def __init__(self, data):
        self._data, self._filename = data, "f.bin"


class NBytes:
    nbytes = "123"  # int() of it


class Frame:
    def __init__(self, usage):
        self.usage = usage

    def memory_usage(self, deep=False):
        assert deep is True
        return self.usage


class Usage:
    def sum(self):
        return 77.9


class Raising:
    def __getattr__(self, name):
        raise RuntimeError(name)


class Absent:
    def __getattr__(self, name):
        raise AttributeError(name)


class BadSize:
    def __sizeof__(self):
        return -1


arr = np.zeros(1000, dtype=np.float32)
mixed, one, mapping, nested = [b"ab", "cd", arr], (b"ab",), {"k": arr}, [[b"x" * 100]]

CASES = [
    (Carrier(b"x" * 42), 42),                       # file carrier: its bytes
    (arr, 4000),                                     # nbytes
    (NBytes(), 123),
    (Frame(Usage()), 77),                            # memory_usage(deep=True).sum()
    (Frame(55), 55),                                 # memory_usage without sum
    (b"abc", 3),
    (bytearray(7), 7),
    ("héllo", 5),                                    # characters, not encoded bytes
    (mixed, sys.getsizeof(mixed) + 2 + 2 + 4000),
    (one, sys.getsizeof(one) + 2),
    (mapping, sys.getsizeof(mapping) + 1 + 4000),
    (nested, sys.getsizeof(nested) + sys.getsizeof(nested[0])),  # no look inside
    (12345, sys.getsizeof(12345)),
    (Absent(), sys.getsizeof(Absent())),             # AttributeError for every name
    (Raising(), 0),                                  # another error of a lookup
    (Frame("nope"), 0),                              # int() refuses
    ([Raising()], 0),                                # an element fails: the whole is 0
    (BadSize(), 0),                                  # sys.getsizeof refuses
]


@pytest.mark.parametrize(("obj", "expected"), CASES, ids=[f"case{i}" for i in range(len(CASES))])
def test_estimate(obj, expected):
    assert st.estimate_arg_size(obj) == expected
    assert st.estimate_arg_size(obj=obj) == expected


@pytest.mark.parametrize(("obj", "expected"), [
    (arr, 4000), (b"ab", 2), ("abc", 3), (bytearray(4), 4),
    (Carrier(b"x" * 42), sys.getsizeof(Carrier(b""))),
    (Frame(5), sys.getsizeof(Frame(5))),
])
def test_shallow_size(obj, expected):
    assert st._shallow_size(obj) == expected


def test_shallow_size_raises_and_interrupts_pass_the_estimate():
    with pytest.raises(RuntimeError):
        st._shallow_size(Raising())

    class Interrupting:
        @property
        def nbytes(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        st.estimate_arg_size(Interrupting())
