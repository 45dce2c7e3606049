"""The multipart upload against the service stand-in's object store: plans,
parallel parts within the concurrency limit, progress, retries on the fixed
pause schedule, ETag checks, and every way it aborts and lets the caller fall
back."""

import hashlib
import threading

import pytest

import ostrel.stowage as st
from stowage_support import Progress, offloader

MIB = 1 << 20
START, PRESIGN = "/v1/data/upload-init-multipart", "/v1/data/upload-presign-parts"
COMPLETE, ABORT = "/v1/data/upload-complete-multipart", "/v1/data/upload-abort-multipart"
PART = "/store/{data_key}"
FAIL = "multipart data upload failed (%s); aborting + falling back"


@pytest.fixture
def small_parts(monkeypatch):
    """Parts of 64 KiB, 3 at once, 5 attempts; pauses recorded, not slept."""
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 64 << 10)
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 3)
    monkeypatch.setattr(st, "_DATA_UPLOAD_MAX_RETRIES", 5)
    pauses = []
    monkeypatch.setattr("time.sleep", pauses.append)
    return pauses


def payload(nbytes):
    return (bytes(range(251)) * (nbytes // 251 + 1))[:nbytes]


def upload(service, data, progress=None):
    return offloader(service)._upload_multipart_to_r2(data, len(data), 60.0, progress)


def puts(service):
    return [r for r in service.requests if r.method == "PUT"]


def confirm_completion(service, data, key):
    """The next upload gets `key`, and its completion is answered as done
    whatever the store makes of the parts' ETags."""
    service.data.next_keys.append(key)
    service.script("POST", COMPLETE, json={"data_key": key, "size": len(data)}, times=1)


# size -> part size, part count (default settings)
PLANS = [
    (1, (67108864, 1)),
    (134217729, (67108864, 3)),
    (603979776000, (67108864, 9000)),               # 9000 parts of 64 MiB
    (603979776001, (68157440, 8862)),               # one byte more: 65 MiB parts
    (10**12, (111149056, 8997)),
    (48318382080001, (5368709120, 9001)),           # the 5 GiB cap binds
    (53687091200000, (5368709120, 10000)),
    (53687091200001, (5368709120, 10001)),          # too many: aborted
]


@pytest.mark.parametrize(("size", "plan"), PLANS)
def test_part_size_plan(size, plan):
    assert st._multipart_plan(size) == plan


@pytest.mark.parametrize(("part_size", "size", "plan"), [
    (0, 10 * MIB, (MIB, 10)),          # no part size: derived from the payload
    (-5, 1, (MIB, 1)),
    (10**30, 5, (10**30, 1)),          # beyond any payload: one part
])
def test_plan_with_extreme_part_size(monkeypatch, part_size, size, plan):
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", part_size)
    assert st._multipart_plan(size) == plan


def test_parts_in_parallel_within_the_limit(service, small_parts):
    data = payload(10 * (64 << 10) + 1234)  # 11 parts, the last one short
    service.script("PUT", PART, delay=0.05, times=None)
    progress = Progress()
    key = upload(service, data, progress)
    assert service.data.objects[key] == data
    sent = puts(service)
    assert len(sent) == 11 and service.peak[PART] == 3
    assert sorted(int(dict(r.query)["partNumber"]) for r in sent) == list(range(1, 12))
    assert sorted(len(r.body) for r in sent) == [1234] + [64 << 10] * 10
    assert all(r.headers["content-length"] == str(len(r.body)) for r in sent)
    assert all("authorization" not in r.headers and "transfer-encoding" not in r.headers
               and r.headers["content-type"] == "application/octet-stream" for r in sent)
    assert len(progress.updates) == 11 and progress.updates[-1] == len(data)
    assert progress.updates == sorted(progress.updates) and progress.closed == 0
    assert small_parts == []


def test_service_requests_as_sent(service, small_parts, sent):
    data = payload(3 * (64 << 10))
    key = upload(service, data)
    calls = [(name, args[0].removeprefix(service.url), kw.get("timeout")) for name, args, kw in sent]
    assert calls == [("post", START, 60.0), ("post", PRESIGN, 60.0), ("post", COMPLETE, 120.0)]
    start, presign, complete = (r for r in service.requests if r.method == "POST")
    assert start.body == b"" and start.headers["authorization"] == "Bearer test-key"
    upload_id = start_reply_id(service)
    assert list(presign.json().items()) == [("data_key", key), ("upload_id", upload_id),
                                           ("part_numbers", [1, 2, 3])]
    md5s = [hashlib.md5(data[i:i + (64 << 10)]).hexdigest() for i in range(0, len(data), 64 << 10)]
    assert list(complete.json().items()) == [
        ("data_key", key), ("upload_id", upload_id),
        ("parts", [{"PartNumber": n + 1, "ETag": md5s[n]} for n in range(3)]), ("size", len(data))]


def start_reply_id(service):
    presign = next(r for r in service.requests if r.path == PRESIGN)
    return presign.json()["upload_id"]


def test_presign_in_batches_of_100(service, monkeypatch, small_parts):
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 100)
    data = payload(250 * 100)
    assert service.data.objects[upload(service, data)] == data
    batches = [r.json()["part_numbers"] for r in service.requests if r.path == PRESIGN]
    assert batches == [list(range(1, 101)), list(range(101, 201)), list(range(201, 251))]


# a part's scripted answer (applied to its first attempts) -> pauses before success
TRANSIENT = [
    ({"status": 503}, 4, [0.25, 1.0, 1.0, 4.0]),
    ({"status": 408}, 1, [0.25]),
    ({"status": 429}, 2, [0.25, 1.0]),
    ({"status": 500}, 1, [0.25]),
    ({"drop": True}, 1, [0.25]),                                          # transport error
    ({"headers": {"ETag": '"0123456789abcdef0123456789abcdef"'}}, 3, [0.25, 1.0, 1.0]),
]


@pytest.mark.parametrize(("answer", "times", "pauses"), TRANSIENT)
def test_transient_failures_are_retried(service, monkeypatch, small_parts, answer, times, pauses):
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 1)
    data = payload(64 << 10)
    service.script("PUT", PART, times=times, **answer)
    key = upload(service, data)
    assert service.data.objects[key] == data
    assert small_parts == pauses and len(puts(service)) == times + 1
    assert len({r.body for r in puts(service)}) == 1  # the same bytes every time


