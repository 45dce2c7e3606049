"""DepthController.record: the extension against a plain Python class
written from the same rules, side by side in one process."""

import time
import timeit

from ostrel._pacing import DepthController

_MIN_WAVE_PARTS = 4
_SAMPLES_PER_DEPTH = 2
_EPS = 0.05
_GROW = 1.5


class PyDepthController:
    def __init__(self, floor, cap, *, clock=None):
        self.floor = max(1, int(floor))
        self.cap = max(self.floor, int(cap))
        self._clock = clock or time.monotonic
        self._target = self.floor
        self._frozen = self.cap <= self.floor
        self._ref_goodput = None
        self._best_target = self.floor
        self._wave_t0 = None
        self._wave_bytes = 0
        self._wave_parts = 0
        self._discard_next = False
        self._samples = []
        self.trajectory = [self._target]

    def target(self):
        return self._target

    def record(self, nbytes):
        if self._frozen:
            return
        now = self._clock()
        if self._wave_t0 is None:
            self._wave_t0 = now
        size = int(nbytes)
        self._wave_bytes += size if size > 0 else 0
        self._wave_parts += 1
        if self._wave_parts < max(self._target, _MIN_WAVE_PARTS):
            return
        t0 = self._wave_t0 if self._wave_t0 is not None else now
        elapsed = now - t0 if now - t0 > 1e-6 else 1e-6
        goodput = self._wave_bytes / elapsed
        self._wave_t0, self._wave_bytes, self._wave_parts = None, 0, 0
        if self._discard_next:
            self._discard_next = False
            return
        self._samples.append(goodput)
        if len(self._samples) >= _SAMPLES_PER_DEPTH:
            agg = min(self._samples)
            self._samples = []
            self._observe(agg)

    def _observe(self, goodput):
        if self._ref_goodput is None or goodput >= self._ref_goodput * (1 + _EPS):
            self._best_target = self._target
            self._ref_goodput = goodput
            self._grow()
        else:
            self._target = self._best_target
            self._frozen = True
        self.trajectory.append(self._target)

    def _grow(self):
        if self._target >= self.cap:
            self._frozen = True
            return
        self._target = min(max(int(self._target * _GROW), self._target + 1), self.cap)
        self._discard_next = True
        self._samples = []


def per_call_ns(stmt, namespace, number, repeat=7):
    return min(timeit.repeat(stmt, globals=namespace, number=number, repeat=repeat)) / number * 1e9


def searching(cls):
    """record() while the search goes on: every call does the wave
    bookkeeping (the controller is kept at one depth)."""
    ctl = cls(1, 10**9, clock=time.perf_counter)
    ctl._observe = lambda goodput: None
    return per_call_ns("record(8_000_000)", {"record": ctl.record}, 200_000)


def frozen(cls):
    """record() once the search has ended."""
    return per_call_ns("record(8_000_000)", {"record": cls(5, 3).record}, 1_000_000)


def whole_search(cls):
    """A whole search, 2 to 32 with parts at 1/d seconds: 353 calls."""

    def run():
        now = [0.0]
        ctl = cls(2, 32, clock=lambda: now[0])
        while not ctl._frozen:
            now[0] += 1 / ctl.target()
            ctl.record(8_000_000)

    return per_call_ns("run()", {"run": run}, 200) / 353


def main():
    print(f"{'DepthController.record, ns per call':40} {'C++':>7} {'Python':>7} {'ratio':>6}")
    for case in (searching, frozen, whole_search):
        native, plain = case(DepthController), case(PyDepthController)
        label = case.__doc__.split(":")[0].split(".")[0].strip()
        print(f"{label:40} {native:7.1f} {plain:7.1f} {plain / native:5.2f}x")


if __name__ == "__main__":
    main()
