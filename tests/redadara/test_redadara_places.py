"""What a reply names of the caller's objects, and where the caller finds
them: the call's own objects by their places in the call as it left
(another thread may grow an argument meanwhile), and the objects of the
state the call reaches (module globals as shipped and their members,
class attributes, closure cells, defaults) by their places in that state;
a view of a module array comes back as a view of the caller's array.
Arguments that share memory with an array the call reaches by name keep
the call local."""

import io
import pickle
import threading

import cloudpickle
import numpy as np
import pytest

import ostrel.redadara as rd
from redadara_support import remote_run

R = rd.Reason


class AwayClient:
    """Runs each call here on a cloudpickle copy, as a worker holds it;
    `while_away()` runs after the call was pickled and before it runs, as
    another thread of the program would meanwhile."""

    def __init__(self):
        self.progress = True
        self.while_away = lambda: None

    def __enter__(self):
        return None

    def __exit__(self, *exc):
        pass

    def _detect_local_packages(self, func, src):
        return None

    def run(self, shim, *call, **options):
        shim, call = cloudpickle.loads(cloudpickle.dumps((shim, call)))
        self.while_away()
        return cloudpickle.loads(cloudpickle.dumps(shim(*call)))


@pytest.fixture
def cloud(monitors):
    """A monitor whose client is an AwayClient."""
    client = AwayClient()
    monitor = monitors(lumbra_factory=lambda: client)
    monitor.client = client
    return monitor


