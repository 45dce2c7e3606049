"""A store that does the work and answers oddly: a completion answered with
an empty body, `{}` or another key, a legacy upload answered with another
key. Such an answer does not confirm the upload: nothing is cached, the
argument stays in the call, and the next call with the same content
uploads it again (and then runs with it)."""

import hashlib

import cloudpickle
import pytest

import ostrel.stowage as st
from stowage_support import offloader

INIT, COMPLETE, LEGACY = "/v1/data/upload-init", "/v1/data/upload-complete", "/v1/data/upload"
MULTIPART_COMPLETE = "/v1/data/upload-complete-multipart"
VALUE = bytes(range(256)) * 1200  # 300 KiB
SIZE = len(cloudpickle.dumps(VALUE))


def another_key(size):
    return {"data_key": "dk-other", "size": size}


# the path whose closing answer is odd, that answer (made from the payload's
# size); the other paths give way
ODD_ANSWERS = [
    ("multipart", lambda size: {"body": ""}),
    ("multipart", lambda size: {"json": {}}),
    ("multipart", lambda size: {"json": another_key(size)}),
    ("multipart", lambda size: {"json": {"data_key": "dk-mine", "size": size + 1}}),
    ("single", lambda size: {"body": ""}),
    ("single", lambda size: {"json": {}}),
    ("single", lambda size: {"json": another_key(size)}),
    ("legacy", lambda size: {"json": {"data_key": "dk-other"}}),  # the stored size unsaid
    ("legacy", lambda size: {"json": {"data_key": "dk-other", "size": size // 2}}),
]


@pytest.mark.parametrize(("path", "answer"), ODD_ANSWERS)
def test_an_unconfirmed_upload_leaves_the_argument_in_the_call(service, monkeypatch, path,
                                                               answer):
    if path == "multipart":
        monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 100 << 10)
        monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 128 << 10)
    service.data.next_keys.append("dk-mine")
    closing = {"multipart": MULTIPART_COMPLETE, "single": COMPLETE, "legacy": LEGACY}[path]
    service.script("POST", closing, handled=True, **answer(SIZE))
    if path != "single":
        service.script("POST", INIT, status=404)
    if path != "legacy":
        service.script("POST", LEGACY, status=503)
    off = offloader(service, size_threshold=1 << 10)
    args, kwargs = (VALUE,), {"n": 1}  # the keyword stays inline

    func, sent_args, sent_kwargs, keys = off.offload_large_args(len, args, kwargs)
    assert (func, sent_args, sent_kwargs, keys) == (len, args, kwargs, [])
    assert sent_args is args and off._upload_cache == {} and off._pending_keys == []
    if path != "legacy":  # what the service joined under the upload's own key went
        assert service.data.objects == {} and "dk-mine" in service.data.deleted

    # The store answers as it should again: the same content goes up anew.
    wrapper, sent_args, _, (key,) = off.offload_large_args(len, args, {})
    assert sent_args == (None,) and service.data.objects[key] == cloudpickle.dumps(VALUE)
    assert off._upload_cache == {hashlib.sha256(cloudpickle.dumps(VALUE)).hexdigest(): key}
    assert wrapper(*sent_args) == len(VALUE)


def test_a_key_held_for_other_content_is_not_taken(service, stowage_log):
    off = offloader(service, size_threshold=1)
    _, _, _, (first,) = off.offload_large_args(len, (b"first" * 100,), {})
    # Asked to store other bytes, the store names the first upload's key.
    second = b"second" * 100
    service.script("POST", INIT, status=404)
    service.script("POST", LEGACY, json={"data_key": first, "size": len(cloudpickle.dumps(second))})
    func, args, _, keys = off.offload_large_args(len, (second,), {})
    assert func is len and args == (second,) and keys == []
    assert list(off._upload_cache.values()) == [first] and off._pending_keys == [first]
    assert service.data.deleted == []  # the first upload's key stays
    ((_, msg, args_),) = stowage_log("WARNING")
    assert msg.startswith("%s: the store answered data key %s, which holds other content")
    assert args_ == ("Uploading arg #0", first)
