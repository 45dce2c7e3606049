"""The handlers of the upload paths behave as Python's `except Exception`
blocks: an error raised while one handles a failure carries that failure as
its context, and what is not an `Exception` passes the best-effort steps."""

import threading

import httpx
import pytest

import ostrel.stowage as st
from stowage_support import Factory, offloader

INIT, STORE = "/v1/data/upload-init", "/store/{data_key}"
START = "/v1/data/upload-init-multipart"


class FailingLogger:
    """A logger whose every call raises."""

    def __getattr__(self, level):
        def fail(*args):
            raise RuntimeError(f"{level} fails")
        return fail


def raising(error):
    def method(*args):
        raise error
    return method


def unserialisable(service, monkeypatch):
    monkeypatch.setattr(st, "logger", FailingLogger())
    return lambda: offloader(service)._upload(threading.Lock())


def failing_path(service, monkeypatch):
    monkeypatch.setattr(st, "logger", FailingLogger())
    off = offloader(service)
    off._upload_direct_to_r2 = raising(ValueError("path fails"))
    return lambda: off._upload(b"v")


def interrupted_close_after_failing_path(service, monkeypatch):
    off = offloader(service, progress_factory=Factory())
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    off._upload_direct_to_r2 = raising(ValueError("path fails"))
    monkeypatch.setattr("stowage_support.Progress.close", raising(KeyboardInterrupt()))
    return lambda: off._upload(b"v")


def presigned_start_dropped(service, monkeypatch):
    monkeypatch.setattr(st, "logger", FailingLogger())
    service.script("POST", INIT, drop=True)
    return lambda: offloader(service)._upload_direct_to_r2(b"x", 1, 60.0, None)


def presigned_put_refused(service, monkeypatch):
    monkeypatch.setattr(st, "logger", FailingLogger())
    service.script("PUT", STORE, status=403)
    return lambda: offloader(service)._upload_direct_to_r2(b"x", 1, 60.0, None)


def multipart_start_dropped(service, monkeypatch):
    monkeypatch.setattr(st, "logger", FailingLogger())
    service.script("POST", START, drop=True)
    return lambda: offloader(service)._upload_multipart_to_r2(b"x", 1, 60.0, None)


def multipart_abort_fails(service, monkeypatch):
    service.script("PUT", STORE, status=403)
    off = offloader(service)
    off._abort_multipart = raising(OSError("abort fails"))
    return lambda: off._upload_multipart_to_r2(b"x", 1, 60.0, None)


# setup -> (what the call raises, the context it carries)
CASES = [
    (unserialisable, (RuntimeError, TypeError)),                     # "Cannot serialise ..."
    (failing_path, (RuntimeError, ValueError)),                      # "Data upload error: %s"
    (interrupted_close_after_failing_path, (KeyboardInterrupt, ValueError)),  # as `finally`
    (presigned_start_dropped, (RuntimeError, httpx.TransportError)),
    (presigned_put_refused, (RuntimeError, httpx.HTTPStatusError)),
    (multipart_start_dropped, (RuntimeError, httpx.TransportError)),
    (multipart_abort_fails, (OSError, httpx.HTTPStatusError)),       # after the debug line
]


@pytest.mark.parametrize(("setup", "expected"), CASES, ids=[c[0].__name__ for c in CASES])
def test_error_in_a_handler_carries_the_handled_one(service, monkeypatch, setup, expected):
    call = setup(service, monkeypatch)
    raised_type, context_type = expected
    with pytest.raises(raised_type) as raised:
        call()
    assert isinstance(raised.value.__context__, context_type)
    assert raised.value.__cause__ is None


class InterruptingHash(str):
    def __hash__(self):
        raise KeyboardInterrupt


def test_interrupt_while_hashing_a_flushed_key_passes(service):
    off = offloader(service)
    off.flush_keys([[], "k"])  # an unhashable key names no pending key
    with pytest.raises(KeyboardInterrupt):
        off.flush_keys([InterruptingHash("k")])