@pytest.mark.parametrize(("answer", "attempts"), [
    ({"status": 503}, 5),
    ({"headers": {"ETag": '"0123456789abcdef0123456789abcdef"'}}, 5),
    ({"status": 403}, 1),
    ({"status": 404}, 1),
])
def test_part_that_fails_for_good_aborts(service, monkeypatch, small_parts, stowage_log, answer,
                                         attempts):
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 1)
    service.script("PUT", PART, times=None, **answer)
    assert upload(service, payload(64 << 10)) is None
    assert len(puts(service)) == attempts
    assert small_parts == [0.25, 1.0, 1.0, 4.0][:attempts - 1]
    assert [r.path for r in service.requests if r.method == "POST"][-1] == ABORT
    assert COMPLETE not in [r.path for r in service.requests]
    ((level, msg, args),) = stowage_log()
    assert (level, msg) == ("DEBUG", FAIL)
    assert "?" not in args[0] and "signature" not in args[0]  # presigned queries stay out
    if "headers" in answer:
        assert args[0] == ("part 1 ETag 0123456789abcdef0123456789abcdef != md5 "
                           + hashlib.md5(payload(64 << 10)).hexdigest())


def test_failing_part_lets_the_others_finish_then_aborts_once(service, small_parts):
    data = payload(6 * (64 << 10))
    service.script("PUT", PART, status=403, delay=0.05, times=1)
    service.script("PUT", PART, delay=0.2, times=None)
    assert upload(service, data) is None
    assert service.active[PART] == 0 and len(puts(service)) == 3  # the two running ones ended
    aborts = [r for r in service.requests if r.path == ABORT]
    assert len(aborts) == 1 and aborts[0] is service.requests[-1]
    assert service.data.uploads == {}


@pytest.mark.parametrize("retries", [0, -3, 1])
def test_at_least_one_attempt_per_part(service, monkeypatch, small_parts, retries):
    monkeypatch.setattr(st, "_DATA_UPLOAD_MAX_RETRIES", retries)
    data = payload(2 * (64 << 10))
    assert service.data.objects[upload(service, data)] == data
    service.script("PUT", PART, status=503, times=1)
    assert upload(service, data) is None and small_parts == []


