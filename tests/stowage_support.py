"""Shared helpers for the ostrel.stowage tests."""

import logging

import pytest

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


@pytest.fixture
def stowage_log(caplog):
    """Records of the "ostrel.stowage" logger at every level."""
    caplog.set_level(logging.DEBUG, logger="ostrel.stowage")

    def records(level=None):
        return [(r.levelname, r.msg, r.args) for r in caplog.records
                if r.name == "ostrel.stowage" and (level is None or r.levelname == level)]

    return records


def offloader(service, **kwargs):
    return st.DataOffloader(service.url, KEY, **kwargs)
