"""The single presigned upload and the legacy upload over real HTTP against
the service stand-in: every request as sent, and each fallback."""

import cloudpickle
import httpx
import numpy as np
import pytest

import ostrel.stowage as st
from stowage_support import Factory, Progress, offloader

INIT, COMPLETE, LEGACY = "/v1/data/upload-init", "/v1/data/upload-complete", "/v1/data/upload"
STORE = "/store/{data_key}"


def routes(service):
    return [(r.method, r.path if not r.path.startswith("/store/") else "/store/…")
            for r in service.requests]


def test_presigned_upload_requests_as_sent(service, sent):
    payload = b"\x00payload\xff" * 1000
    progress = Progress()
    key = offloader(service)._upload_direct_to_r2(payload, len(payload), 321.0, progress)
    assert key in service.data.objects and service.data.objects[key] == payload
    init, put, complete = service.requests
    assert (init.method, init.path, init.body) == ("POST", INIT, b"")
    assert init.headers["authorization"] == "Bearer test-key"
    assert (put.method, put.path, put.body) == ("PUT", f"/store/{key}", payload)
    assert "authorization" not in put.headers and "transfer-encoding" not in put.headers
    assert put.headers["content-type"] == "application/octet-stream"
    assert put.headers["content-length"] == str(len(payload))
    assert (complete.method, complete.path) == ("POST", COMPLETE)
    assert list(complete.json().items()) == [("data_key", key), ("size", len(payload))]
    assert complete.headers["authorization"] == "Bearer test-key"
    assert [(name, kw.get("timeout")) for name, _, kw in sent] == \
        [("post", 60.0), ("put", 321.0), ("post", 60.0)]
    assert progress.updates == [len(payload)]


# script of the start or the PUT -> log line of the presigned path, or None
FALLBACKS = [
    (("POST", INIT, {"status": 404}), None),
    (("POST", INIT, {"status": 201, "json": {"data_key": "k", "put_url": "u"}}),
     ("upload-init returned %d; using legacy path", 201)),
    (("POST", INIT, {"drop": True}), ("upload-init request failed (%s); using legacy path", None)),
    (("POST", INIT, {"json": {"data_key": "k", "put_url": ""}}), None),
    (("POST", INIT, {"json": {"put_url": "http://x.invalid/"}}), None),
    (("PUT", STORE, {"status": 403}), ("direct-to-R2 PUT failed (%s); falling back to legacy", None)),
    (("PUT", STORE, {"status": 307, "headers": {"Location": "/elsewhere"}}),
     ("direct-to-R2 PUT failed (%s); falling back to legacy", None)),
    (("PUT", STORE, {"drop": True}), ("direct-to-R2 PUT failed (%s); falling back to legacy", None)),
]


@pytest.mark.parametrize(("script", "line"), FALLBACKS)
def test_falls_back_to_legacy(service, stowage_log, script, line):
    method, path, options = script
    service.script(method, path, **options)
    off = offloader(service)
    key = off._upload(b"value" * 100)
    assert key is not None and service.requests[-1].path == LEGACY
    assert service.data.objects[key] == cloudpickle.dumps(b"value" * 100)
    debug = [r for r in stowage_log("DEBUG")]
    if line is None:
        assert debug == []
    else:
        ((_, msg, args),) = debug
        assert msg == line[0]
        if line[1] is not None:
            assert args == (line[1],)
    if method == "PUT":
        assert "?" not in str(debug[0][2][0])  # the presigned URL's query is a credential
    assert ("PUT", "/store/…") not in routes(service)[1:] or method == "PUT"


def test_start_reply_not_json_ends_the_upload(service, stowage_log):
    service.script("POST", INIT, body="<html>", content_type="text/html")
    assert offloader(service)._upload(b"v") is None
    assert routes(service) == [("POST", INIT)]
    assert [r[1] for r in stowage_log("WARNING")] == ["Data upload error: %s"]


# a completion notice refused or not answered, before or after the store
# did its work (`handled`)
UNANSWERED_COMPLETIONS = [
    {"status": 500},
    {"status": 500, "handled": True},
    {"status": 409, "json": {"data_key": "dk-other"}},  # an error's body answers nothing
    {"drop": True},
]


@pytest.mark.parametrize("answer", UNANSWERED_COMPLETIONS)
def test_a_completion_notice_is_best_effort(service, stowage_log, answer):
    # The key is returned, kept and not logged about; a store that did not
    # keep the bytes is found where the key is used.
    service.data.next_keys.append("dk-mine")
    service.script("POST", COMPLETE, **answer)
    progress = Progress(fail=True)
    assert offloader(service)._upload_direct_to_r2(b"data", 4, 60.0, progress) == "dk-mine"
    assert progress.updates == [4] and service.data.deleted == []
    assert service.requests[-1].path == COMPLETE and stowage_log() == []
    stored = {"dk-mine": b"data"} if answer.get("handled") else {}
    assert service.data.objects == stored


