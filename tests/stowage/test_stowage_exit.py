"""Interpreter exit while daemon threads are inside an upload or a flush.

httpx's one-shot functions build an SSL context per request, loading the
CA file with the GIL released; a thread caught there when OpenSSL's own exit
handler runs crashes in OpenSSL, in pure Python alike. The programs below
skip that load, so that what they try is this module's own code.
"""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

STANDINS = Path(__file__).resolve().parents[2] / "standins"

PROGRAM = textwrap.dedent("""
    import ssl, sys, threading, time
    ssl.SSLContext.load_verify_locations = lambda self, *args, **kwargs: None
    sys.path.insert(0, {standins!r})
    from service import Service
    import ostrel.stowage as st

    service = Service(keys={{"k": ["o"]}}).start()
    for path in ("/store/{{data_key}}", "/v1/data/upload-init", "/v1/data/{{data_key}}"):
        service.script("*", path, delay=5.0, times=None)
    off = st.DataOffloader(service.url, "k", size_threshold=0)
    off._pending_keys.extend(["a", "b"])

    def busy(step):
        while True:
            step()

    steps = [lambda: off._upload(b"x" * 3_000_000),
             lambda: off.offload_large_args(len, (b"y" * 1000,), {{}}),
             lambda: off.flush_keys(["a", "b"])]
    for step in steps * 3:
        threading.Thread(target=busy, args=(step,), daemon=True).start()
    time.sleep({pause})
""")


def exits_cleanly(program, runs):
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]


@pytest.mark.parametrize("pause", [0.05, 0.2, 0.5])
def test_exit_with_daemon_threads_inside_requests(pause):
    exits_cleanly(PROGRAM.format(standins=str(STANDINS), pause=pause), runs=4)


MULTIPART = textwrap.dedent("""
    import ssl, sys, threading, time
    ssl.SSLContext.load_verify_locations = lambda self, *args, **kwargs: None
    sys.path.insert(0, {standins!r})
    from service import Service
    import ostrel.stowage as st

    service = Service(keys={{"k": ["o"]}}).start()
    service.script("PUT", "/store/{{data_key}}", delay=0.3, times=None)
    st._DATA_MULTIPART_PART_SIZE = 1 << 20
    off = st.DataOffloader(service.url, "k")
    payload = bytes(6 << 20)

    def busy():
        while True:
            off._upload_multipart_to_r2(payload, len(payload), 60.0, None)

    for _ in range(3):
        threading.Thread(target=busy, daemon=True).start()
    time.sleep({pause})
""")


@pytest.mark.parametrize("pause", [0.05, 0.4])
def test_exit_while_daemon_threads_run_multipart_uploads(pause):
    exits_cleanly(MULTIPART.format(standins=str(STANDINS), pause=pause), runs=3)
