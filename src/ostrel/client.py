"""Stand-in for the client of the remote compute service.

`Lumbra` runs each call in a separate local worker process, started when
the client is entered and ended when it is left. A call travels to the
worker and its result travels back through cloudpickle, so results always
come back as copies, as they would from a remote service. The worker runs in
a directory of its own with none of the caller's folders on its path: it
cannot import the caller's own modules from their files, which therefore
have to travel by value.

Keyword arguments of `run` named like the service's run options ("gpu",
"timeout", "pip_packages", ...) are taken as run options, never passed to
the function; each run's options are recorded in `run_options`.
"""

import ast
import importlib.metadata
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import cloudpickle

__all__ = ["Lumbra", "RemoteError", "SerializationError", "RUN_OPTIONS"]

RUN_OPTIONS = frozenset({"gpu", "gpu_count", "cpu", "memory", "provider", "timeout",
                         "python_version", "workspace", "spot", "pip_packages"})

# Top-level modules that never need installing on the remote side.
_PROVIDED = frozenset({"ostrel", "cloudpickle"})

_HEADER = struct.Struct(">Q")

# The worker's loop: read a call, run it, answer with ("ok", result),
# ("raised", exception), ("unpicklable", text) or ("failed", text). End of
# file on its input, or a client gone when it answers, ends it: it never
# outlives its client by more than the call it is running.
_WORKER = r'''
import os, struct, sys, traceback
import cloudpickle

HEADER = struct.Struct(">Q")
inbox, outbox = int(sys.argv[1]), int(sys.argv[2])


def read_exact(n):
    chunks = []
    while n:
        chunk = os.read(inbox, min(n, 1 << 20))
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def send(reply):
    data = HEADER.pack(len(reply)) + reply
    view = memoryview(data)
    while view:
        view = view[os.write(outbox, view):]


def answer(status, value):
    try:
        return cloudpickle.dumps((status, value))
    except Exception as exc:
        if status == "ok":
            text = f"the result of type {type(value).__name__} cannot be serialised: {exc}"
            return cloudpickle.dumps(("unpicklable", text))
        text = "".join(traceback.format_exception(value))
        return cloudpickle.dumps(("failed", text))


while True:
    try:
        (size,) = HEADER.unpack(read_exact(HEADER.size))
        payload = read_exact(size)
    except EOFError:
        break
    try:
        fn, args, kwargs = cloudpickle.loads(payload)
        reply = answer("ok", fn(*args, **kwargs))
    except Exception as exc:
        exc.add_note("remote traceback:\n" + "".join(traceback.format_exception(exc)).rstrip())
        reply = answer("raised", exc)
    try:
        send(reply)
    except BrokenPipeError:  # the client is gone
        break
'''


class SerializationError(Exception):
    """A call, or its result, that cloudpickle cannot serialise."""


class RemoteError(RuntimeError):
    """A remote failure that cannot be raised in the caller as it was."""


class _Worker:
    """One worker process and the two pipes that carry calls and replies.
    It runs one call at a time."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="ostrel_worker_")
        self._busy = threading.Lock()
        self._closed = False
        child_in, self._outbox = os.pipe()
        self._inbox, child_out = os.pipe()
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
        env["PYTHONUNBUFFERED"] = "1"
        try:
            # -P: the working directory stays off the path as well.
            self.process = subprocess.Popen(
                [sys.executable, "-P", "-c", _WORKER, str(child_in), str(child_out)],
                pass_fds=(child_in, child_out), cwd=self.directory, env=env,
                stdin=subprocess.DEVNULL)
        except BaseException:
            os.close(self._inbox)
            os.close(self._outbox)
            shutil.rmtree(self.directory, ignore_errors=True)
            raise
        finally:
            os.close(child_in)
            os.close(child_out)

    def round_trip(self, payload, timeout=None):
        """Sends one call and returns the worker's answer."""
        with self._busy:
            if self._closed:
                raise RemoteError("the worker process has ended")
            data = _HEADER.pack(len(payload)) + payload
            view = memoryview(data)
            while view:
                view = view[os.write(self._outbox, view):]
            deadline = None if timeout is None else time.monotonic() + float(timeout)
            (size,) = _HEADER.unpack(self._read_exact(_HEADER.size, deadline))
            return self._read_exact(size, deadline)

    def _read_exact(self, n, deadline):
        chunks = []
        while n:
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([self._inbox], [], [], remaining)[0]:
                    raise TimeoutError("the remote run did not answer in time")
            chunk = os.read(self._inbox, min(n, 1 << 20))
            if not chunk:
                code = self.process.wait()
                raise RemoteError(f"the worker process ended (exit code {code})")
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def close(self, wait=1.0):
        """Ends the worker. A call under way has `wait` seconds to finish;
        then the process is killed and that call fails."""
        if not self._busy.acquire(timeout=wait):
            self.process.kill()  # its reader sees end of file and lets go
            self._busy.acquire()
        try:
            if self._closed:
                return
            self._closed = True
            os.close(self._outbox)  # end of file: the worker's loop ends
            try:
                self.process.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            os.close(self._inbox)
            shutil.rmtree(self.directory, ignore_errors=True)
        finally:
            self._busy.release()


