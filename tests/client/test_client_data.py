"""How the client stand-in sends a call's data: large arguments through the
service's data store, local paths as carriers, both resolved in the worker
as a remote worker would; data keys kept for the next run and deleted when
no longer sent; the local service for the default URL; upload progress."""

import io
import logging
import os
import re
import sys
import threading
import types
from concurrent.futures import ThreadPoolExecutor

import cloudpickle
import pytest

import ostrel.redadara as rd
from ostrel.client import DEFAULT_API_URL, Lumbra, RemoteError, RequestTooLarge
from redadara_support import captured

MIB = 1 << 20


@pytest.fixture(autouse=True)
def by_value():
    # The worker cannot import this test module: its functions travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


@pytest.fixture
def client(service):
    service.record_bodies = False
    with Lumbra(api_url=service.url, api_key="test-key", progress=False) as lu:
        lu._data._size_threshold = MIB  # offload from 1 MiB on
        yield lu


def uploads(service):
    return [r for r in service.requests if r.path == "/v1/data/upload-init"]


def inspect_call(blob, *rest, **named):
    """What the worker saw: the blob's size, the other arguments, its loaded
    ostrel modules and its process."""
    import sys as worker_sys

    loaded = sorted(m for m in worker_sys.modules if m.split(".")[0] == "ostrel")
    return len(blob), rest, named, loaded, os.getpid()


def read_tree(folder):
    found = {}
    for root, _dirs, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name)) as handle:
                found[os.path.relpath(os.path.join(root, name), folder)] = handle.read()
    return os.fspath(folder), found


@pytest.mark.parametrize("form", ["raw", "call shim"])
def test_large_arguments_go_through_the_store_and_the_worker_needs_no_ostrel(client, service,
                                                                              form):
    blob = os.urandom(2 * MIB)
    if form == "raw":
        seen = client.run(inspect_call, blob, 1, key=b"small")
        named = {"key": b"small"}
    else:  # keywords named like run options or like the wrappers' own parameters
        named = {"timeout": 3, "args": 4, "kwargs": 5}
        seen = client.run(rd._call_shim(), inspect_call, (blob, 1), dict(named))
    size, rest, got, loaded, pid = seen
    assert (size, rest, got) == (2 * MIB, (1,), named)
    # The resolving wrapper, the shim and what holds them travel by value.
    assert pid != os.getpid() and loaded == []
    (key,) = service.data.objects
    assert [r.path for r in service.requests if r.method == "GET"] == [f"/v1/data/{key}"]
    assert client.run_options == [{}]


def test_keys_are_kept_for_the_next_run_and_deleted_when_it_sends_other_data(client, service):
    first, second = os.urandom(2 * MIB), os.urandom(2 * MIB)
    client.run(inspect_call, first)
    client.run(inspect_call, first)  # found in the offloader's cache
    assert len(uploads(service)) == 1 and len(service.data.objects) == 1
    (kept,) = service.data.objects
    client.run(inspect_call, second)
    assert len(uploads(service)) == 2 and service.data.deleted == [kept]
    client.run(inspect_call, b"small")
    assert len(service.data.deleted) == 2 and not service.data.objects
    client.run(inspect_call, second)  # deleted: uploaded afresh
    assert len(uploads(service)) == 3
    client.close()
    assert not service.data.objects and not client._data._pending_keys


# what the store does to the stored payload -> what the failed run raises
LOST = [
    (lambda objects, key: objects.pop(key),
     "httpx.HTTPStatusError: data key '{key}': download failed with status 404 Not Found"),
    (lambda objects, key: objects.__setitem__(key, b"other content"),
     "data key '{key}': the store announces a body of 13 bytes"),
    (lambda objects, key: objects.__setitem__(key, bytes(len(objects[key]))),  # same size
     "data key '{key}': downloaded payload does not match"),
]