@pytest.mark.parametrize("etag", ['"W/\\"abc\\""', "x" * 33, "g" * 32, "etag-with-dash-2"])
def test_unverifiable_etag_accepted_with_one_warning_per_upload(service, small_parts,
                                                                stowage_log, etag):
    data = payload(3 * (64 << 10))
    for round_ in range(2):
        service.script("PUT", PART, headers={"ETag": etag}, times=None)
        confirm_completion(service, data, f"dk-{round_}")  # the store would refuse them
        key = upload(service, data)
        assert key == f"dk-{round_}"
        complete = [r for r in service.requests if r.path == COMPLETE][-1]
        assert {p["ETag"] for p in complete.json()["parts"]} == {etag.strip('"')}
    warnings = stowage_log("WARNING")
    assert len(warnings) == 2 and warnings[0][1].startswith("part %d ETag %r is not a verifiable")
    assert warnings[0][2][1] == etag.strip('"')


def test_upper_case_etag_is_verified_and_kept(service, small_parts):
    data = payload(64 << 10)
    upper = hashlib.md5(data).hexdigest().upper()
    service.script("PUT", PART, headers={"ETag": f'"{upper}"'}, times=None)
    confirm_completion(service, data, "dk-upper")
    assert upload(service, data) == "dk-upper"
    complete = [r for r in service.requests if r.path == COMPLETE][-1]
    assert complete.json()["parts"] == [{"PartNumber": 1, "ETag": upper}]


# a part's answer that verifies nothing
@pytest.mark.parametrize("answer", [
    {"headers": {"ETag": '""'}},           # an ETag of quotes alone
    {"body": "", "handled": True},         # no ETag header at all (the part is stored)
])
def test_empty_etag_accepted_silently(service, small_parts, stowage_log, answer):
    service.script("PUT", PART, times=None, **answer)
    data = payload(64 << 10)
    confirm_completion(service, data, "dk-empty-etag")
    assert upload(service, data) == "dk-empty-etag" and stowage_log() == []
    complete = [r for r in service.requests if r.path == COMPLETE][-1]
    assert complete.json()["parts"] == [{"PartNumber": 1, "ETag": ""}]


# start answer -> log line or None; no abort follows any of them
STARTS = [
    ({"status": 404}, None),
    ({"status": 403}, ("multipart init returned %d; using single-PUT", (403,))),
    ({"drop": True}, ("multipart init failed (%s); using single-PUT path", None)),
    ({"json": {"data_key": "dk"}}, None),
    ({"json": {"data_key": "", "upload_id": "u"}}, None),
]


@pytest.mark.parametrize(("answer", "line"), STARTS)
def test_failed_start(service, small_parts, stowage_log, answer, line):
    service.script("POST", START, **answer)
    assert upload(service, payload(100)) is None
    assert [r.path for r in service.requests] == [START]
    log = stowage_log()
    if line is None:
        assert log == []
    else:
        ((_, msg, args),) = log
        assert msg == line[0] and (line[1] is None or args == line[1])


def test_start_reply_not_json_reaches_the_caller(service, small_parts):
    service.script("POST", START, body="<html>")
    with pytest.raises(ValueError):
        upload(service, payload(100))


@pytest.mark.parametrize(("script", "what"), [
    (("POST", PRESIGN, {"status": 500}), "500"),
    (("POST", PRESIGN, {"json": {"urls": {"2": "http://x.invalid/"}}}), "'1'"),
    (("POST", PRESIGN, {"json": None}), "'1'"),
    (("POST", COMPLETE, {"status": 409}), "409"),
])
def test_presign_and_completion_failures_abort(service, small_parts, stowage_log, script, what):
    method, path, options = script
    service.script(method, path, **options)
    assert upload(service, payload(64 << 10)) is None
    assert service.requests[-1].path == ABORT and service.data.aborted
    ((_, msg, args),) = stowage_log()
    assert msg == FAIL and what in str(args[0])


def test_plan_of_too_many_parts_starts_nothing(service, stowage_log):
    off = offloader(service)
    assert off._upload_multipart_to_r2(b"x", 53687091200001, 60.0, None) is None
    assert service.requests == []
    assert stowage_log() == []


# what is wrong before the start -> the error; nothing is started
BEFORE_START = [
    ({"size": 101}, "size 101 does not fit the payload"),          # the payload has 100 bytes
    ({"size": -1}, "size -1 does not fit the payload"),
    ({"max_parts": 1000}, "_DATA_MULTIPART_MAX_PARTS must be above 1000"),  # no plan: target 0
    ({"max_parts": 10}, "_DATA_MULTIPART_MAX_PARTS must be above 1000"),
]


