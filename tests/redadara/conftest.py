"""Fixtures of the ostrel.redadara tests; `monitors` is shared (tests/conftest.py)."""

import sys

import pytest

import fake_torch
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
