"""The main job end to end: the demo's survey program, run as a subprocess
under `redadara(policy="always")`, sends its heavy call with a 300 MiB array,
a directory and a dict it updates through the client stand-in, whose worker
resolves the data keys and carriers as a remote worker would, against a
service stand-in that this test inspects afterwards."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

from redadara_support import clean_env

PROGRAM = Path(__file__).resolve().parents[1] / "examples" / "programs" / "survey.py"
MIB = 300
PART = 16 << 20  # a lowered part size
PARTS = 19  # of the array pickled: a little over 300 MiB


def run_survey(service, mib=MIB, **env):
    service.record_bodies = False  # the array would be kept twice
    return subprocess.run(
        [sys.executable, PROGRAM.name, str(mib)], cwd=PROGRAM.parent, capture_output=True,
        text=True, timeout=300,
        env=clean_env(OSTREL_API_URL=service.url, OSTREL_API_KEY="test-key",
                      LUMBRA_DATA_MULTIPART_PART_SIZE_BYTES=str(PART), **env))


def paths(service, method, prefix):
    return [r.path for r in service.requests if r.method == method and r.path.startswith(prefix)]


@pytest.fixture(scope="module")
def offloaded(tmp_path_factory):
    from service import Service

    with Service() as service:
        done = run_survey(service)
        yield done, service


def test_the_call_runs_remotely_and_its_dict_comes_back(offloaded):
    done, _ = offloaded
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "pass 1 ran in the service's worker" in out
    assert "pass 2 ran in the service's worker" in out
    assert "the tally came back in place: {'passes': 2, 'stations': ('alder', 'birch', 'cedar')}" \
        in out
    assert "the same call run here gives the same result: True" in out
    assert out.count("↑ Redadara → Cloud: survey()") == 2


def test_the_array_goes_through_the_store_once_and_is_deleted(offloaded):
    done, service = offloaded
    started = paths(service, "POST", "/v1/data/upload-init-multipart")
    parts = paths(service, "PUT", "/store/")
    assert len(started) == 1 and len(parts) == PARTS
    (key,) = {p.rpartition("/")[2] for p in parts}
    # The worker downloaded it for each pass; the second pass found it in the
    # offloader's cache, and the client deleted it when it was done.
    assert paths(service, "GET", "/v1/data/") == [f"/v1/data/{key}"] * 2
    assert service.data.deleted == [key]
    assert not service.data.objects and not service.data.uploads and not service.data.staged
    log = done.stdout
    assert log.count("log: ostrel.stowage: Offloaded 1 arg(s) to backend data store") == 2
    assert len(re.findall(rf"log: ostrel\.stowage: Upload cache hit hash=[0-9a-f]{{12}} → "
                          rf"key={key}$", log, re.M)) == 1
    assert "log: ostrel.stowage: Flushing 1 remaining data key(s)…" in log


def test_the_upload_shows_its_progress(offloaded):
    done, _ = offloaded
    assert re.search(r"^Uploading arg #0: 300\.0/300\.0 MiB \(100%\) in [\d.]+ s$", done.stderr,
                     re.M), done.stderr


def test_a_failing_store_leaves_the_call_local(tmp_path):
    from service import Service

    with Service() as service:
        # Every part, the single PUT and the legacy upload fail.
        service.script("PUT", "/store/{data_key}", status=503, body="SlowDown", times=None)
        service.script("POST", "/v1/data/upload", status=503, json={"detail": "store down"},
                       times=None)
        done = run_survey(service, LUMBRA_DATA_UPLOAD_MAX_RETRIES="2")
        assert not service.data.objects and not service.data.uploads
        aborted = len(service.data.aborted)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "pass 1 ran in this process" in out and "pass 2 ran in this process" in out
    assert "the tally came back in place: {'passes': 2, 'stations': ('alder', 'birch', 'cedar')}" \
        in out
    assert "the same call run here gives the same result: True" in out
    # The first pass: the multipart upload is aborted, the single PUT falls
    # back, the legacy upload fails, and the call, too large to be sent
    # whole, runs here. The second pass runs here at once: nothing is
    # pickled or uploaded again to be refused again.
    assert aborted == 1
    assert len(re.findall(r"log: ostrel\.stowage: multipart data upload failed \(Server error "
                          r"'503 Service Unavailable' for url 'http://[\d.:]+/store/[\w-]+'\n.*"
                          r"\); aborting \+ falling back", out)) == 1
    assert out.count("); falling back to legacy") == 1
    assert out.count("log: ostrel.stowage: Data upload failed: 503 {\"detail\": \"store down\"}") \
        == 1
    refused = re.findall(r"log: ostrel\.redadara: redadara: a call of survey\(\) is too large to "
                         r"send \(the call of survey would carry 314572800 bytes, more than the "
                         r"268435456 that a request to the service takes\) — it runs locally "
                         r"from now on", out)
    assert len(refused) == 1 and out.count("↑ Redadara → Cloud: survey()") == 1


# how the store comes to lack the readings at the first download
LOSSES = {
    # it claimed the upload
    "lost": ("GET", "/v1/data/{data_key}", {"status": 404}),
    # it refused the completion notice, or never answered it: best effort,
    # so the key went with the call
    "notice refused": ("POST", "/v1/data/upload-complete", {"status": 500}),
    "notice unanswered": ("POST", "/v1/data/upload-complete", {"drop": True}),
}


@pytest.mark.parametrize("loss", LOSSES)
def test_readings_the_store_lacks_leave_one_pass_local_and_go_up_again(loss):
    from service import Service

    method, path, failure = LOSSES[loss]
    with Service() as service:
        service.script(method, path, times=1, **failure)
        done = run_survey(service, mib=64)  # one presigned PUT
        uploads = paths(service, "POST", "/v1/data/upload-init")
        first, second = (r.path.rpartition("/")[2] for r in service.requests
                         if r.method == "GET" and r.path.startswith("/v1/data/"))
        deleted = service.data.deleted
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "pass 1 ran in this process" in out and "pass 2 ran in the service's worker" in out
    assert "the same call run here gives the same result: True" in out
    assert re.search(r"cloud offload of survey\(\) failed \(.*data key '[\w-]+': download "
                     r"failed with status 404 Not Found\) — running locally", out), out
    # The lost key was forgotten: the second pass uploaded the readings anew.
    assert len(uploads) == 2 and first != second and deleted[0] == first