# the completion's answer (4 bytes sent) that contradicts the upload -> what
# the debug line names
CONTRADICTING_COMPLETIONS = [
    ({"json": {"data_key": "dk-other", "size": 4}}, "dk-other"),   # another key
    ({"json": {"data_key": "dk-mine", "size": 5}}, "of 4 bytes"),  # another size
]


@pytest.mark.parametrize(("answer", "named"), CONTRADICTING_COMPLETIONS)
def test_a_contradicting_completion_falls_back_and_deletes_the_key(service, stowage_log, answer,
                                                                   named):
    # The service did the work and says it kept something else: the key goes.
    service.data.next_keys.append("dk-mine")
    service.script("POST", COMPLETE, handled=True, **answer)
    progress = Progress(fail=True)
    assert offloader(service)._upload_direct_to_r2(b"data", 4, 60.0, progress) is None
    assert progress.updates == [4]
    assert service.requests[-1].method == "DELETE" and service.data.deleted == ["dk-mine"]
    assert not service.data.objects and not service.data.staged
    ((_, msg, args),) = stowage_log()
    assert msg == "upload-complete failed (%s); falling back to legacy" and named in str(args[0])


def test_legacy_upload_requests_as_sent(service, sent):
    payload = b"L" * 1000
    key = offloader(service)._upload_legacy(payload, len(payload), 99.0, None)
    (request,) = service.requests
    assert (request.method, request.path, request.body) == ("POST", LEGACY, payload)
    assert list(request.headers.items())[-3:] == [
        ("authorization", "Bearer test-key"), ("content-type", "application/octet-stream"),
        ("content-length", "1000")]
    assert "transfer-encoding" not in request.headers
    assert sent[0][2]["timeout"] == 99.0 and service.data.objects[key] == payload


def test_legacy_upload_streams_with_progress(service):
    payload = bytes(range(256)) * 2560  # 655360 bytes: two and a half chunks
    progress = Progress()
    key = offloader(service)._upload_legacy(payload, len(payload), 60.0, progress)
    assert service.data.objects[key] == payload
    assert progress.updates == [262144, 524288, 655360]
    assert service.requests[0].headers["content-length"] == "655360"
    assert "transfer-encoding" not in service.requests[0].headers


FAILED, CONTRADICTED = ("Data upload failed: %d %s",
                        "Data upload contradicted: %s bytes sent, answered %s")


# the answer to one byte sent (not handled by the store) -> the key, the
# warning, whether the key it names is deleted
@pytest.mark.parametrize(("reply", "expected", "warning", "deleted"), [
    ({"status": 201, "json": {"data_key": "k"}}, None, (FAILED, (201, '{"data_key": "k"}')), []),
    ({"status": 500, "body": "E" * 1000}, None, (FAILED, (500, "E" * 200)), []),
    ({"json": {}}, None, None, []),
    ({"json": {"data_key": "dk-x"}}, "dk-x", None, []),       # the protocol's answer
    ({"json": {"data_key": "dk-x", "size": 1, "other": 1}}, "dk-x", None, []),
    ({"json": {"data_key": "dk-x", "size": "1"}}, "dk-x", None, []),  # a text names no size
    # another size: what the store keeps under that key is not this upload
    ({"json": {"data_key": "dk-x", "size": 2}}, None,
     (CONTRADICTED, (1, '{"data_key": "dk-x", "size": 2}')), ["dk-x"]),
])
def test_legacy_upload_replies(service, stowage_log, reply, expected, warning, deleted):
    service.script("POST", LEGACY, **reply)
    assert offloader(service)._upload_legacy(b"x", 1, 60.0, None) == expected
    assert [r for r in stowage_log() if r[0] != "DEBUG"] == (
        [("WARNING", *warning)] if warning else [])
    assert service.data.deleted == deleted


def test_legacy_errors_reach_the_caller(service):
    service.script("POST", LEGACY, body="not json")
    with pytest.raises(ValueError):
        offloader(service)._upload_legacy(b"x", 1, 60.0, None)
    service.script("POST", LEGACY, drop=True)
    with pytest.raises(httpx.TransportError):
        offloader(service)._upload_legacy(b"x", 1, 60.0, None)


def test_large_argument_offloaded_once_then_from_cache(service, stowage_log):
    factory = Factory()
    off = offloader(service, size_threshold=1 << 20, progress_factory=factory)
    array = np.arange(1 << 20, dtype=np.float64)  # 8 MiB
    wrapper, args, kwargs, keys = off.offload_large_args(np.sum, (array,), {"axis": 0})
    assert args == (None,) and kwargs == {"axis": 0} and len(keys) == 1
    assert [r[0] for r in routes(service)] == ["POST", "PUT", "POST"]
    (progress,) = factory.made
    assert progress.label == "Uploading arg #0" and progress.updates == [progress.size]
    assert progress.closed == 1
    again = off.offload_large_args(np.sum, (array.copy(),), {})
    assert again[3] == keys and len(service.requests) == 3 and len(factory.made) == 1
    assert off._pending_keys == keys
