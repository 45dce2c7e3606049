"""Fixtures of the ostrel.stowage tests."""

import logging

import pytest


@pytest.fixture
def stowage_log(caplog):
    """Records of the "ostrel.stowage" logger at every level."""
    caplog.set_level(logging.DEBUG, logger="ostrel.stowage")

    def records(level=None):
        return [(r.levelname, r.msg, r.args) for r in caplog.records
                if r.name == "ostrel.stowage" and (level is None or r.levelname == level)]

    return records
