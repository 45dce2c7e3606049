"""flush_keys and flush_all against the service stand-in."""

import ssl

import pytest

from stowage_support import offloader


def uploaded(service, off, *values):
    return [off._upload(v) for v in values]


def test_flush_keys_deletes_and_forgets(service, sent, stowage_log):
    off = offloader(service)
    a, b, c = uploaded(service, off, b"a", b"b", b"c")
    service.requests.clear()
    off.flush_keys([a, "not-pending", a])
    assert [(r.method, r.path) for r in service.requests] == [
        ("DELETE", f"/v1/data/{a}"), ("DELETE", "/v1/data/not-pending"), ("DELETE", f"/v1/data/{a}")]
    assert all(r.headers["authorization"] == "Bearer test-key" for r in service.requests)
    assert all(kw == {"headers": {"Authorization": "Bearer test-key"}, "timeout": 10.0,
                      "verify": kw["verify"]} and isinstance(kw["verify"], ssl.SSLContext)
               for name, _, kw in sent if name == "delete")
    assert sorted(off._pending_keys) == sorted([b, c])
    assert sorted(off._upload_cache.values()) == sorted([b, c])
    assert stowage_log("DEBUG")[-1] == ("DEBUG", "Flushed %d data key(s)", (3,))
    assert a not in service.data.objects
    # The same bytes again: a new upload and a new key.
    again = off._upload(b"a")
    assert again != a and again in off._pending_keys


@pytest.mark.parametrize("keys", [[], None])
def test_empty_flush_does_nothing(service, stowage_log, keys):
    off = offloader(service)
    off.flush_keys(keys)
    assert service.requests == [] and stowage_log() == []


def test_unreachable_service_still_forgets(stowage_log, dead_url):
    import ostrel.stowage as st
    off = st.DataOffloader(dead_url, "k")
    off._pending_keys.extend(["x", "y"])
    off._upload_cache.update({"h1": "x", "h2": "z"})
    off.flush_keys(["x", "y"])
    assert off._pending_keys == [] and off._upload_cache == {"h2": "z"}
    assert stowage_log("DEBUG") == [("DEBUG", "Flushed %d data key(s)", (2,))]


def test_keys_are_one_path_segment_and_bad_keys_are_skipped(service, stowage_log):
    off = offloader(service)
    off._pending_keys.extend(["a/b", "..", ""])
    off.flush_keys(["a/b", "..", "", 5, "ü?"])
    assert [r.path for r in service.requests] == ["/v1/data/a%2Fb", "/v1/data/%C3%BC%3F"]
    assert service.data.deleted == ["a/b", "ü?"]
    skipped = [r[2] for r in stowage_log("DEBUG") if r[1].startswith("Skipping")]
    assert skipped == [("..",), ("",), (5,)]
    assert off._pending_keys == []


def test_missing_httpx_leaves_keys_pending(monkeypatch):
    import sys
    import ostrel.stowage as st
    off = st.DataOffloader("http://127.0.0.1:9", "k")
    off._pending_keys.append("x")
    monkeypatch.setitem(sys.modules, "httpx", None)
    off.flush_keys(["x"])
    assert off._pending_keys == ["x"]


def test_flush_all(service, stowage_log):
    off = offloader(service)
    keys = uploaded(service, off, b"a", b"b")
    service.requests.clear()
    off.flush_all()
    assert sorted(r.path for r in service.requests) == sorted(f"/v1/data/{k}" for k in keys)
    assert off._pending_keys == [] and off._upload_cache == {}
    assert ("INFO", "Flushing %d remaining data key(s)…", (2,)) in stowage_log("INFO")
    service.requests.clear()
    off._upload_cache["h"] = "kept"
    off.flush_all()  # nothing pending: nothing at all, the cache included
    assert service.requests == [] and off._upload_cache == {"h": "kept"}


def test_flush_all_uses_an_overridden_flush_keys(service):
    off = offloader(service)
    off._pending_keys.append("k")
    seen = []
    off.flush_keys = seen.append
    off.flush_all()
    assert seen == [["k"]] and service.requests == []
