"""Shared helpers for the ostrel.stowage tests."""

import cloudpickle
import ostrel.stowage as st

KEY = "test-key"


class Progress:
    """A progress object that records its calls; `fail` makes both raise."""

    def __init__(self, label=None, size=None, fail=False):
        self.label, self.size, self.fail = label, size, fail
        self.updates, self.closed = [], 0

    def update(self, n):
        self.updates.append(n)
        if self.fail:
            raise RuntimeError("update fails")

    def close(self):
        self.closed += 1
        if self.fail:
            raise RuntimeError("close fails")


class Factory:
    """A progress factory that keeps what it made."""

    def __init__(self, fail=False):
        self.made, self.fail = [], fail

    def __call__(self, label, size):
        self.made.append(Progress(label, size, fail=self.fail))
        return self.made[-1]


def offloader(service, **kwargs):
    return st.DataOffloader(service.url, KEY, **kwargs)


def pickled_payload_type():
    """The type of the file `_upload` pickles into."""
    off = st.DataOffloader("http://store.invalid", KEY)
    off._upload_direct_to_r2 = lambda *args: "key"
    seen = []
    dump = cloudpickle.dump
    cloudpickle.dump = lambda obj, file, *rest, **kw: (seen.append(file), dump(obj, file, *rest, **kw))[1]
    try:
        off._upload(b"")
    finally:
        cloudpickle.dump = dump
    return type(seen[0])