@pytest.mark.parametrize(("lose", "raised"), LOST, ids=["missing", "shorter", "other bytes"])
def test_a_key_the_store_lost_fails_the_run_and_is_uploaded_anew(client, service, lose, raised):
    blob = os.urandom(2 * MIB)
    client.run(inspect_call, blob)
    (key,) = service.data.objects
    lose(service.data.objects, key)  # the offloader's cache still names the key
    with pytest.raises(Exception, match=re.escape(raised.format(key=key))) as caught:
        client.run(inspect_call, blob)
    assert "in _download" in caught.value.__notes__[-1]
    # Forgotten, and deleted: the next run with that content uploads it again.
    assert service.data.deleted == [key] and not client._data._upload_cache
    assert client.run(inspect_call, blob)[0] == 2 * MIB
    assert len(uploads(service)) == 2 and key not in service.data.objects


def test_a_download_that_broke_off_keeps_its_key(client, service):
    blob = os.urandom(2 * MIB)
    client.run(inspect_call, blob)
    (key,) = service.data.objects
    service.script("GET", "/v1/data/{data_key}", status=503)  # says nothing of what is stored
    with pytest.raises(RemoteError, match="download failed with status 503"):
        client.run(inspect_call, blob)
    assert client.run(inspect_call, blob)[0] == 2 * MIB
    assert len(uploads(service)) == 1 and service.data.deleted == []


def test_runs_under_way_keep_their_keys(client, service):
    blob = os.urandom(2 * MIB)
    with ThreadPoolExecutor(4) as pool:
        sizes = list(pool.map(lambda i: client.run(inspect_call, blob, i)[:2], range(8)))
    assert sizes == [(2 * MIB, (i,)) for i in range(8)]
    assert len(uploads(service)) == 1 and not service.data.deleted


def test_shim_calls_offload_the_functions_own_arguments(client, service, tmp_path):
    (tmp_path / "data" / "deep").mkdir(parents=True)
    (tmp_path / "data" / "deep" / "a.txt").write_text("alpha")
    big, items, table = bytearray(os.urandom(2 * MIB)), [1], {"k": 1}

    def work(blob, folder, items, table):
        items.append(len(blob))
        table["seen"] = read_tree(folder)[1]
        return len(blob)

    args, kwargs = (big, f"{tmp_path}/data", items), {"table": table}
    status, result, entries, keyword_entries, _ = captured(
        lambda *call: client.run(rd._capture_shim(), *call), work, args, kwargs)
    # The blob the call only read and the folder's carrier stay out of the reply.
    assert (status, result, entries[:2]) == ("ok", 2 * MIB, [None, None])
    assert entries[2][:2] == ("whole", ([1, 2 * MIB],))
    assert keyword_entries["table"][:2] == ("whole", ({"k": 1, "seen": {"deep/a.txt": "alpha"}},))
    assert len(uploads(service)) == 1 and items == [1]  # nothing written back here
    # Nothing large and no path: the shim call is sent as it is.
    assert client.run(rd._call_shim(), len, ("abc",), {}) == 3


def test_carriers_are_written_out_in_the_worker_and_removed_with_it(client, tmp_path):
    (tmp_path / "notes.txt").write_text("hello")
    worker = client._worker.directory
    path, found = client.run(read_tree, f"{tmp_path}/")
    assert found == {"notes.txt": "hello"} and path.startswith(worker + os.sep)
    assert client.run(inspect_call, b"x", f"{tmp_path}/notes.txt")[3] == ["ostrel",
                                                                          "ostrel.stowage"]
    client.close()
    assert not os.path.exists(worker)