@pytest.mark.parametrize(("wrong", "message"), BEFORE_START)
def test_what_is_wrong_before_the_start_starts_nothing(service, monkeypatch, small_parts, wrong,
                                                        message):
    monkeypatch.setattr(st, "_DATA_MULTIPART_MAX_PARTS", wrong.get("max_parts", 10000))
    data = payload(100)
    with pytest.raises(ValueError, match=message):
        offloader(service)._upload_multipart_to_r2(data, wrong.get("size", 100), 60.0, None)
    assert service.requests == []
    if "max_parts" in wrong:
        with pytest.raises(ValueError, match=message):
            st._multipart_plan(100)


def failing(error):
    def fail(*args, **kwargs):
        raise error
    return fail


# a failure of the set-up, after the start -> what the debug line names
SETUP_FAILURES = [
    (lambda mp: mp.setattr(st, "_DATA_UPLOAD_CONCURRENCY", "4"),  # str + int in the limits
     "can only concatenate str"),
    (lambda mp: mp.setattr("httpx.Client", failing(OSError("no client"))), "no client"),
]


@pytest.mark.parametrize(("setup", "named"), SETUP_FAILURES)
def test_setup_failure_after_the_start_aborts(service, monkeypatch, small_parts, stowage_log,
                                              setup, named):
    setup(monkeypatch)
    assert upload(service, payload(100)) is None
    assert [r.path for r in service.requests] == [START, ABORT] and service.data.uploads == {}
    ((_, msg, args),) = stowage_log()
    assert msg == FAIL and named in args[0]


def test_interrupt_in_the_setup_aborts_quickly_and_goes_on(service, monkeypatch, small_parts,
                                                          sent, stowage_log):
    interrupt = KeyboardInterrupt()
    monkeypatch.setattr("httpx.Limits", failing(interrupt))
    with pytest.raises(KeyboardInterrupt) as caught:
        upload(service, payload(100))
    assert caught.value is interrupt
    assert [r.path for r in service.requests] == [START, ABORT] and service.data.uploads == {}
    abort = [kw for name, args, kw in sent if args[0].endswith(ABORT)]
    assert [kw["timeout"] for kw in abort] == [3.0] and stowage_log() == []


def test_interrupt_while_parts_run_gives_them_up(service, monkeypatch, small_parts):
    """The interrupt reaches the caller while a part is still in flight: no
    worker is waited for, and the upload is aborted on the way out."""
    service.script("PUT", PART, delay=30.0, times=None)  # woken when the service stops
    interrupt = KeyboardInterrupt()
    real_wait = __import__("concurrent.futures").futures.wait

    def wait(futures, **kwargs):
        while service.active[PART] < 3:
            real_wait(futures, timeout=0.01)
        raise interrupt

    monkeypatch.setattr("concurrent.futures.wait", wait)
    with pytest.raises(KeyboardInterrupt) as caught:
        upload(service, payload(3 * (64 << 10)))
    assert caught.value is interrupt and caught.value.__context__ is None
    assert service.active[PART] == 3  # all still in flight
    assert [r.path for r in service.requests if r.method == "POST"] == [START, PRESIGN, ABORT]
    workers = [t for t in threading.enumerate() if t.name.startswith("ostrel-upload-part-")]
    assert len(workers) >= 3 and all(t.daemon for t in workers)


def test_abort_is_best_effort(stowage_log, dead_url):
    off = st.DataOffloader(dead_url, "k")
    assert off._abort_multipart("dk", "up", {"Authorization": "Bearer k"}) is None
    assert stowage_log() == []


def test_upload_falls_back_to_single_put(service, monkeypatch, small_parts, stowage_log):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 1000)
    service.script("PUT", PART, status=403, times=1)
    off = offloader(service)
    key = off._upload(payload(5000))
    assert key and service.requests[-1].path == "/v1/data/upload-complete"
    assert off._pending_keys == [key]
    assert [r[1] for r in stowage_log("DEBUG")] == [FAIL]


def test_large_argument_goes_multipart(service, monkeypatch, small_parts):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 100 << 10)
    off = offloader(service, size_threshold=1)
    data = payload(300 << 10)
    wrapper, args, _, (key,) = off.offload_large_args(len, (data,), {})
    assert [r.path for r in service.requests if r.method == "POST"] == [START, PRESIGN, COMPLETE]
    assert wrapper(*args) == len(data)


def test_concurrent_uploads_share_nothing(service, small_parts):
    results = {}

    def run(i):
        results[i] = upload(service, payload(3 * (64 << 10) + i))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(service.data.objects[results[i]] == payload(3 * (64 << 10) + i) for i in range(4))
