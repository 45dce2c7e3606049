"""DataOffloader: construction, pickled state, offload_large_args and the
upload driver `_upload`, with the upload paths replaced on the instance."""

import hashlib
import inspect
import pickle
import threading

import cloudpickle
import pytest

import ostrel.stowage as st
from stowage_support import Factory, Progress


class Paths:
    """Stand-ins for the three upload paths: each returns its scripted key
    (or raises it when it is an exception) and records its calls."""

    def __init__(self, off, multipart=None, direct=None, legacy=None):
        self.calls = []
        for name, result in [("_upload_multipart_to_r2", multipart),
                             ("_upload_direct_to_r2", direct), ("_upload_legacy", legacy)]:
            setattr(off, name, self._path(name, result))

    def _path(self, name, result):
        def path(serialized, size, upload_timeout, progress):
            self.calls.append((name, size, upload_timeout, progress))
            if isinstance(result, BaseException):
                raise result
            return result(size) if callable(result) else result
        return path

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def off():
    return st.DataOffloader("http://store.invalid", "secret", size_threshold=100)


def test_constructor_and_signature():
    off = st.DataOffloader("u", "k")
    assert str(inspect.signature(st.DataOffloader)) == \
        "(api_url, api_key, size_threshold=None, progress_factory=None)"
    assert (off.api_url, off.api_key, off._size_threshold) == ("u", "k", 52428800)
    assert off._pending_keys == [] and off._upload_cache == {} and off._progress_factory is None
    assert type(off._keys_lock) is type(threading.Lock())
    assert list(vars(off)) == ["api_url", "api_key", "_size_threshold", "_pending_keys",
                               "_keys_lock", "_upload_cache", "_progress_factory"]
    assert st.DataOffloader("u", "k", 0)._size_threshold == 0
    assert st.DataOffloader.UPLOAD_PROGRESS_THRESHOLD == 5242880
    with pytest.raises(TypeError):
        st.DataOffloader("u")


@pytest.mark.parametrize(("env", "expected"), [
    ({"OSTREL_API_KEY": "o", "LUMBRA_API_KEY": "l"}, "o"),
    ({"LUMBRA_API_KEY": "l"}, "l"),
    ({"OSTREL_API_KEY": "", "LUMBRA_API_KEY": "l"}, "l"),
    ({}, None),
])
def test_pickled_state_leaves_out_lock_and_key(monkeypatch, env, expected):
    for name in ("OSTREL_API_KEY", "LUMBRA_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    off = st.DataOffloader("u", "secret", 7)
    off._pending_keys.append("dk")
    off._upload_cache["h"] = "dk"
    off.extra = 1
    state = off.__getstate__()
    assert "_keys_lock" not in state and "api_key" not in state and state["extra"] == 1
    assert b"secret" not in pickle.dumps(off)
    back = pickle.loads(pickle.dumps(off))
    assert back.api_key == expected
    assert (back._pending_keys, back._upload_cache, back._size_threshold) == (["dk"], {"h": "dk"}, 7)
    assert back._keys_lock is not off._keys_lock and not back._keys_lock.locked()
    partial = st.DataOffloader.__new__(st.DataOffloader)
    partial.__setstate__({"api_url": "u"})
    assert not hasattr(partial, "_pending_keys") and hasattr(partial, "_keys_lock")


def test_nothing_large_returns_the_very_objects(off, stowage_log):
    args, kwargs = (b"x" * 99,), {"k": b"y"}
    func = len
    result = off.offload_large_args(func, args, kwargs)
    assert result[0] is func and result[1] is args and result[2] is kwargs and result[3] == []
    assert stowage_log() == []


def test_threshold_labels_and_placeholders(off, stowage_log):
    labels = []
    off._upload = lambda arg, label: labels.append(label) or f"key-{len(labels)}"
    small, equal, below = b"s", b"e" * 100, b"b" * 99
    wrapper, args, kwargs, keys = off.offload_large_args(
        len, (small, below, equal), {"x": below, "y": equal})
    assert labels == ["Uploading arg #2", "Uploading kwarg 'y'"]
    assert args == (small, below, None) and kwargs == {"x": below, "y": None}
    assert keys == ["key-1", "key-2"]
    cells = dict(zip(wrapper.__code__.co_freevars, (c.cell_contents for c in wrapper.__closure__)))
    assert cells["_arg_refs"] == {2: "key-1"} and cells["_kwarg_refs"] == {"y": "key-2"}
    assert cells["_original_func"] is len and cells["_api_url"] == "http://store.invalid"
    assert stowage_log("INFO") == [("INFO", "Offloaded %d arg(s) to backend data store", (2,))]


def test_failed_uploads_leave_arguments_in_place(off):
    off._upload = lambda arg, label: None
    args = (b"x" * 200,)
    assert off.offload_large_args(len, args, {})[1] is args


def test_estimate_and_threshold_are_late_bound(off, monkeypatch):
    off._upload = lambda arg, label: "k"
    monkeypatch.setattr(st, "estimate_arg_size", lambda obj: 10**30)
    assert off.offload_large_args(len, (1,), {})[3] == ["k"]
    off._size_threshold = "many"
    with pytest.raises(TypeError):
        off.offload_large_args(len, (1,), {})


def test_zero_threshold_offloads_failed_estimates(off):
    off._size_threshold = 0
    off._upload = lambda arg, label: "k"

    class Unmeasurable:
        @property
        def nbytes(self):
            raise RuntimeError

    assert off.offload_large_args(len, (Unmeasurable(),), {})[3] == ["k"]


def test_equal_payloads_upload_once(off, stowage_log):
    paths = Paths(off, direct="dk-1")
    value = b"v" * 500
    _, args, _, keys = off.offload_large_args(len, (value, value), {})
    assert paths.names() == ["_upload_direct_to_r2"]
    assert keys == ["dk-1", "dk-1"] and off._pending_keys == ["dk-1"] and args == (None, None)
    digest = hashlib.sha256(cloudpickle.dumps(value)).hexdigest()
    assert off._upload_cache == {digest: "dk-1"}
    assert ("DEBUG", "Upload cache hit hash=%s → key=%s", (digest[:12], "dk-1")) in stowage_log()


# multipart result, direct result, legacy result -> paths called, key
SELECTION = [
    ("m", "d", "l", ["_upload_multipart_to_r2"], "m"),
    (None, "d", "l", ["_upload_multipart_to_r2", "_upload_direct_to_r2"], "d"),
    (None, None, "l", ["_upload_multipart_to_r2", "_upload_direct_to_r2", "_upload_legacy"], "l"),
    (None, None, None, ["_upload_multipart_to_r2", "_upload_direct_to_r2", "_upload_legacy"], None),
    (RuntimeError("boom"), "d", "l", ["_upload_multipart_to_r2"], None),   # a raise ends it
    (None, ValueError("bad json"), "l", ["_upload_multipart_to_r2", "_upload_direct_to_r2"], None),
    ("", "d", "l", ["_upload_multipart_to_r2"], None),  # empty key: neither kept nor used
]


@pytest.mark.parametrize(("multipart", "direct", "legacy", "called", "key"), SELECTION)
def test_path_selection(off, monkeypatch, stowage_log, multipart, direct, legacy, called, key):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 10)
    factory = Factory()
    off._progress_factory = factory
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    paths = Paths(off, multipart, direct, legacy)
    assert off._upload(b"payload", "lbl") == key
    assert paths.names() == called
    (progress,) = factory.made
    assert progress.closed == 1 and progress.label == "lbl"
    assert all(call[3] is progress for call in paths.calls)
    assert off._pending_keys == ([key] if key else [])
    assert list(off._upload_cache.values()) == ([key] if key else [])
    warnings = stowage_log("WARNING")
    raised = next((r for r in (multipart, direct) if isinstance(r, Exception)), None)
    assert warnings == ([("WARNING", "Data upload error: %s", (str(raised),))] if raised else [])