def test_the_default_url_starts_a_local_service_when_data_must_be_stored(sent):
    with Lumbra(api_url=DEFAULT_API_URL + "/", progress=False) as lu:
        lu._data._size_threshold = MIB
        assert lu.run(len, b"small") == 5 and lu._data._service is None
        assert lu.run(inspect_call, os.urandom(2 * MIB))[0] == 2 * MIB
        process = lu._data._service.process
        assert lu._data.api_key == lu._data._service.key
        # The first upload, as every later one: the presigned path with the
        # service's own key.
        assert lu.run(inspect_call, os.urandom(2 * MIB))[0] == 2 * MIB
        posts = [(args[0].rpartition("/v1/data")[2], kwargs["headers"].get("Authorization"))
                 for method, args, kwargs in sent if method == "post"]
        bearer = f"Bearer {lu._data._service.key}"
        assert posts == [("/upload-init", bearer), ("/upload-complete", bearer)] * 2
    assert process.wait(timeout=10) == 0 and lu._data._service is None


def test_without_a_store_large_calls_are_refused(monkeypatch, caplog):
    monkeypatch.delenv("OSTREL_STANDIN_SERVICE")
    caplog.set_level(logging.WARNING, "ostrel.stowage")
    with Lumbra(progress=False) as lu:
        lu._data._size_threshold = MIB
        assert lu.run(inspect_call, bytes(2 * MIB))[0] == 2 * MIB  # sent whole
        assert "OSTREL_STANDIN_SERVICE does not name the service stand-in" in caplog.text
        lu.MAX_REQUEST_BYTES = MIB
        with pytest.raises(RequestTooLarge, match="the call of inspect_call would carry 2097152 "
                                              "bytes, more than the 1048576"):
            lu.run(inspect_call, bytes(2 * MIB))
        lu._data._size_threshold = 4 * MIB  # inline, small ones add up
        with pytest.raises(RequestTooLarge, match=r"the call of inspect_call would carry \d+ bytes"):
            lu.run(inspect_call, bytes(MIB // 2), bytes(MIB // 2), bytes(MIB // 2))
        assert lu.run(len, "still works") == 11


class FakeTqdm:
    made = []

    def __init__(self, **options):
        self.options, self.n, self.steps, self.closed = options, 0, [], False
        FakeTqdm.made.append(self)

    def update(self, step):
        self.n += step
        self.steps.append(step)

    def close(self):
        self.closed = True


@pytest.mark.parametrize("tqdm", [False, True])
def test_progress_while_the_attribute_is_true(client, monkeypatch, tqdm):
    stderr = io.StringIO()
    monkeypatch.setattr(sys, "stderr", stderr)
    monkeypatch.setitem(sys.modules, "tqdm",
                        types.SimpleNamespace(tqdm=FakeTqdm) if tqdm else None)
    FakeTqdm.made.clear()
    client.run(len, os.urandom(6 * MIB))  # quiet: progress is false
    client.progress = True
    client.run(len, os.urandom(6 * MIB))
    if tqdm:
        (bar,) = FakeTqdm.made
        assert bar.options["total"] > 6 * MIB and bar.options["desc"] == "Uploading arg #0"
        assert bar.n == bar.options["total"] and bar.closed and stderr.getvalue() == ""
    else:
        assert stderr.getvalue().startswith("Uploading arg #0: 6.0/6.0 MiB (100%) in ")
        assert stderr.getvalue().count("\n") == 1


def lookalike(_f, _a, _k):
    return "not a shim"


@pytest.mark.parametrize("fn, args, kwargs, taken_apart", [
    (rd._capture_shim(), (len, ("ab",), {}), {}, True),
    (rd._call_shim(), (len, ["ab"], {}), {}, True),
    (rd._call_shim(), (len, ("ab",)), {}, False),  # not the shim's three arguments
    (rd._call_shim(), (len, ("ab",), {}), {"gpu": None}, False),
    (lookalike, (len, ("ab",), {}), {}, False),  # the parameters alone do not make a shim
    (rd._identity, (len,), {}, False),
])
def test_only_redadaras_shim_calls_are_taken_apart(fn, args, kwargs, taken_apart):
    from ostrel.client import _is_shim_call

    assert _is_shim_call(fn, args, kwargs) is taken_apart
