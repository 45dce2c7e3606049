"""Interpreter exit while daemon threads are inside an upload or a flush,
and an upload to a store that stopped answering at exit and on Ctrl-C.

httpx's one-shot functions build a TLS context for each request that is not
handed one, loading the CA file with the GIL released; a thread caught there
when OpenSSL's own exit handler runs crashes in OpenSSL, in pure Python
alike. This module hands its requests one context per process: one program
below makes it before its threads start, and the others skip the load, so
that what they try is this module's own code.
"""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

STANDINS = Path(__file__).resolve().parents[2] / "standins"

PROGRAM = textwrap.dedent("""
    import ssl, sys, threading, time
    sys.path.insert(0, {standins!r})
    from service import Service
    import ostrel.stowage as st

    service = Service(keys={{"k": ["o"]}}).start()
    off = st.DataOffloader(service.url, "k", size_threshold=0)
    off._pending_keys.extend(["a", "b"])
    {setup}

    def busy(step):
        while True:
            step()

    array = __import__("numpy").arange(500_000.0)  # pickled by reference, hashed without the GIL
    steps = [lambda: off._upload(b"x" * 3_000_000),
             lambda: off._upload(array),
             lambda: off.offload_large_args(len, (b"y" * 1000,), {{}}),
             lambda: off.flush_keys(["a", "b"])]
    for step in steps * 3:
        threading.Thread(target=busy, args=(step,), daemon=True).start()
    time.sleep({pause})
""")

SETUPS = {
    # threads waiting inside requests, the CA load patched out
    "inside requests": textwrap.dedent("""
        ssl.SSLContext.load_verify_locations = lambda self, *args, **kwargs: None
        for path in ("/store/{data_key}", "/v1/data/upload-init", "/v1/data/{data_key}"):
            service.script("*", path, delay=5.0, times=None)
    """),
    # requests one after the other, with the one TLS context made first
    "one request after another": 'off.flush_keys(["warm"])',
}


def exits_cleanly(program, runs):
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]


@pytest.mark.parametrize("pause", [0.05, 0.2, 0.5])
@pytest.mark.parametrize("setup", SETUPS)
def test_exit_with_daemon_threads_sending_requests(setup, pause):
    exits_cleanly(PROGRAM.format(standins=str(STANDINS), setup=SETUPS[setup], pause=pause), runs=4)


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


# A store that stopped answering: every part PUT waits far longer than the
# run is given, and would be retried after its time-out.
SILENT_STORE = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path.insert(0, {standins!r})
    from service import Service
    import ostrel.stowage as st

    service = Service(keys={{"k": ["o"]}}).start()
    service.script("PUT", "/store/{{data_key}}", delay=3600, times=None)
    st._DATA_MULTIPART_THRESHOLD = st._DATA_MULTIPART_PART_SIZE = 1 << 20
    off = st.DataOffloader(service.url, "k")
    payload = bytes(6 << 20)

    def parts_in_flight():
        while service.active["/store/{{data_key}}"] < 4:
            time.sleep(0.01)
""")

LEFT_RUNNING = SILENT_STORE + textwrap.dedent("""
    threading.Thread(target=off._upload, args=(payload,), daemon=True).start()
    parts_in_flight()
""")

INTERRUPTED = SILENT_STORE + textwrap.dedent("""
    interrupt = KeyboardInterrupt("the user's")

    def on_sigint(signum, frame):
        raise interrupt

    signal.signal(signal.SIGINT, on_sigint)

    def press_ctrl_c():
        parts_in_flight()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    try:
        off._upload(payload)
    except KeyboardInterrupt as caught:
        assert caught is interrupt, caught
    else:
        raise AssertionError("no interrupt")
    assert len(service.data.aborted) == 1 and service.data.uploads == {{}}, service.data.aborted
    print("interrupted and aborted", flush=True)
""")


@pytest.mark.parametrize("program", [LEFT_RUNNING, INTERRUPTED],
                         ids=["left running at exit", "interrupted"])
def test_upload_to_a_silent_store_does_not_hold_the_program(program):
    """Neither exit nor an interrupt waits for the parts in flight, whose
    requests would time out after 300 s and then be retried."""
    done = subprocess.run([sys.executable, "-c", program.format(standins=str(STANDINS))],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == ("interrupted and aborted\n" if program is INTERRUPTED else "")
