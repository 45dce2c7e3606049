"""Fixtures of the ostrel.redadara tests; `monitors` is shared (tests/conftest.py)."""

import sys
import time

import pytest

import fake_torch
from fake_client import FakeClient
from ostrel.redadara import _LoadGate
from redadara_support import load_module


@pytest.fixture
def fixture_module(tmp_path):
    """Imports a module written from source, unique per call."""
    return lambda source: load_module(tmp_path, source)


@pytest.fixture
def monitor(monitors):
    """One monitor under the policy "off", never started."""
    return monitors(policy="off")


@pytest.fixture
def torch(monkeypatch):
    """The fake torch module, loaded as the program would have loaded it."""
    loaded = fake_torch.module()
    monkeypatch.setitem(sys.modules, "torch", loaded)
    return loaded


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.delitem(sys.modules, "torch", raising=False)


@pytest.fixture
def cloud(monitors):
    """A monitor whose client is a FakeClient; registrations are recorded."""
    client = FakeClient()
    monitor = monitors(lumbra_factory=lambda: client)
    monitor.client = client
    monitor.registered = []
    register, unregister = monitor._register_by_value, monitor._unregister_by_value
    monitor._register_by_value = lambda f: monitor.registered.append(("in", f)) or register(f)
    monitor._unregister_by_value = lambda m: monitor.registered.append(("out", m)) or unregister(m)
    return monitor


@pytest.fixture
def gates():
    """Makes gates (clock given, short interval) and stops every one of them."""
    made = []

    def make(**kwargs):
        kwargs.setdefault("clock", time.monotonic)
        kwargs.setdefault("sample_interval", 0.001)
        gate = _LoadGate(**kwargs)
        made.append(gate)
        return gate

    yield make
    for gate in made:
        gate.stop()