class Kept:
    """The client stand-in, whose worker is another process, kept open
    across the tests of this module (a monitor's stop exits its client)."""

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        return getattr(self._client, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


@pytest.fixture(scope="module")
def worker():
    from ostrel.client import Lumbra

    with Lumbra() as client:
        yield client


@pytest.fixture
def apart(monitors, worker):
    """A monitor whose calls run in the worker process: classes travel there
    by value and are built anew, as on a remote worker."""
    return monitors(lumbra_factory=lambda: Kept(worker))


def in_thread(action, *args):
    thread = threading.Thread(target=action, args=args)
    thread.start()
    thread.join()


# ---- the call's own objects, numbered when the call leaves ----

def promote(names, table):
    old = table["x"]
    table["x"] = table["y"]
    return old


@pytest.mark.parametrize("grow", [
    lambda names, table: names.append("carol"),
    lambda names, table: names.insert(0, "zed"),
])
def test_the_calls_objects_are_named_by_their_places_when_it_left(cloud, grow):
    names, table = ["al", "bob"], {"x": "chosen", "y": "other"}
    chosen, other = table["x"], table["y"]
    cloud.client.while_away = lambda: in_thread(grow, names, table)
    assert cloud._cloud_execute(promote, (names, table), {}) is chosen
    # Written back and proven against the same places.
    assert table["x"] is other and table["y"] is other


def test_an_argument_to_be_written_that_grew_meanwhile_is_not_written(cloud):
    names, table = ["al", "bob"], {"x": "chosen", "y": "other"}
    cloud.client.while_away = lambda: in_thread(table.update, {"z": "late"})
    with pytest.raises(rd._ChangedMeanwhileError):
        cloud._cloud_execute(promote, (names, table), {})
    assert table == {"x": "chosen", "y": "other", "z": "late"}


def test_a_keyword_argument_grown_meanwhile_shifts_nothing(cloud):
    def first_of(*, names, pick):
        return pick[0]

    names, pick = ["al"], ["chosen"]
    cloud.client.while_away = lambda: in_thread(names.extend, ["b", "c"])
    assert cloud._cloud_execute(first_of, (), {"names": names, "pick": pick}) is pick[0]


def given_back(text, table):
    table["again"] = text
    return text


@pytest.mark.parametrize("make", [
    lambda: "word".upper(),
    lambda: chr(0x20AC),  # one character past Latin-1: an object of its own, as "WORD"
])
def test_a_string_the_call_gives_back_is_the_callers(cloud, make):
    text, table = make(), {}
    assert cloud._cloud_execute(given_back, (text, table), {}) is text
    assert table["again"] is text  # and where the call left it


# ---- the state the call reaches, by its places there ----

STATE = """
import types
import numpy as np

MISSING = object()
REGISTRY = []
CONFIG = {"db": {"hosts": ["a"], "port": 5432}}
SETTINGS = types.SimpleNamespace(paths=["/data"])
GRID = np.zeros((3, 4))
FORTRAN = np.asfortranarray(np.arange(12.0).reshape(3, 4))
FIELDS = {"t": np.arange(6.0)}
STRIDED = np.arange(20.0)[::2]
NAMES = ("a", "b")
EURO = "\u20ac"  # one character past Latin-1: not one of the interpreter's shared strings


class Palette:
    COLORS = ["red"]


class Holder:
    def __init__(self):
        self.items = []


class Base:
    SHARED = {"k": [1]}


class Child(Base):
    def shared(self):
        return self.SHARED


def made_here():
    class Local:
        TAGS = ["x"]

        def tags(self):
            return self.TAGS

    return Local()


def keeping():
    store = {"runs": []}

    def inner():
        return store
    return inner


from_closure = keeping()


def lookup(k):
    return {"a": 1}.get(k, MISSING)


def registry():
    return REGISTRY


def colors():
    return Palette.COLORS


def options(defaults={"scale": 1.0}):
    return defaults


def keyword(*, fallback=[0]):
    return fallback


def hosts():
    return CONFIG["db"]["hosts"]


def paths():
    return SETTINGS.paths


def both():
    return [MISSING, (REGISTRY, 1.0)]


def names():
    return NAMES


def euro():
    return EURO


def fill(out):
    out.append(MISSING)
    out.append(REGISTRY)


def keep(holder):
    holder.seen = REGISTRY
    holder.items.append(MISSING)


def row(i):
    return GRID[i]


def column(j):
    return FORTRAN[:, j][::-1]


def field(lo, hi):
    return FIELDS["t"][lo:hi]


def strided():
    return STRIDED[2:4]


def copied():
    return GRID[1].copy()
"""


@pytest.fixture
def state(fixture_module):
    """The module the calls reach; its functions travel by value."""
    return fixture_module(STATE)


@pytest.mark.parametrize("name, args, check", [
    # name of the function, its arguments, what must hold of the result
    ("lookup", ("b",), lambda m, r, a: r is m.MISSING),
    ("registry", (), lambda m, r, a: r is m.REGISTRY),
    ("colors", (), lambda m, r, a: r is m.Palette.COLORS),  # a class attribute
    ("options", (), lambda m, r, a: r is m.options.__defaults__[0]),
    ("keyword", (), lambda m, r, a: r is m.keyword.__kwdefaults__["fallback"]),
    ("from_closure", (), lambda m, r, a: r is m.from_closure.__closure__[0].cell_contents),
    ("hosts", (), lambda m, r, a: r is m.CONFIG["db"]["hosts"]),  # at depth
    ("paths", (), lambda m, r, a: r is m.SETTINGS.paths),  # an attribute of a module object
    # In a new container, at any depth.
    ("both", (), lambda m, r, a: r[0] is m.MISSING and r[1][0] is m.REGISTRY),
    # Atoms and tuples of atoms are equal, whatever their identity.
    ("names", (), lambda m, r, a: r == ("a", "b")),
    ("euro", (), lambda m, r, a: r is m.EURO),
])
def test_the_reached_states_objects_come_back_as_the_callers(apart, state, name, args, check):
    result = apart._cloud_execute(getattr(state, name), args, {})
    assert check(state, result, args)


def test_a_class_attribute_reached_through_an_arguments_class(apart, state):
    child = state.Child()
    assert apart._cloud_execute(state.Child.shared, (child,), {}) is state.Base.SHARED
    # A class only the argument brings (not among the function's globals).
    local = state.made_here()
    assert apart._cloud_execute(type(local).tags, (local,), {}) is type(local).TAGS


def test_what_an_argument_is_left_holding_is_the_callers(apart, state):
    out = []
    apart._cloud_execute(state.fill, (out,), {})
    assert out[0] is state.MISSING and out[1] is state.REGISTRY
    holder = state.Holder()
    items = holder.items
    apart._cloud_execute(state.keep, (holder,), {})
    assert holder.seen is state.REGISTRY  # bound as the call bound it
    assert holder.items is items and items[0] is state.MISSING


@pytest.mark.parametrize("name, args, base, index", [
    ("row", (1,), "GRID", (1, slice(None))),
    ("column", (2,), "FORTRAN", (slice(None, None, -1), 2)),  # Fortran order, backwards
    ("field", (1, 4), "FIELDS", slice(1, 4)),  # an array in a module dict
])
def test_a_view_of_a_reached_array_is_a_view_of_the_callers(apart, state, name, args, base,
                                                            index):
    array = getattr(state, base)
    array = array["t"] if isinstance(array, dict) else array
    view = apart._cloud_execute(getattr(state, name), args, {})
    assert np.shares_memory(view, array) and view.flags.writeable
    expected = array[index]
    assert view.shape == expected.shape and view.strides == expected.strides
    view[...] = -1.0  # written through
    assert (array[index] == -1.0).all()


def test_a_copy_of_a_reached_array_stays_a_copy(apart, state):
    result = apart._cloud_execute(state.copied, (), {})
    assert not np.shares_memory(result, state.GRID)


def test_a_view_of_an_array_laid_out_otherwise_here_keeps_the_function_local(apart, state):
    # The caller's array is strided; the worker's copy is contiguous: no
    # view of the one shows what the other's showed.
    with pytest.raises(rd._EffectsError) as raised:
        apart._cloud_execute(state.strided, (), {})
    assert raised.value.args[0] is R.UNSYNCABLE_MUTATION


def test_a_place_the_caller_filled_anew_meanwhile_is_not_taken(cloud, state):
    # Another thread rebinds the global while the call is away: the reply's
    # object of another class is not taken for the new one.
    cloud.client.while_away = lambda: setattr(state, "REGISTRY", "replaced")
    with pytest.raises(pickle.UnpicklingError):
        cloud._cloud_execute(state.registry, (), {})


def test_the_worker_names_a_reached_object_by_its_place(state):
    rr = remote_run()
    cloudpickle.register_pickle_by_value(state)
    try:
        func = cloudpickle.loads(cloudpickle.dumps(state.hosts))
    finally:
        cloudpickle.unregister_pickle_by_value(state)
    status, payload, buffers = rr.capture(func, (), {}, None, False)
    named = []

    class Loader(pickle.Unpickler):
        def persistent_load(self, pid):
            named.append(pid)

    Loader(io.BytesIO(payload), buffers=buffers).load()
    assert named == [("place", ("f", None, "g", "CONFIG", "v", "db", "v", "hosts"), "list")]


# ---- arguments sharing memory with what the call reaches by name ----

SHARING = """
import numpy as np

GRID = np.arange(10.0)
FIELDS = {"t": np.ones(6)}
BUFFER = bytearray(8)


def relax(cells):
    cells += GRID[:4]
    return float(np.sum(GRID))


def total():
    return float(np.sum(FIELDS["t"]))


def smooth(part):
    part *= 2
    return total()


def with_default(part, grid=GRID):
    part += 1
    return float(np.sum(grid))


def closing():
    kept = np.zeros(4)

    def add(part):
        part += kept
        return float(np.sum(kept))
    return add


add = closing()


def fill(view):
    view[:] = 1
    return bytes(BUFFER)
"""


@pytest.mark.parametrize("name, argument, reason", [
    ("relax", lambda m: m.GRID[2:6], R.UNSYNCABLE_MUTATION),  # read by name
    ("smooth", lambda m: m.FIELDS["t"][:3], R.UNSYNCABLE_MUTATION),  # a helper's dict
    ("with_default", lambda m: m.GRID[::3], R.UNSYNCABLE_MUTATION),
    ("add", lambda m: m.add.__closure__[0].cell_contents[1:], R.UNSYNCABLE_MUTATION),
    ("fill", lambda m: np.frombuffer(m.BUFFER, dtype=np.uint8), R.UNSYNCABLE_MUTATION),
    ("relax", lambda m: np.arange(4.0), R.OFFLOAD_OK),  # its own memory
    ("relax", lambda m: m.GRID, R.OFFLOAD_OK),  # the very array: one object on the worker too
])
def test_an_argument_sharing_memory_with_a_reached_array_keeps_the_call_local(
        monitors, fixture_module, name, argument, reason):
    module = fixture_module(SHARING)
    decision = monitors(policy="off")._offload_safety(getattr(module, name),
                                                       (argument(module),), {})
    assert decision.reason is reason
