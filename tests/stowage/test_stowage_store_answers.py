"""What the store answers at the end of an upload. The answers the
protocol defines are successes: a multipart completion's (a success status,
the body unread), the single upload's completion notice (not examined) and
the legacy upload's `{"data_key": key}`; so is any answer that says nothing
of the key or the size, or says the same. Only an answer that contradicts
the upload (another key, another size) fails it: nothing is cached, the
argument stays in the call, a key that was the upload's own is deleted, and
the next call with the same content uploads it again."""

import hashlib
import json

import cloudpickle
import pytest

import ostrel.stowage as st
from stowage_support import offloader

INIT, COMPLETE, LEGACY = "/v1/data/upload-init", "/v1/data/upload-complete", "/v1/data/upload"
MULTIPART_COMPLETE = "/v1/data/upload-complete-multipart"
VALUE = bytes(range(256)) * 1200  # 300 KiB
PICKLED = cloudpickle.dumps(VALUE)
SIZE = len(PICKLED)
CLOSING = {"multipart": MULTIPART_COMPLETE, "single": COMPLETE, "legacy": LEGACY}


@pytest.fixture
def store(service, monkeypatch):
    """The stand-in with "dk-mine" as its next key; `path` chooses the
    path that runs: multipart for this payload, else the single upload,
    else (its start refused) the legacy upload."""

    def choose(path):
        if path == "multipart":
            monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 100 << 10)
            monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 128 << 10)
        if path == "legacy":
            service.script("POST", INIT, status=404)
        service.data.next_keys.append("dk-mine")
        return service

    return choose


# the answer that ends the upload, handled by the store as usual first; the
# legacy upload's answer names the key the store chose
AGREEING = [
    ("multipart", {"body": ""}),                                  # no body
    ("multipart", {"json": {}}),
    ("multipart", {"json": {"ok": True}}),
    ("multipart", {"json": {"data_key": "dk-mine", "size": SIZE, "etag": "x"}}),
    ("single", {"body": ""}),
    ("single", {"json": {}}),
    ("single", {"json": {"ok": True}}),
    ("single", {"json": {"data_key": "dk-mine"}}),                # the key alone
    ("single", {"json": {"size": None, "data_key": None}}),       # nulls say nothing
    ("single", {"body": "<html>done</html>", "content_type": "text/html"}),  # not JSON
    ("legacy", {"json": {"data_key": "dk-mine"}}),                # the protocol's answer
    ("legacy", {"json": {"data_key": "dk-mine", "size": SIZE}}),
    ("legacy", {"json": {"data_key": "dk-mine", "size": "unknown"}}),  # names no size
]

CONTRADICTING = [
    ("multipart", {"json": {"data_key": "dk-other"}}),
    ("multipart", {"json": {"data_key": "dk-mine", "size": SIZE + 1}}),
    ("single", {"json": {"data_key": "dk-other", "size": SIZE}}),
    ("single", {"json": {"size": SIZE // 2}}),
    ("single", {"json": {"size": 0.0}}),
    ("legacy", {"json": {"data_key": "dk-mine", "size": SIZE // 2}}),
]


@pytest.mark.parametrize(("path", "answer"), AGREEING)
def test_an_answer_that_does_not_contradict_is_a_success(store, stowage_log, path, answer):
    service = store(path)
    service.script("POST", CLOSING[path], handled=True, **answer)
    off = offloader(service, size_threshold=1 << 10)

    wrapper, sent_args, sent_kwargs, keys = off.offload_large_args(len, (VALUE,), {"n": 1})
    assert keys == ["dk-mine"] and sent_args == (None,) and sent_kwargs == {"n": 1}
    assert off._upload_cache == {hashlib.sha256(PICKLED).hexdigest(): "dk-mine"}
    assert off._pending_keys == ["dk-mine"] and service.data.objects == {"dk-mine": PICKLED}
    assert wrapper(*sent_args) == len(VALUE)
    assert [r for r in stowage_log() if r[0] != "INFO"] == []
    # The next call with the same content finds the key; the flush deletes it.
    assert off.offload_large_args(len, (VALUE,), {})[3] == ["dk-mine"]
    off.flush_all()
    assert service.data.deleted == ["dk-mine"] and not service.data.objects


@pytest.mark.parametrize(("path", "answer"), CONTRADICTING)
def test_a_contradicting_answer_leaves_the_argument_in_the_call(store, path, answer):
    service = store(path)
    service.script("POST", CLOSING[path], handled=True, **answer)
    if path == "multipart":  # the later paths give way
        service.script("POST", INIT, status=404)
    if path != "legacy":
        service.script("POST", LEGACY, status=503)
    off = offloader(service, size_threshold=1 << 10)
    args, kwargs = (VALUE,), {"n": 1}  # the keyword stays inline

    func, sent_args, sent_kwargs, keys = off.offload_large_args(len, args, kwargs)
    assert (func, sent_args, sent_kwargs, keys) == (len, args, kwargs, [])
    assert sent_args is args and off._upload_cache == {} and off._pending_keys == []
    # What the store keeps under the upload's own key goes.
    assert service.data.objects == {} and "dk-mine" in service.data.deleted

    # The store answers as it should again: the same content goes up anew.
    wrapper, sent_args, _, (key,) = off.offload_large_args(len, args, {})
    assert sent_args == (None,) and service.data.objects[key] == PICKLED
    assert off._upload_cache == {hashlib.sha256(PICKLED).hexdigest(): key}
    assert wrapper(*sent_args) == len(VALUE)


def test_a_key_held_for_other_content_is_not_taken(service, stowage_log):
    off = offloader(service, size_threshold=1)
    _, _, _, (first,) = off.offload_large_args(len, (b"first" * 100,), {})
    # Asked to store other bytes, the store names the first upload's key.
    second = b"second" * 100
    service.script("POST", INIT, status=404)
    service.script("POST", LEGACY, json={"data_key": first})
    func, args, _, keys = off.offload_large_args(len, (second,), {})
    assert func is len and args == (second,) and keys == []
    assert list(off._upload_cache.values()) == [first] and off._pending_keys == [first]
    assert service.data.deleted == []  # the first upload's key stays
    ((_, msg, args_),) = stowage_log("WARNING")
    assert msg.startswith("%s: the store answered data key %s, which holds other content")
    assert args_ == ("Uploading arg #0", first)


def test_a_legacy_answer_of_another_size_for_a_key_held_is_left_alone(service, stowage_log):
    off = offloader(service, size_threshold=1)
    _, _, _, (first,) = off.offload_large_args(len, (b"first" * 100,), {})
    service.script("POST", INIT, status=404)
    service.script("POST", LEGACY, json={"data_key": first, "size": 1})
    assert off.offload_large_args(len, (b"second" * 100,), {})[3] == []
    assert service.data.deleted == [] and off._pending_keys == [first]
    ((_, msg, args_),) = stowage_log("WARNING")
    assert msg == "Data upload contradicted: %s bytes sent, answered %s"
    assert args_[1] == json.dumps({"data_key": first, "size": 1})
