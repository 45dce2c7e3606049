"""Stand-ins shared by the serve tests: a standard output that a test can
watch, and a session run on a thread of its own."""

import sys
import threading

import ostrel.serve as serve


class Recorder:
    """A standard output that keeps what is written and counts flushes."""

    def __init__(self):
        self.writes = []
        self.flushes = 0
        self.changed = threading.Condition()

    def write(self, text):
        with self.changed:
            self.writes.append(text)
            self.changed.notify_all()
        return len(text)

    def flush(self):
        self.flushes += 1

    @property
    def lines(self):
        return "".join(self.writes).splitlines()

    def wait_for(self, seen, timeout=10):
        with self.changed:
            assert self.changed.wait_for(lambda: seen(self.lines), timeout), self.lines


class SysWith:
    """The `sys` module as `serve` sees it, with another standard output
    (pytest's capture resets `sys.stdout` itself between set-up and test)."""

    def __init__(self, stdout):
        self.stdout = stdout

    def __getattr__(self, name):
        return getattr(sys, name)


def record_output(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(serve, "sys", SysWith(recorder))
    return recorder


class Session:
    """serve_loop on a thread of its own, against a file the test appends to.
    The test goes on once the session is ready to read."""

    def __init__(self, handler, path, out, **options):
        self.path = path
        self.out = out
        self.result = self.error = None
        options.setdefault("poll_interval", 0.01)
        self.thread = threading.Thread(target=self._run, args=(handler, options), daemon=True)
        ready = out.lines.count(serve.SESSION_READY) + 1
        self.thread.start()
        out.wait_for(lambda lines: lines.count(serve.SESSION_READY) == ready
                     or not self.thread.is_alive())

    def _run(self, handler, options):
        try:
            self.result = serve.serve_loop(handler, input_path=str(self.path), **options)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            self.error = error

    def append(self, text):
        with open(self.path, "a", encoding="utf-8") as file:
            file.write(text)

    def join(self, timeout=10):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the session did not end"
        return self
