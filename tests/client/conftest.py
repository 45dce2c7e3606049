import cloudpickle
import pytest

from ostrel.client import Lumbra


@pytest.fixture(scope="module")
def client(request):
    """One client for the test module; the worker cannot import the module,
    so its functions travel by value."""
    cloudpickle.register_pickle_by_value(request.module)
    try:
        with Lumbra(progress=False) as lu:
            yield lu
    finally:
        cloudpickle.unregister_pickle_by_value(request.module)
