"""An argument that another thread changes while it is uploaded: the store
would hold other bytes than the content hash names, and the upload cache
would hand that key to every later call with the same content. Whichever
path sends it, the upload is dropped (its key deleted, a multipart upload
aborted), nothing is cached under it, and the argument is uploaded anew;
one that keeps changing stays in the call."""

import hashlib
import threading
import urllib.parse

import cloudpickle
import httpx
import numpy as np
import pytest

import ostrel.stowage as st
from stowage_support import Factory, offloader

MIB = 1 << 20
INIT = "/v1/data/upload-init"
AGAIN = "%s: the argument changed while it was uploaded; uploading it again"
GIVEN_UP = "%s: the argument changed while it was uploaded, %d times; it stays in the call"


def meddled(chunks, change):
    """The request body `chunks`, with `change` run on another thread once
    the first chunk has gone: the rest is cut from the changed argument."""
    chunks = iter(chunks)
    for chunk in chunks:
        yield chunk
        thread = threading.Thread(target=change)
        thread.start()
        thread.join()
        break
    yield from chunks


class Meddler:
    """Runs `change` during the next `times` uploads: in the request body of
    the whole payload, or of a multipart upload's first part."""

    def __init__(self):
        self.times, self.change = 0, None

    def __call__(self, real):
        def send(*args, **kwargs):
            content = kwargs.get("content")
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(str(args[-1])).query)
            if (self.times and content is not None and not isinstance(content, bytes)
                    and query.get("partNumber", ["1"]) == ["1"]):
                self.times -= 1
                kwargs["content"] = meddled(content, self.change)
            return real(*args, **kwargs)
        return send


@pytest.fixture
def meddler(monkeypatch):
    meddle = Meddler()
    for owner, name in [(httpx, "put"), (httpx, "post"), (httpx.Client, "put")]:
        monkeypatch.setattr(owner, name, meddle(getattr(owner, name)))
    return meddle


def single_put(service, monkeypatch, off):
    """The default path for a payload of a few MiB."""


def legacy(service, monkeypatch, off):
    service.script("POST", INIT, status=404, times=None)


def legacy_streamed(service, monkeypatch, off):
    legacy(service, monkeypatch, off)
    off._progress_factory = Factory()
    off.UPLOAD_PROGRESS_THRESHOLD = 0  # chunks of 256 KiB through _stream_bytes


def multipart(service, monkeypatch, off):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", MIB)
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 700_000)
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 1)  # parts in order


PATHS = [single_put, legacy, legacy_streamed, multipart]


def dropped(service):
    """How many uploads were dropped: keys deleted, multipart uploads
    aborted; none of them left anything behind."""
    assert not service.data.staged and not service.data.reserved and not service.data.uploads
    return len(service.data.deleted) + len(service.data.aborted)


def consistent(off, service):
    """Every cache entry names a stored payload with the digest it is kept under."""
    return all(hashlib.sha256(service.data.objects[key]).hexdigest() == digest
               for digest, key in off._upload_cache.items())


def identity(value):
    return value


@pytest.mark.parametrize("path", PATHS, ids=lambda p: p.__name__)
def test_a_torn_upload_is_dropped_and_uploaded_anew(service, monkeypatch, meddler, stowage_log,
                                                     path):
    array = np.arange(3 * MIB // 8, dtype=np.float64)
    original = array.copy()
    off = offloader(service, size_threshold=1)
    path(service, monkeypatch, off)
    meddler.times, meddler.change = 1, lambda: np.negative(array[-10:], out=array[-10:])

    wrapper, args, _, keys = off.offload_large_args(identity, (array,), {})
    assert consistent(off, service)
    assert dropped(service) == 1 and len(service.data.objects) == 1
    assert keys == off._pending_keys == list(off._upload_cache.values())
    assert np.array_equal(wrapper(*args), array)  # the argument as it was after the change
    assert ("DEBUG", AGAIN, ("Uploading arg #0",)) in stowage_log()

    # The original content again: not taken for the changed one's key.
    array[:] = original
    wrapper, args, _, again = off.offload_large_args(identity, (array,), {})
    assert again != keys and consistent(off, service)
    assert np.array_equal(wrapper(*args), original)


@pytest.mark.parametrize("path", PATHS, ids=lambda p: p.__name__)
def test_an_argument_that_keeps_changing_stays_in_the_call(service, monkeypatch, meddler,
                                                           stowage_log, path):
    array = np.arange(3 * MIB // 8, dtype=np.float64)
    off = offloader(service, size_threshold=1)
    path(service, monkeypatch, off)
    meddler.times, meddler.change = 2, lambda: np.add(array[-10:], 1, out=array[-10:])

    args = (array,)
    assert off.offload_large_args(identity, args, {}) == (identity, args, {}, [])
    assert dropped(service) == 2 and service.data.objects == {}
    assert off._upload_cache == {} and off._pending_keys == []
    assert stowage_log("WARNING") == [("WARNING", GIVEN_UP, ("Uploading arg #0", 2))]


@pytest.mark.parametrize("path", PATHS, ids=lambda p: p.__name__)
@pytest.mark.parametrize("concurrency", [1, 4])
def test_an_argument_left_alone_is_uploaded_once(service, monkeypatch, path, concurrency):
    # Parts of an odd size, finishing in any order: their checks join up.
    value = {"array": np.arange(3 * MIB // 8, dtype=np.float64), "text": "t" * 1001}
    off = offloader(service, size_threshold=1)
    path(service, monkeypatch, off)
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", concurrency)
    wrapper, args, _, (key,) = off.offload_large_args(identity, (value,), {})
    assert dropped(service) == 0 and service.data.objects[key] == cloudpickle.dumps(value)
    assert np.array_equal(wrapper(*args)["array"], value["array"])


def test_bytes_joined_for_a_replaced_path_are_checked(service):
    # The progress factory runs after the hash and before the paths: the
    # argument changes in between, so the joined bytes are not those hashed.
    array = np.arange(MIB // 8, dtype=np.float64)
    changes = [lambda: np.negative(array, out=array)]

    def factory(label, size):
        if changes:
            thread = threading.Thread(target=changes.pop())
            thread.start()
            thread.join()

    off = offloader(service, size_threshold=1, progress_factory=factory)
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    sent = []
    off._upload_direct_to_r2 = lambda serialized, *rest: sent.append(serialized) or "key"
    assert off._upload(array) == "key"
    assert sent == [cloudpickle.dumps(array)]  # only the second, untorn upload