@pytest.mark.parametrize(("size_above", "tries_multipart"), [(0, False), (1, True)])
def test_multipart_only_strictly_above_threshold(off, monkeypatch, size_above, tries_multipart):
    payload = b"p" * 1000
    size = len(cloudpickle.dumps(payload))
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", size - size_above)
    paths = Paths(off, direct="d")
    off._upload(payload)
    assert ("_upload_multipart_to_r2" in paths.names()) is tries_multipart


@pytest.mark.parametrize(("above", "made"), [(1, False), (0, True)])
def test_progress_threshold_is_the_instance_attribute(off, above, made):
    payload = b"p" * 1000
    size = len(cloudpickle.dumps(payload))
    off._progress_factory = factory = Factory()
    off.UPLOAD_PROGRESS_THRESHOLD = size + above
    Paths(off, direct="d")
    off._upload(payload)
    assert bool(factory.made) is made
    if made:
        assert (factory.made[0].label, factory.made[0].size) == ("Uploading data", size)


def test_upload_timeout_floor_and_growth(off, monkeypatch):
    seen = []
    off._upload_direct_to_r2 = lambda s, size, timeout, p: seen.append((size, timeout)) or "d"
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 10**12)
    off._upload(b"x" * 1000)
    off._upload(b"y" * (400 * 262144))
    assert seen[0][1] == 300.0 and type(seen[0][1]) is float
    assert seen[1][1] == seen[1][0] / 262144 > 400.0


def test_progress_factory_and_close_failures_do_not_matter(off):
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    off._progress_factory = lambda label, size: 1 / 0
    Paths(off, direct="d1")
    assert off._upload(b"a") == "d1"
    off._progress_factory = factory = Factory(fail=True)
    Paths(off, direct="d2")
    assert off._upload(b"b") == "d2" and factory.made[0].closed == 1


def test_interrupt_in_a_path_passes_after_closing_progress(off):
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    off._progress_factory = factory = Factory()
    Paths(off, direct=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        off._upload(b"a")
    assert factory.made[0].closed == 1 and off._pending_keys == []


def test_unserialisable_argument(off, stowage_log):
    assert off._upload(threading.Lock()) is None
    ((level, msg, args),) = stowage_log()
    assert (level, msg) == ("WARNING", "Cannot serialise arg for offload: %s")
    assert isinstance(args[0], TypeError)


@pytest.mark.parametrize("missing", ["cloudpickle", "httpx"])
def test_missing_library(off, monkeypatch, stowage_log, missing):
    monkeypatch.setitem(__import__("sys").modules, missing, None)
    assert off._upload(b"a") is None
    expected = "Cannot serialise arg for offload: %s" if missing == "cloudpickle" \
        else "Data upload error: %s"
    assert [r[1] for r in stowage_log("WARNING")] == [expected]


def test_non_string_key_names_nothing(off):
    Paths(off, direct=123)
    assert off._upload(b"a") is None and off._pending_keys == [] and off._upload_cache == {}
