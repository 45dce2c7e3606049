"""_stream_bytes: chunks, and the reports made as the consumer moves on."""

import pytest

import ostrel.stowage as st


def consume(data, chunk_size=None):
    reports = []
    kwargs = {} if chunk_size is None else {"chunk_size": chunk_size}
    stream = st._stream_bytes(data, lambda sent, total: reports.append((sent, total)), **kwargs)
    chunks = []
    for chunk in stream:
        chunks.append((chunk, list(reports)))  # reports made before this chunk
    return [c for c, _ in chunks], [r for _, r in chunks], reports


@pytest.mark.parametrize(("size", "chunk_size", "lengths", "reports"), [
    (10, 4, [4, 4, 2], [(4, 10), (8, 10), (10, 10)]),
    (0, 4, [], []),
    (3, 10, [3], [(3, 3)]),
    (262144, None, [262144], [(262144, 262144)]),
    (262145, None, [262144, 1], [(262144, 262145), (262145, 262145)]),
    (655360, None, [262144, 262144, 131072], [(262144, 655360), (524288, 655360),
                                              (655360, 655360)]),
    (10, -1, [], []),  # a negative step gives nothing
])
def test_chunks_and_reports(size, chunk_size, lengths, reports):
    data = bytes(range(256)) * (size // 256) + bytes(size % 256)
    chunks, seen_before, made = consume(data, chunk_size)
    assert [len(c) for c in chunks] == lengths
    assert b"".join(chunks) == (data if lengths else b"")
    assert made == reports
    # The report of a chunk comes only when the next item is asked for.
    assert seen_before == [reports[:i] for i in range(len(chunks))]


def test_nothing_runs_before_the_first_request():
    stream = st._stream_bytes(object(), None, 0)  # neither bytes-like nor a valid step
    with pytest.raises(TypeError):
        next(stream)
    with pytest.raises(ValueError):
        next(st._stream_bytes(b"abc", chunk_size=0))


@pytest.mark.parametrize("data", [bytearray(b"0123456789"), memoryview(b"0123456789"),
                                  __import__("array").array("B", b"0123456789")])
def test_bytes_like_payloads_and_independent_copies(data):
    stream = st._stream_bytes(data, chunk_size=4)
    first = next(stream)
    if isinstance(data, bytearray):
        data[0:4] = b"XXXX"
    assert first == b"0123" and type(first) is bytes
    assert list(stream) == [b"4567", b"89"]


def test_failing_callback_lets_everything_through():
    calls = []

    def failing(sent, total):
        calls.append(sent)
        raise OSError("display gone")

    assert b"".join(st._stream_bytes(b"x" * 10, failing, 3)) == b"x" * 10
    assert calls == [3, 6, 9, 10]


def test_interrupt_from_callback_passes_and_ends_the_stream():
    def interrupting(sent, total):
        raise KeyboardInterrupt

    stream = st._stream_bytes(b"x" * 10, interrupting, 4)
    next(stream)
    with pytest.raises(KeyboardInterrupt):
        next(stream)
    assert list(stream) == []


def test_closed_stream_reports_nothing_more():
    reports = []
    stream = st._stream_bytes(b"x" * 10, lambda s, t: reports.append(s), 4)
    next(stream)
    stream.close()
    assert list(stream) == [] and reports == []
