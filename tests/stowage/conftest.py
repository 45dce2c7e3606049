"""Fixtures of the ostrel.stowage tests."""

import logging
import tempfile

import pytest


@pytest.fixture
def stowage_log(caplog):
    """Records of the "ostrel.stowage" logger at every level."""
    caplog.set_level(logging.DEBUG, logger="ostrel.stowage")

    def records(level=None):
        return [(r.levelname, r.msg, r.args) for r in caplog.records
                if r.name == "ostrel.stowage" and (level is None or r.levelname == level)]

    return records


@pytest.fixture
def tmp_root(tmp_path, monkeypatch):
    """The system's temporary directory, for this test alone: what carriers
    write out goes with the test's own folder."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root
