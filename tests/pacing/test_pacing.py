import inspect
import pickle
import time

import pytest

import ostrel._pacing as pacing
from ostrel._pacing import DepthController


class Clock:
    """A settable clock that counts its readings."""

    def __init__(self):
        self.now = 0.0
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


def search(floor, cap, rate, part=8_000_000):
    """Drives a controller until it freezes: at depth d the clock advances
    1/rate(d) seconds between part completions. Returns the controller, the
    number of `record` calls and the (depth, goodput) of each observation."""
    clock = Clock()
    ctl = DepthController(floor, cap, clock=clock)
    observations = []
    observe = ctl._observe
    ctl._observe = lambda goodput: (observations.append((ctl.target(), goodput)), observe(goodput))
    calls = 0
    while not ctl._frozen:
        clock.now += 1 / rate(ctl.target())
        ctl.record(part)
        calls += 1
    return ctl, calls, observations


def test_is_an_extension_module_with_its_constants():
    assert pacing.__file__.endswith(".so")
    assert (pacing._MIN_WAVE_PARTS, pacing._SAMPLES_PER_DEPTH) == (4, 2)
    assert (pacing._EPS, pacing._GROW) == (0.05, 1.5)
    assert str(inspect.signature(DepthController)) == "(floor, cap, *, clock=None)"
    assert str(inspect.signature(DepthController(1, 2).record)) == "(nbytes)"
    with pytest.raises(TypeError):
        DepthController(1, 8, time.monotonic)  # the clock is keyword-only


@pytest.mark.parametrize(
    "floor, cap, expected",
    [
        (0, 10, (1, 10, 1, False)),
        (5, 3, (5, 5, 5, True)),
        (2.9, 7.5, (2, 7, 2, False)),
        (-4, -9, (1, 1, 1, True)),
        ("3", "12", (3, 12, 3, False)),
    ],
)
def test_construction_clamps(floor, cap, expected):
    ctl = DepthController(floor, cap)
    assert (ctl.floor, ctl.cap, ctl.target(), ctl._frozen) == expected
    assert ctl.trajectory == [ctl.floor]
    assert ctl._clock is time.monotonic


def test_attributes_are_plain_and_in_constructor_order():
    ctl = DepthController(2, 9, clock=Clock())
    assert list(ctl.__getstate__()) == [
        "floor", "cap", "_clock", "_target", "_frozen", "_ref_goodput", "_best_target",
        "_wave_t0", "_wave_bytes", "_wave_parts", "_discard_next", "_samples", "trajectory",
    ]
    ctl._target = 7
    ctl.note = "kept"
    assert ctl.target() == 7
    copy = pickle.loads(pickle.dumps(ctl))
    assert copy.__getstate__() == ctl.__getstate__() | {"_clock": copy._clock}
    assert (copy.floor, copy.cap, copy.target(), copy.note) == (2, 9, 7, "kept")
    del ctl._samples
    with pytest.raises(AttributeError, match="_samples"):
        ctl._samples


class Traced(DepthController):
    """A subclass whose attributes pass through a descriptor."""

    reads = 0

    @property
    def _target(self):
        Traced.reads += 1
        return self.__dict__["depth"]

    @_target.setter
    def _target(self, value):
        self.__dict__["depth"] = value


def test_subclass_descriptors_are_honoured():
    ctl = Traced(3, 50, clock=Clock())
    assert ctl.__dict__["depth"] == 3 and ctl.target() == 3
    for _ in range(8):
        ctl.record(100)
    assert ctl.target() == 4 and ctl.trajectory == [3, 4]
    assert Traced.reads > 0


@pytest.mark.parametrize("bad", [(None, 4), (2, "x"), (2, 1j)])
def test_int_errors_propagate_from_the_constructor(bad):
    with pytest.raises((TypeError, ValueError)):
        DepthController(*bad)


def test_frozen_controller_ignores_records_without_reading_the_clock():
    clock = Clock()
    ctl = DepthController(5, 3, clock=clock)
    for _ in range(20):
        ctl.record(1000)
    assert clock.reads == 0
    assert (ctl.target(), ctl.trajectory, ctl._wave_parts) == (5, [5], 0)


