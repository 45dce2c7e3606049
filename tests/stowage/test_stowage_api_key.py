"""The API key of a DataOffloader: a key that cannot go into an HTTP header
is refused wherever it is set, without being shown, and no log line of the
module shows the key, even one put past that check or echoed by a reply."""

import pickle

import pytest

import ostrel.stowage as st
from stowage_support import KEY, offloader

SECRET = "SECRET"

# keys that httpx would refuse in a header, each error carrying the key
UNSENDABLE = [
    f"sk-{SECRET}\n",            # read from a file
    f"sk-{SECRET} ",
    f"sk-{SECRET}\r",
    f"sk-{SECRET}\x00",
    f"sk-{SECRET}\t",
    f"sk\r\nX-Injected: {SECRET}",
    f"sk-{SECRET}\u00e9",        # beyond ASCII: a UnicodeEncodeError would carry it
    f"sk-{SECRET}\x7f",
    "",                          # "Bearer " ends in white space
]


def refused_unshown(call):
    with pytest.raises(ValueError) as caught:
        call()
    error = caught.value
    assert type(error) is ValueError and SECRET not in repr(error.args)
    assert "cannot be sent in an HTTP header" in str(error)
    assert error.__cause__ is None and error.__context__ is None


class LateKey(st.DataOffloader):
    """Sets its key after construction, as the client's local store does."""

    def __init__(self, key):
        super().__init__("http://store.invalid", None)
        self.api_key = key


def assign(key):
    off = st.DataOffloader("http://store.invalid", "good")
    off.api_key = key


# how a key reaches the offloader
WAYS = {
    "constructor": lambda key: st.DataOffloader("http://store.invalid", key),
    "keyword": lambda key: st.DataOffloader(api_url="u", api_key=key, size_threshold=1),
    "assignment": assign,
    "subclass, later": LateKey,
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("key", UNSENDABLE, ids=repr)
def test_unsendable_key_is_refused_unshown(way, key):
    refused_unshown(lambda: WAYS[way](key))


def test_refused_assignment_keeps_the_key():
    off = st.DataOffloader("u", "good")
    refused_unshown(lambda: setattr(off, "api_key", f"{SECRET}\n"))
    assert off.api_key == "good" and vars(off)["api_key"] == "good"


def test_unpickling_with_an_unsendable_key_in_the_environment(monkeypatch):
    data = pickle.dumps(st.DataOffloader("u", "good"))
    monkeypatch.setenv("OSTREL_API_KEY", f"sk-{SECRET}\n")
    refused_unshown(lambda: pickle.loads(data))


@pytest.mark.parametrize("key", [None, "".join(map(chr, range(0x20, 0x7f))), " leading", 12345])
def test_sendable_keys_and_none_are_kept(key):
    off = LateKey(key)
    assert off.api_key == key and vars(off)["api_key"] == key
    del off.api_key
    assert "api_key" not in vars(off)
    with pytest.raises(AttributeError, match="'LateKey' object has no attribute 'api_key'"):
        off.api_key


def put_past_the_check(off, key):
    vars(off)["api_key"] = key


def test_key_put_past_the_check_is_never_sent_nor_logged(service, monkeypatch, stowage_log):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 10)
    off = offloader(service, size_threshold=0)
    put_past_the_check(off, f"sk-{SECRET}\n")
    assert off.offload_large_args(len, (b"x" * 100,), {})[3] == []
    refused_unshown(lambda: off._upload_legacy(b"x", 1, 60.0, None))
    refused_unshown(lambda: off.flush_keys(["k"]))
    assert service.requests == []
    lines = stowage_log()
    # the two start requests give way, then the legacy upload raises
    assert [level for level, _, _ in lines] == ["DEBUG", "DEBUG", "WARNING"]
    assert all(SECRET not in msg % args for _, msg, args in lines)


def test_reply_that_echoes_the_key_is_logged_redacted(service, stowage_log):
    service.script("POST", "/v1/data/upload", status=500,
                   body=f"bad request: Authorization: Bearer {KEY}; from http://x/y?sig=abc")
    assert offloader(service)._upload_legacy(b"x", 1, 60.0, None) is None
    ((level, msg, args),) = stowage_log()
    assert (level, msg % args) == ("WARNING", "Data upload failed: 500 bad request: "
                                              "Authorization: Bearer [redacted]; from http://x/y")


def test_error_that_shows_the_key_escaped_is_logged_redacted(service, monkeypatch, stowage_log):
    off = offloader(service)
    put_past_the_check(off, "k\x01y")  # not sent: only the error text below shows it

    def direct(*args):
        raise RuntimeError("Illegal header value b'Bearer k\\x01y' and 'Bearer k\x01y'")

    off._upload_direct_to_r2 = direct
    assert off._upload(b"v") is None
    ((_, msg, args),) = stowage_log("WARNING")
    assert msg % args == ("Data upload error: Illegal header value b'Bearer [redacted]' and "
                          "'Bearer [redacted]'")
