"""The program's own time-out going off while an offloader measures,
pickles, uploads or deletes is the program's: the very exception reaches
the caller at once, whatever class it has and however httpx wrapped it; it
is never logged as a failed upload, never the start of another upload path
or of a retry, and no key is cached or left pending for it."""

import signal

import pytest

import ostrel.stowage as st
from program_alarm import Expired, Overdue, fire, program_alarm
from stowage_support import offloader

DATA = "/v1/data"
STORE = "/store/{data_key}"


class Measured:
    """An argument whose size is asked for as the alarm goes off."""

    @property
    def nbytes(self):
        signal.raise_signal(signal.SIGALRM)
        return 0


class Pickled:
    """An argument that the alarm interrupts as it is pickled."""

    def __reduce__(self):
        signal.raise_signal(signal.SIGALRM)
        return Pickled, ()


class Progress:
    def update(self, n):
        signal.raise_signal(signal.SIGALRM)

    def close(self):
        pass


def held_back(method, path):
    """The service holds `method path` back; the alarm goes off as it arrives."""
    return lambda service, off: service.script(method, path, hook=fire, delay=30.0)


def with_progress(service, off):
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    off._progress_factory = lambda label, size: Progress()


def no_direct_path(service, off):
    service.script("POST", DATA + "/upload-init", status=404)
    held_back("POST", DATA + "/upload")(service, off)


# (the argument, the set-up, the requests that must not follow)
UPLOADS = {
    "size estimate": (Measured(), None, [DATA + "/upload-init"]),
    "pickling": (Pickled(), None, [DATA + "/upload-init"]),
    "single presigned PUT": (b"x" * 5000, held_back("PUT", STORE), [DATA + "/upload"]),
    "progress of a single PUT": (b"x" * 5000, with_progress, [DATA + "/upload"]),
    "legacy upload": (b"x" * 5000, no_direct_path, []),
    "multipart part": (b"x" * 300_000, held_back("PUT", STORE),
                       [DATA + "/upload-init", DATA + "/upload"]),
}


@pytest.fixture
def parts(monkeypatch):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 100_000)
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 64 << 10)
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 2)


@pytest.mark.parametrize("kind", [Expired, Overdue])
@pytest.mark.parametrize("where", UPLOADS)
def test_the_alarm_ends_an_offload_at_once(service, parts, stowage_log, where, kind):
    value, setup, never = UPLOADS[where]
    off = offloader(service, size_threshold=0)
    if setup:
        setup(service, off)
    with program_alarm(kind) as raised:
        with pytest.raises(kind) as caught:
            off.offload_large_args(len, (value,), {})
    assert raised == [caught.value]
    assert [r for r in stowage_log() if r[0] == "WARNING"] == []
    assert off._pending_keys == [] and off._upload_cache == {}
    paths = [r.path for r in service.requests]
    assert not set(never) & set(paths)
    if where == "multipart part":
        assert DATA + "/upload-abort-multipart" in paths


def test_the_alarm_while_keys_are_deleted_passes_and_forgets_them(service, stowage_log):
    off = offloader(service, size_threshold=0)
    keys = off.offload_large_args(len, (b"a" * 100, b"b" * 100), {})[3]
    service.script("DELETE", DATA + "/{data_key}", hook=fire, delay=30.0)
    with program_alarm() as raised:
        with pytest.raises(Expired) as caught:
            off.flush_keys(keys)
    assert raised == [caught.value] and stowage_log("WARNING") == []
    # A cached key must never name a payload that may be gone.
    assert off._pending_keys == [] and off._upload_cache == {}



def test_the_alarm_while_a_size_is_estimated_alone_passes():
    # Any other error of the estimate gives 0.
    with program_alarm(Overdue) as raised:
        with pytest.raises(Overdue) as caught:
            st.estimate_arg_size(Measured())
    assert raised == [caught.value]