@pytest.mark.parametrize("depth, wave", [(1, 4), (3, 4), (4, 4), (9, 9)])
def test_wave_completes_after_the_larger_of_depth_and_four_parts(depth, wave):
    ctl = DepthController(depth, 100, clock=Clock())
    for _ in range(wave - 1):
        ctl.record(10)
    assert ctl._wave_parts == wave - 1
    ctl.record(10)
    assert (ctl._wave_parts, ctl._wave_bytes, ctl._wave_t0) == (0, 0, None)
    assert len(ctl._samples) == 1


def test_goodput_spans_first_to_last_record():
    clock = Clock()
    ctl = DepthController(1, 100, clock=clock)
    for second in range(4):
        clock.now = float(second)
        ctl.record(10_000_000)
    assert ctl._samples == [40_000_000 / 3]


@pytest.mark.parametrize("nbytes, counted", [(1000, 4_000_000_000.0), (-5, 0.0), (2.7, 8_000_000.0)])
def test_still_clock_and_byte_counting(nbytes, counted):
    ctl = DepthController(1, 100, clock=Clock())
    for _ in range(4):
        ctl.record(nbytes)
    assert ctl._samples == [counted]


def test_record_int_error_after_clock_read():
    clock = Clock()
    ctl = DepthController(1, 100, clock=clock)
    with pytest.raises(TypeError):
        ctl.record(None)
    assert clock.reads == 1
    assert (ctl._wave_t0, ctl._wave_parts, ctl._wave_bytes) == (0.0, 0, 0)


def test_clock_error_changes_nothing():
    def broken():
        raise OSError("clock gone")

    ctl = DepthController(1, 100, clock=broken)
    before = ctl.__getstate__()
    with pytest.raises(OSError, match="clock gone"):
        ctl.record(10)
    assert ctl.__getstate__() == before


@pytest.mark.parametrize(
    "floor, cap, rate, trajectory, calls, observed_at",
    [
        (2, 32, lambda d: d, [2, 3, 4, 6, 9, 13, 19, 28, 32, 32], 353,
         [2, 3, 4, 6, 9, 13, 19, 28, 32]),
        (2, 32, lambda d: min(d, 9), [2, 3, 4, 6, 9, 13, 9], 116, [2, 3, 4, 6, 9, 13]),
        (1, 8, lambda d: d, [1, 2, 3, 4, 6, 8, 8], None, None),
    ],
)
def test_worked_searches(floor, cap, rate, trajectory, calls, observed_at):
    ctl, n, observations = search(floor, cap, rate)
    assert ctl.trajectory == trajectory
    assert ctl.target() == trajectory[-1]
    if calls is not None:
        assert (n, [depth for depth, _ in observations]) == (calls, observed_at)
    frozen_state = ctl.__getstate__()
    for _ in range(50):
        ctl.record(8_000_000)
    assert ctl.__getstate__() == frozen_state


def test_a_worse_depth_ends_the_search_at_the_one_before():
    ctl, _, observations = search(2, 32, lambda d: min(d, 9))
    millions = [round(goodput / 1e6, 1) for _, goodput in observations]
    assert millions == [21.3, 32.0, 42.7, 57.6, 81.0, 78.0]
    assert (ctl.target(), ctl._best_target, ctl._frozen) == (9, 9, True)


@pytest.mark.parametrize("factor, grows", [(1.05, True), (1.0499999999, False), (0.5, False)])
def test_five_percent_threshold(factor, grows):
    ctl = DepthController(1, 100)
    ctl._observe(1000.0)
    assert (ctl._target, ctl._discard_next) == (2, True)
    ctl._observe(1000.0 * factor)
    if grows:
        assert (ctl._target, ctl._frozen, ctl.trajectory) == (3, False, [1, 2, 3])
    else:
        assert (ctl._target, ctl._frozen, ctl.trajectory) == (1, True, [1, 2, 1])


def test_late_bound_module_constants(monkeypatch):
    monkeypatch.setattr(pacing, "_MIN_WAVE_PARTS", 2)
    monkeypatch.setattr(pacing, "_GROW", 3.0)
    ctl = DepthController(1, 100, clock=Clock())
    for _ in range(4):  # two waves of two parts give the first observation
        ctl.record(1)
    assert ctl.trajectory == [1, 3]
