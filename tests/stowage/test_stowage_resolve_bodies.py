"""The resolving wrapper reads a download as its body arrives: whatever way
the store frames the body (an announced length, chunks, the end of the
connection, a compressed encoding), the value comes back, and a body whose
length or SHA-256 differs from the upload's is refused before it is
unpickled. An announced length costs no memory ahead of the bytes. A numpy
array whose layout the offloader hands over arrives straight into an array
of its own, which owns its memory, at no second copy."""

import gzip
import hashlib
import http.server
import sys
import threading
import tracemalloc

import cloudpickle
import httpx
import numpy as np
import pytest

import ostrel.stowage as st

VALUE = {"array": np.arange(300000.0), "text": "t" * 100000}
PAYLOAD = cloudpickle.dumps(VALUE)
SIZE = len(PAYLOAD)
LIE = 1 << 30


class Handler(http.server.BaseHTTPRequestHandler):
    """Answers GET /v1/data/<framing> with the payload framed that way."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        framing = self.path.rsplit("/", 1)[-1]
        body = self.server.body
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if framing in ("length", "cut"):
            self.send_header("Content-Length", str(len(body)))
        elif framing == "lying":  # a huge length, a short body, the end
            self.send_header("Content-Length", str(LIE))
        elif framing == "gzip":
            body = gzip.compress(body, compresslevel=1)
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            body = b"".join(b"%x\r\n%s\r\n" % (len(c), c)
                            for c in (body[i:i + 65000] for i in range(0, len(body), 65000)))
            body += b"0\r\n\r\n"
        if framing == "cut":  # half the announced body, then the end
            body = body[:len(body) // 2]
        if framing in ("close", "cut", "lying"):
            self.close_connection = True
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A download refused early leaves a reset connection behind.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


@pytest.fixture
def store():
    """A loopback store that frames its one payload as the key asks."""
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.body = PAYLOAD
    thread = threading.Thread(target=server.serve_forever, args=(0.02,), daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


FRAMINGS = ["length", "chunked", "close", "gzip"]


def download(store, framing, digest, size=None):
    url = "http://%s:%d" % store.server_address[:2]
    wrapper = st._make_resolving_wrapper(lambda v: v, {0: framing}, {}, url,
                                         {framing: digest}, {framing: size})
    return wrapper(None)


@pytest.mark.parametrize("framing", FRAMINGS)
def test_every_framing_gives_the_value(store, framing):
    for digest, size in [(hashlib.sha256(PAYLOAD).hexdigest(), SIZE), (None, None)]:
        got = download(store, framing, digest, size)
        assert np.array_equal(got["array"], VALUE["array"]) and got["text"] == VALUE["text"]


# framing -> how a body of another length than the one recorded shows
OTHER_LENGTHS = [
    ("length", "the store announces a body of {sent} bytes, but {size} were uploaded"),
    ("chunked", "the store (sent {sent} bytes|sends more than the {size} bytes)"),
    ("close", "the store (sent {sent} bytes|sends more than the {size} bytes)"),
    ("gzip", "the store (sent {sent} bytes|sends more than the {size} bytes)"),
]


@pytest.mark.parametrize(("framing", "shown"), OTHER_LENGTHS, ids=[f for f, _ in OTHER_LENGTHS])
@pytest.mark.parametrize("size", [SIZE - 1, SIZE + 1], ids=["shorter", "longer"])
def test_a_body_of_another_length_than_uploaded_is_refused(store, framing, shown, size,
                                                           monkeypatch):
    unpickled = []
    monkeypatch.setattr(cloudpickle, "loads", unpickled.append)
    with pytest.raises(ValueError, match=f"data key '{framing}': "
                                         + shown.format(sent=SIZE, size=size)):
        download(store, framing, None, size)
    assert unpickled == []


def traced_peak(step):
    """The most memory Python allocated while `step` ran."""
    tracemalloc.start()
    try:
        step()
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return peak


# recorded size -> the refusal of a body announced at 1 GiB that is far shorter
LYING = [
    (SIZE, ValueError, "data key 'lying': the store announces a body of 1073741824 bytes"),
    (None, httpx.RemoteProtocolError, "data key 'lying': download failed: "),
]


@pytest.mark.parametrize(("size", "error", "text"), LYING, ids=["size recorded", "no size"])
def test_a_lying_length_costs_nothing_ahead_and_is_refused(store, size, error, text):
    def refused():
        with pytest.raises(error) as caught:
            download(store, "lying", None, size)
        assert str(caught.value).startswith(text)

    assert traced_peak(refused) < LIE // 64


@pytest.mark.parametrize("framing", FRAMINGS)
def test_a_differing_digest_is_refused_before_unpickling(store, framing, monkeypatch):
    unpickled = []
    monkeypatch.setattr(cloudpickle, "loads", unpickled.append)
    with pytest.raises(ValueError, match=f"data key '{framing}': downloaded payload does "
                                         "not match the SHA-256 digest"):
        download(store, framing, hashlib.sha256(b"something else").hexdigest())
    assert unpickled == []


def test_a_body_cut_short_fails_naming_the_key(store):
    with pytest.raises(httpx.RemoteProtocolError) as caught:
        download(store, "cut", None)
    assert str(caught.value).startswith("data key 'cut': download failed: ")


# A body this large is hashed on a thread behind the download.
LARGE = np.arange(3 << 20, dtype=np.float64)
LARGE_PAYLOAD = cloudpickle.dumps(LARGE)
LARGE_DIGEST = hashlib.sha256(LARGE_PAYLOAD).hexdigest()

# (framing, digest, recorded size, what the download gives or raises)
LARGE_BODIES = [
    ("length", LARGE_DIGEST, len(LARGE_PAYLOAD), None),
    ("chunked", LARGE_DIGEST, len(LARGE_PAYLOAD), None),
    ("gzip", LARGE_DIGEST, len(LARGE_PAYLOAD), None),
    # the digest of other content, taken behind the download all the same
    ("close", hashlib.sha256(b"other").hexdigest(), len(LARGE_PAYLOAD),
     (ValueError, "downloaded payload does not match")),
    # a body longer than recorded, refused while the hash runs behind it
    ("chunked", LARGE_DIGEST, len(LARGE_PAYLOAD) - 1, (ValueError, "sends more than")),
    ("close", LARGE_DIGEST, len(LARGE_PAYLOAD) + 1, (ValueError, "the store sent")),
    # a connection that ends halfway
    ("cut", LARGE_DIGEST, len(LARGE_PAYLOAD), (httpx.RemoteProtocolError, "download failed")),
]


@pytest.mark.parametrize(("framing", "digest", "size", "refused"), LARGE_BODIES)
def test_a_large_body_is_hashed_behind_the_download(store, framing, digest, size, refused,
                                                    monkeypatch):
    store.body = LARGE_PAYLOAD
    if refused is None:
        assert np.array_equal(download(store, framing, digest, size), LARGE)
    else:
        unpickled = []
        monkeypatch.setattr(cloudpickle, "loads", unpickled.append)
        with pytest.raises(refused[0], match=refused[1]):
            download(store, framing, digest, size)
        assert unpickled == []
    # The hashing thread has ended with the download, whatever its end.
    assert not [t for t in threading.enumerate() if t.name == "ostrel-download-hash"]


def read_only(array):
    array.flags.writeable = False
    return array


# Arrays whose pickle holds their bytes in one piece: given their layout,
# the wrapper receives those bytes straight into an array of its own.
ARRAYS = {
    "C": np.arange(300000.0),
    "Fortran": np.asfortranarray(np.arange(240000.0).reshape(400, 600)),
    "read-only": read_only(np.arange(200000, dtype=np.int32)),
    "structured": np.zeros(100000, dtype=[("a", "<i4"), ("b", ">f8")]),
    "large": LARGE,  # hashed behind the download
}


def download_array(store, framing, array, layout=None, digest=True):
    store.body = payload = cloudpickle.dumps(array)
    url = "http://%s:%d" % store.server_address[:2]
    order = "C" if array.flags.c_contiguous else "F"
    wrapper = st._make_resolving_wrapper(
        lambda v: v, {0: framing}, {}, url,
        {framing: hashlib.sha256(payload).hexdigest()} if digest else {},
        {framing: len(payload)}, {framing: layout or (array.dtype, array.shape, order)})
    return wrapper(None)


@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("kind", ARRAYS)
def test_an_array_arrives_in_memory_of_its_own(store, framing, kind, monkeypatch):
    unpickled = []
    monkeypatch.setattr(cloudpickle, "loads", unpickled.append)  # none is needed
    sent = ARRAYS[kind]
    got = download_array(store, framing, sent)
    assert got.base is None and got.flags.owndata and unpickled == []
    assert (got.dtype, got.shape, got.strides, got.flags.writeable) == \
        (sent.dtype, sent.shape, sent.strides, sent.flags.writeable)
    assert got.tobytes() == sent.tobytes()


def test_an_array_costs_no_second_copy(store):
    sent = np.arange(2 << 20, dtype=np.float64)  # 16 MiB
    store.body = payload = cloudpickle.dumps(sent)
    url = "http://%s:%d" % store.server_address[:2]
    wrapper = st._make_resolving_wrapper(lambda v: v, {0: "length"}, {}, url,
                                         {"length": hashlib.sha256(payload).hexdigest()},
                                         {"length": len(payload)},
                                         {"length": (sent.dtype, sent.shape, "C")})
    del payload
    assert traced_peak(lambda: wrapper(None)) < 1.2 * sent.nbytes


# The layout given does not fit the body, or no digest vouches for it: the
# body is loaded as pickled.
MISFITS = [
    ("another value", VALUE, (np.dtype("f8"), (300000,), "C"), True),
    ("another shape", np.arange(300000.0), (np.dtype("f8"), (200000,), "C"), True),
    ("no digest", np.arange(300000.0), None, False),
]


@pytest.mark.parametrize(("value", "layout", "digest"), [m[1:] for m in MISFITS],
                         ids=[m[0] for m in MISFITS])
def test_a_body_the_layout_does_not_fit_is_loaded_as_pickled(store, value, layout, digest):
    store.body = payload = cloudpickle.dumps(value)
    url = "http://%s:%d" % store.server_address[:2]
    layout = layout or (np.dtype("f8"), (300000,), "C")
    wrapper = st._make_resolving_wrapper(
        lambda v: v, {0: "chunked"}, {}, url,
        {"chunked": hashlib.sha256(payload).hexdigest()} if digest else {},
        {"chunked": len(payload)}, {"chunked": layout})
    got = wrapper(None)
    if isinstance(value, dict):
        assert np.array_equal(got["array"], value["array"]) and got["text"] == value["text"]
    else:
        assert np.array_equal(got, value)
