"""The upload paths send a pickled payload from its pieces: every body, part
and chunk holds the payload's bytes in order, wherever the pieces end."""

import hashlib

import pytest

import ostrel.stowage as st
from stowage_support import Progress, offloader, pickled_payload_type

Payload = pickled_payload_type()
KIB = 1 << 10


def pieced(*sizes):
    """A payload written in pieces of these sizes (kept ones from 64 KiB on,
    joined ones below), each piece of its own byte pattern."""
    payload, written = Payload(), []
    for n, size in enumerate(sizes):
        piece = bytes((n * 7 + i) % 251 for i in range(251)) * (size // 251 + 1)
        piece = piece[:size]
        payload.write(piece if n % 3 else bytearray(piece))
        written.append(piece)
    return payload, b"".join(written)


# Part borders inside kept pieces, inside joined runs and on piece borders;
# the last part short.
PAYLOADS = {
    "kept pieces": (100 * KIB, 70 * KIB, 64 * KIB, 200 * KIB + 17),
    "joined runs": (1000,) * 90 + (3,),
    "mixed": (5, 64 * KIB, 10, 10, 130 * KIB, 64 * KIB - 1, 64 * KIB + 1, 42),
}


@pytest.fixture
def small_parts(monkeypatch):
    """Parts of 64 KiB, 3 at once; pauses recorded, not slept."""
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 64 * KIB)
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 3)
    pauses = []
    monkeypatch.setattr("time.sleep", pauses.append)
    return pauses


@pytest.mark.parametrize("sizes", PAYLOADS.values(), ids=PAYLOADS.keys())
def test_multipart_parts_cross_the_pieces(service, small_parts, sizes):
    payload, expected = pieced(*sizes)
    progress = Progress()
    key = offloader(service)._upload_multipart_to_r2(payload, len(payload), 60.0, progress)
    assert service.data.objects[key] == expected
    puts = sorted((int(dict(r.query)["partNumber"]), r.body) for r in service.requests
                  if r.method == "PUT")
    assert [body for _, body in puts] == [expected[i:i + 64 * KIB]
                                          for i in range(0, len(expected), 64 * KIB)]
    assert len(puts[-1][1]) < 64 * KIB
    # Every ETag matched the MD5 of its part at the first attempt.
    assert small_parts == []
    complete = next(r for r in service.requests if r.path.endswith("upload-complete-multipart"))
    assert [p["ETag"] for p in complete.json()["parts"]] == \
        [hashlib.md5(body).hexdigest() for _, body in puts]
    assert progress.updates[-1] == len(expected)


@pytest.mark.parametrize("with_progress", [False, True])
@pytest.mark.parametrize("path", ["_upload_direct_to_r2", "_upload_legacy"])
def test_single_request_paths_send_the_whole_payload(service, path, with_progress):
    payload, expected = pieced(*PAYLOADS["mixed"])
    progress = Progress() if with_progress else None
    key = getattr(offloader(service), path)(payload, len(payload), 60.0, progress)
    assert service.data.objects[key] == expected
    (sent,) = [r for r in service.requests
               if r.headers.get("content-type") == "application/octet-stream"]
    assert sent.headers["content-length"] == str(len(expected))
    assert "transfer-encoding" not in sent.headers
    if with_progress:
        assert progress.updates[-1] == len(expected)


def test_a_stream_put_in_place_receives_bytes(service, monkeypatch):
    payload, expected = pieced(*PAYLOADS["mixed"])
    given = []
    monkeypatch.setattr(st, "_stream_bytes", lambda data, **kw: given.append(data) or [data])
    key = offloader(service)._upload_legacy(payload, len(payload), 60.0, Progress())
    assert service.data.objects[key] == expected
    assert type(given[0]) is bytes and given[0] == expected


@pytest.mark.parametrize("chunk_size", [1, 4096, 50 * KIB, 1 << 30])
def test_stream_bytes_over_a_payload(chunk_size):
    payload, expected = pieced(70 * KIB, 3, 2000, 64 * KIB)
    reports = []
    chunks = list(st._stream_bytes(payload, lambda s, t: reports.append((s, t)), chunk_size))
    assert b"".join(chunks) == expected and all(type(c) is bytes for c in chunks)
    assert [len(c) for c in chunks[:-1]] == [chunk_size] * (len(chunks) - 1)
    assert reports[-1] == (len(expected), len(expected)) and len(reports) == len(chunks)


def test_a_size_beyond_the_payload_starts_nothing(service):
    payload, _ = pieced(100)
    with pytest.raises(ValueError, match="size 101 does not fit the payload"):
        offloader(service)._upload_multipart_to_r2(payload, 101, 60.0, None)
    assert service.requests == []
