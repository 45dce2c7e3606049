"""Functions and methods made in C++ bind their arguments as the same
function written in Python would: the same errors, word for word."""
import pytest

import ostrel.pool as pool
import ostrel.serve as serve
from ostrel._pacing import DepthController


class _Python:
    # Same qualified names as the C++ callables, so messages compare whole.
    class DepthController:
        def record(self, nbytes):
            return None

    class _TurnAlive:
        def __exit__(self, *exc):
            return False

    def serve_loop(handler, *, history=None, idle_timeout=None, poll_interval=0.2,
                   input_path=None):
        return None

    def get_dataset(dataset_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0):
        return None


_Python.DepthController.record.__qualname__ = "DepthController.record"
_Python._TurnAlive.__exit__.__qualname__ = "_TurnAlive.__exit__"
_Python.serve_loop.__qualname__ = "serve_loop"
_Python.get_dataset.__qualname__ = "get_dataset"


def _outcome(fn, args, kwargs):
    try:
        return ("returned", fn(*args, **kwargs))
    except TypeError as e:
        return ("TypeError", str(e))


@pytest.mark.parametrize("pick, args, kwargs", [
    # a method: the instance counts as Python counts it
    ("record", (), {}),
    ("record", (1, 2), {}),
    ("record", (), {"self": 1, "nbytes": 1}),
    ("record", (), {"nbytes": 1, "size": 2}),
    # extra positional arguments collected after the named ones
    ("exit", (), {}),
    ("exit", (None, None, None), {}),
    ("exit", tuple(range(30)), {}),
    ("exit", (), {"exc": 1}),
    ("exit", (1,), {"self": 1}),
    # keyword-only parameters
    ("serve_loop", (1, 2), {}),
    ("serve_loop", (), {"poll_interval": 1}),
    ("get_dataset", (), {}),
    ("get_dataset", ("a", "b"), {}),
    ("get_dataset", (), {"dataset_id": "a", "timeout": 1, "retries": 2}),
])
def test_binding_errors_match_python(pick, args, kwargs):
    made = {
        "record": (DepthController(2, 2).record, _Python.DepthController().record),
        "exit": (serve._TurnAlive(1).__exit__, _Python._TurnAlive().__exit__),
        "serve_loop": (serve.serve_loop, _Python.serve_loop),
        "get_dataset": (pool.get_dataset, _Python.get_dataset),
    }
    ours, theirs = made[pick]
    expected = _outcome(theirs, args, kwargs)
    if expected[0] == "returned":
        assert _outcome(ours, args, kwargs) == expected
    else:
        with pytest.raises(TypeError) as caught:
            ours(*args, **kwargs)
        assert str(caught.value) == expected[1]
