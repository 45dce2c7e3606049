"""A presigned URL's query is a credential: no log record of the module's
requests to presigned URLs holds it, at any level and on any logger (httpx
logs each request's URL, httpcore each answer's headers, a redirect's
Location among them), while the program's own requests, sent on another
thread at the same time, log as before."""

import logging
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import cloudpickle
import httpx
import pytest

import ostrel.stowage as st
from stowage_support import offloader

STORE = "/store/{data_key}"
PROGRAM_QUERY = "token=the-programs-own"


class Kept(logging.Handler):
    """Keeps every record it sees with its message, formatted as it came."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record, record.getMessage(), repr(vars(record))))


@pytest.fixture
def every_record():
    """Every record of every logger at DEBUG: a handler on the root logger at
    DEBUG, and every logger there is at DEBUG, enabled and propagating."""
    root = logging.getLogger()
    loggers = [root] + [logger for logger in root.manager.loggerDict.values()
                        if isinstance(logger, logging.Logger)]
    saved = [(logger, logger.level, logger.propagate, logger.disabled) for logger in loggers]
    disabled = root.manager.disable
    logging.disable(logging.NOTSET)
    for logger in loggers:
        logger.setLevel(logging.DEBUG)
        logger.propagate, logger.disabled = True, False
    kept = Kept()
    root.addHandler(kept)
    yield kept.records
    root.removeHandler(kept)
    logging.disable(disabled)
    for logger, level, propagate, was_disabled in saved:
        logger.setLevel(level)
        logger.propagate, logger.disabled = propagate, was_disabled


class ProgramRequest:
    """A request of the program's own, with a query of its own, sent on a
    thread of its own while one of the module's requests waits for its
    answer (the stand-in calls it then)."""

    def __init__(self, service):
        self.url = f"{service.url}/v1/own?{PROGRAM_QUERY}"
        self.sent = 0

    def __call__(self):
        thread = threading.Thread(target=httpx.get, args=(self.url,))
        thread.start()
        thread.join()
        self.sent += 1


def single_upload(service, program, monkeypatch):
    service.script("PUT", STORE, hook=program)
    off = offloader(service, size_threshold=1000)
    assert off.offload_large_args(len, (os.urandom(50000),), {})[3]


def multipart_upload(service, program, monkeypatch):
    monkeypatch.setattr(st, "_DATA_MULTIPART_THRESHOLD", 100 << 10)
    monkeypatch.setattr(st, "_DATA_MULTIPART_PART_SIZE", 64 << 10)
    monkeypatch.setattr(st, "_DATA_UPLOAD_CONCURRENCY", 3)
    service.script("PUT", STORE, hook=program)  # one part; the others run meanwhile
    off = offloader(service, size_threshold=1000)
    assert off.offload_large_args(len, (os.urandom(400 << 10),), {})[3]
    assert sum(r.path.startswith("/store/") for r in service.requests) == 7


def redirected_download(service, program, monkeypatch):
    value = os.urandom(5000)
    key = "dk-redirected"
    service.script("GET", f"/v1/data/{key}", status=307,
                   headers={"Location": service.data.presign(key)})
    service.script("GET", f"/store/{key}", body=cloudpickle.dumps(value), hook=program)
    wrapper = st._make_resolving_wrapper(lambda v: v, {0: key}, {}, service.url, {})
    assert wrapper(None) == value


def signatures(service):
    """The signatures of the presigned URLs the module's requests went to."""
    found = [dict(r.query)["signature"] for r in service.requests if r.path.startswith("/store/")]
    assert found
    return found


def leaks(service, records):
    """The texts of the records that hold a presigned URL's query."""
    secrets = signatures(service) + ["signature="]
    return [text for _, message, state in records for text in (message, state)
            if any(secret in text for secret in secrets)]


@pytest.mark.parametrize("send", [single_upload, multipart_upload, redirected_download])
def test_no_record_holds_a_presigned_query(service, every_record, monkeypatch, send):
    program = ProgramRequest(service)
    send(service, program, monkeypatch)
    assert program.sent == 1
    httpx.get(program.url)  # and on this thread, once the module's requests are done
    assert leaks(service, every_record) == []
    # The module's requests are logged all the same, without their queries,
    # a redirect's Location among them.
    ours = [message for _, message, _ in every_record if "/store/" in message]
    assert any(message.startswith("HTTP Request: ") for message in ours)
    if send is redirected_download:
        assert any("receive_response_headers.complete" in message and "b'Location'" in message
                   for message in ours)
    # The program's own requests log as they would without the module.
    own = [record for record, _, _ in every_record
           if record.name == "httpx" and PROGRAM_QUERY in record.getMessage()]
    assert len(own) == 2
    for record in own:
        assert record.msg == 'HTTP Request: %s %s "%s %d %s"'
        assert isinstance(record.args[1], httpx.URL)
        assert record.args[1].query.decode() == PROGRAM_QUERY