class Lumbra:
    """Client of the compute service; here, of one local worker process."""

    def __init__(self, *, _internal=False, api_key=None, fast=False, api_url=None, progress=True):
        self.api_key = api_key
        self.api_url = api_url
        self.fast = fast
        self.progress = progress
        self.run_options = []
        self._internal = _internal
        self._lock = threading.Lock()
        self._worker = None
        self._entered = False
        self._requirements = None  # top-level module -> its distributions' "name==version"
        self._detected = {}  # (code object, source) -> requirements

    def __repr__(self):
        return f"<Lumbra local worker {'entered' if self._entered else 'idle'}>"

    def __enter__(self):
        with self._lock:
            if self._worker is None:
                self._worker = _Worker()
            self._entered = True
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    def close(self):
        """Ends the worker process; the client can be entered again."""
        with self._lock:
            worker, self._worker = self._worker, None
            self._entered = False
        if worker is not None:
            worker.close()

    def run(self, fn, *args, **kwargs):
        """Runs `fn(*args, **kwargs)` in the worker and returns its result.

        Keywords named in `RUN_OPTIONS` are run options. A call that cannot
        be serialised raises `SerializationError`; an exception raised by the
        function is raised here again, with the remote traceback as a note."""
        options = {key: kwargs.pop(key) for key in list(kwargs) if key in RUN_OPTIONS}
        label = getattr(fn, "__qualname__", type(fn).__name__)
        try:
            payload = cloudpickle.dumps((fn, args, kwargs))
        except Exception as exc:
            raise SerializationError(f"cannot serialise the call of {label}: {exc}") from exc
        with self._lock:
            if not self._entered:
                raise RuntimeError("Lumbra.run() needs an entered client: use it in a with block")
            self.run_options.append(options)
            if self._worker is None:  # the previous one failed
                self._worker = _Worker()
            worker = self._worker
        try:
            reply = worker.round_trip(payload, options.get("timeout"))
        except BaseException:
            # The worker may still answer this call later: it is never reused.
            with self._lock:
                if self._worker is worker:
                    self._worker = None
            worker.close(wait=0.0)
            raise
        status, value = cloudpickle.loads(reply)
        if status == "ok":
            return value
        if status == "raised":
            raise value
        if status == "unpicklable":
            raise SerializationError(value)
        raise RemoteError(value)

    def _detect_local_packages(self, func, src):
        """Pip requirements ("name==version") of the installed third-party
        distributions that the function imports in its source or names among
        its globals; an empty list when there are none."""
        code = getattr(func, "__code__", None)
        key = (code, src) if code is not None else None
        if key in self._detected:
            return list(self._detected[key])
        roots = set()
        try:
            tree = ast.parse(textwrap.dedent(src or ""))
        except SyntaxError:
            tree = None
        for node in ast.walk(tree) if tree is not None else ():
            if isinstance(node, ast.Import):
                roots.update(alias.name.partition(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                roots.add(node.module.partition(".")[0])
        namespace = getattr(func, "__globals__", None) or {}
        for global_name in getattr(code, "co_names", ()):
            value = namespace.get(global_name)
            if isinstance(value, types.ModuleType):
                roots.add(value.__name__.partition(".")[0])
        found = set()
        for root in roots - _PROVIDED:
            if root not in sys.stdlib_module_names:
                found.update(self._requirements_of(root))
        if key is not None:
            self._detected[key] = sorted(found)
        return sorted(found)

    def _requirements_of(self, root):
        """The "name==version" of each installed distribution that provides
        the top-level module `root`, looked up once per client."""
        if self._requirements is None:
            self._requirements = {"": importlib.metadata.packages_distributions()}
        if root not in self._requirements:
            found = []
            for name in self._requirements[""].get(root, ()):
                try:
                    found.append(f"{name}=={importlib.metadata.version(name)}")
                except importlib.metadata.PackageNotFoundError:
                    pass
            self._requirements[root] = found
        return self._requirements[root]