def test_a_program_that_takes_the_filter_off_httpx_logger_still_logs_no_query(
        service, every_record, monkeypatch):
    program = ProgramRequest(service)
    single_upload(service, program, monkeypatch)
    monkeypatch.setattr(logging.getLogger("httpx"), "filters", [])
    single_upload(service, program, monkeypatch)
    assert program.sent == 2 and len(signatures(service)) == 2
    assert leaks(service, every_record) == []


# A worker with no ostrel that logs everything to its standard error.
LOGGING_WORKER = textwrap.dedent("""
    import logging, pickle, sys
    sys.modules["ostrel"] = None
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    func, args = pickle.loads(sys.stdin.buffer.read())
    sys.stdout.buffer.write(pickle.dumps(func(*args)))
""")


def test_a_remote_worker_without_ostrel_logs_no_presigned_query(service):
    key = "dk-redirected"
    url = service.data.presign(key)
    service.script("GET", f"/v1/data/{key}", status=307, headers={"Location": url})
    service.script("GET", f"/store/{key}", body=cloudpickle.dumps([1, 2]))
    wrapper = st._make_resolving_wrapper(len, {0: key}, {}, service.url, {})
    done = subprocess.run([sys.executable, "-c", LOGGING_WORKER],
                          input=cloudpickle.dumps((wrapper, (None,))), capture_output=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert pickle.loads(done.stdout) == 2
    log = done.stderr.decode()
    assert f"/store/{key}" in log and "HTTP Request: GET" in log
    assert "signature" not in log and dict(httpx.URL(url).params)["expires"] not in log


def filters_per_logger():
    """The number of filters on each logger of httpx and httpcore."""
    return {name: len(logger.filters) for name, logger in logging.Logger.manager.loggerDict.items()
            if name.partition(".")[0] in ("httpx", "httpcore") and isinstance(logger, logging.Logger)}


# A program of its own that makes a wrapper and pickles it: what it ships
# is another copy of what a wrapper pickled here ships.
OTHER_CALLER = textwrap.dedent("""
    import sys, cloudpickle
    import ostrel.stowage as st
    wrapper = st._make_resolving_wrapper(len, {0: sys.argv[1]}, {}, sys.argv[2], {})
    sys.stdout.buffer.write(cloudpickle.dumps(wrapper))
""")

# A worker with no ostrel that runs each wrapper it is sent three times,
# then answers with what its counter finds.
COUNTING_WORKER = textwrap.dedent("""
    import pickle, sys
    sys.modules["ostrel"] = None
    count, shipped = pickle.loads(sys.stdin.buffer.read())
    for wrapper in map(pickle.loads, shipped):
        for _ in range(3):
            assert wrapper(None) == 2
    sys.stdout.buffer.write(pickle.dumps(count()))
""")


def test_one_filter_a_process_however_many_requests_and_wrappers(service):
    key = "dk-counted"
    service.data.objects[key] = cloudpickle.dumps([1, 2])
    wrapper = st._make_resolving_wrapper(len, {0: key}, {}, service.url, {})
    # Here: the module's uploads and the wrappers share one filter.
    assert wrapper(None) == 2
    st._presigned_requests()
    covered = filters_per_logger()
    assert covered["httpx"] >= 1 and any(name.startswith("httpcore.") for name in covered)
    for _ in range(3):
        assert wrapper(None) == 2
        st._presigned_requests()
        assert st._make_resolving_wrapper(len, {0: key}, {}, service.url, {})(None) == 2
    assert filters_per_logger() == covered
    # In a worker: one for the wrappers of every caller, each call unpickled afresh.
    other = subprocess.run([sys.executable, "-c", OTHER_CALLER, key, service.url],
                           capture_output=True, check=True, timeout=60).stdout
    shipped = [cloudpickle.dumps(wrapper), cloudpickle.dumps(wrapper), other, other]
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        sent = cloudpickle.dumps((filters_per_logger, shipped))
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    done = subprocess.run([sys.executable, "-c", COUNTING_WORKER], input=sent,
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    counts = pickle.loads(done.stdout)
    assert counts["httpx"] == 1 and set(counts.values()) == {1}
