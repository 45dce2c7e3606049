"""Stand-in for the client of the remote compute service.

`Lumbra` runs each call in a separate local worker process, started when
the client is entered and ended when it is left. A call travels to the
worker and its result travels back through cloudpickle, so results always
come back as copies, as they would from a remote service. The worker runs in
a directory of its own with none of the caller's folders on its path: it
cannot import the caller's own modules from their files, which therefore
have to travel by value. What a call writes on the worker's standard output
and error, from Python, C code or a child process, comes back to the
caller's `sys.stdout` and `sys.stderr` before the call returns, as a
service client streams a remote run's output back: as bytes to a stream's
`buffer`, else as text, and never failing the call.

The worker runs with the program's interpreter options (those that change
what code does: -O, -B, -X utf8, ...), in a session of its own, so that
the signals of the program's terminal and process group reach the program
alone. It ends when the client's end of its channel closes, however the
program ended, removing its folder; one killed between calls is replaced
at the next call.

Keyword arguments of `run` named like the service's run options ("gpu",
"timeout", "pip_packages", ...) are taken as run options, never passed to
the function; each run's options are recorded in `run_options`.

Arguments travel as they would to the service: local file and directory
paths become carriers (`ostrel.stowage.resolve_file_args`), and arguments
of 50 MiB or more go through the service's data store
(`ostrel.stowage.DataOffloader`), the worker downloading them itself.
Given the default URL, which never resolves, the client starts the local
service stand-in named by the environment variable `OSTREL_STANDIN_SERVICE`
(a path to `standins/service.py`) the first time it needs the data store.
"""

import ast
import codecs
import collections
import fcntl
import importlib.metadata
import os
import secrets
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import time
import types
from typing import Any, Callable, Literal, TypeVar

import cloudpickle  # type: ignore[import-untyped]  # ships no types

from ostrel import stowage

_R = TypeVar("_R")

__all__ = ["Lumbra", "RemoteError", "RequestTooLarge", "SerializationError", "RUN_OPTIONS",
           "DEFAULT_API_URL"]

# The service's public address, the modules' default; a reserved name that
# never resolves.
DEFAULT_API_URL = "https://api.ostrel.example"

# Names the service stand-in program that serves the data store for a
# client given the default URL.
STANDIN_VARIABLE = "OSTREL_STANDIN_SERVICE"

RUN_OPTIONS = frozenset({"gpu", "gpu_count", "cpu", "memory", "provider", "timeout",
                         "python_version", "workspace", "spot", "pip_packages"})

# Top-level modules that never need installing on the remote side.
_PROVIDED = frozenset({"ostrel", "cloudpickle"})

_HEADER = struct.Struct(">Q")
_INT = struct.Struct("i")

# The worker's loop: read a call, run it, answer with ("ok", result),
# ("unpicklable", text) or ("raised", (summary, traceback text, the pickled
# exception or None)). A call's output, from Python or from C, is flushed
# into the worker's standard output and error pipes before its answer. End
# of file on its channel, or a client gone when it answers, ends it: it
# never outlives its client by more than the call it is running, and its
# folder goes with it.
_WORKER = r'''
import atexit, codecs, os, socket, struct, sys, traceback

if sys.path[:1] == [""]:  # the working directory stays off the path as well
    del sys.path[0]
HEADER = struct.Struct(">Q")
channel = socket.socket(fileno=int(sys.argv[1]))
channel.set_inheritable(False)  # a call's children never hold it open
folder = sys.argv[2]


def remove_folder():
    # Registered first, so run last: the exit handlers a call left here may
    # still write under the folder, its working directory and TMPDIR.
    # rmtree follows no link out of it.
    import shutil
    shutil.rmtree(folder, ignore_errors=True)


atexit.register(remove_folder)

import cloudpickle

for stream in (sys.stdout, sys.stderr):
    # Under -E or -I, PYTHONIOENCODING is not read: the relays decode UTF-8.
    if codecs.lookup(stream.encoding).name != "utf-8":
        stream.reconfigure(encoding="utf-8", errors=stream.errors)

try:  # what C code prints waits in the C library's buffer
    import ctypes
    flush_c = ctypes.CDLL(None).fflush
except Exception:
    flush_c = None


def read_exact(n):
    buffer = bytearray(n)
    view = memoryview(buffer)
    while view:
        got = channel.recv_into(view)
        if not got:
            raise EOFError
        view = view[got:]
    return buffer


def send(reply):
    # Header and reply in one write: the client wakes once. A client gone
    # is an error here, never a SIGPIPE, whatever a call made of it.
    views = [memoryview(HEADER.pack(len(reply))), memoryview(reply)]
    while views:
        sent = channel.sendmsg(views, (), socket.MSG_NOSIGNAL)
        while views and sent >= len(views[0]):
            sent -= len(views.pop(0))
        if views:
            views[0] = views[0][sent:]


def flush_output():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # closed or replaced by the call
            pass
    if flush_c is not None:
        flush_c(None)


def answer(value):
    try:
        return cloudpickle.dumps(("ok", value))
    except Exception as exc:
        text = f"the result of type {type(value).__name__} cannot be serialised: {exc}"
        return cloudpickle.dumps(("unpicklable", text))


def raised(exc):
    # The texts travel besides the exception: the client may be unable to
    # rebuild it (its class, or its constructor's arguments).
    summary = "".join(traceback.format_exception_only(exc)).rstrip()
    text = "".join(traceback.format_exception(exc)).rstrip()
    try:
        exc.add_note("remote traceback:\n" + text)
        pickled = cloudpickle.dumps(exc)
    except Exception:
        pickled = None
    return cloudpickle.dumps(("raised", (summary, text, pickled)))


def serve():
    while True:
        try:
            (size,) = HEADER.unpack(read_exact(HEADER.size))
            payload = read_exact(size)
        except (EOFError, ConnectionResetError):  # the client is gone or closing
            return
        try:
            fn, args, kwargs = cloudpickle.loads(payload)
            reply = answer(fn(*args, **kwargs))
        except Exception as exc:
            reply = raised(exc)
        flush_output()
        try:
            send(reply)
        except (BrokenPipeError, ConnectionResetError):  # the client is gone
            return


try:
    serve()
except KeyboardInterrupt:  # sent to the worker alone: it ends as quietly
    pass
channel.close()
'''

# -X options that only make the interpreter report on itself (the worker's
# own imports would fill the program's standard error); the other -X options
# the program was given are the worker's too.
_REPORTING_OPTIONS = frozenset({"importtime", "showrefcount", "perf", "perf_jit", "presite"})


def _interpreter_options():
    """The command-line options that give the worker the program's
    interpreter options, those that change what a call's code does, so that
    `sys.flags` and `sys._xoptions` read alike in a call and in the program
    (with `_agreeing_environment`): the optimisation level (asserts,
    __debug__ and docstrings of what the worker compiles or imports itself),
    bytecode writing, bytes warnings, isolation, the environment, user site
    and working directory read, and each -X option given (utf8, dev,
    int_max_str_digits, cpu_count, faulthandler, ...) but those that report
    on the interpreter.

    Not carried: -W (each call gets the program's warning filters, and the
    worker's own start is not the program's to warn about), -v and -d
    (reports on the interpreter), -S (the worker imports cloudpickle from
    its site-packages; a program under -S has put on its path what it
    imports), and a random hash seed (no program can read its own; a
    PYTHONHASHSEED given is in the worker's environment)."""
    flags = sys.flags
    options = []
    for letter, count in (("O", flags.optimize), ("B", flags.dont_write_bytecode),
                          ("b", flags.bytes_warning)):
        if count:
            options.append("-" + letter * count)
    if flags.isolated:
        options.append("-I")
    else:
        for letter, on in (("E", flags.ignore_environment), ("s", flags.no_user_site),
                           ("P", flags.safe_path)):
            if on:
                options.append("-" + letter)
    for name, value in sys._xoptions.items():
        if name not in _REPORTING_OPTIONS:
            options += ["-X", name if value is True else f"{name}={value}"]
    return options


def _agreeing_environment(env):
    """Makes the variables of `env`, the worker's environment, that set an
    interpreter option agree with the program's options where the worker
    reads them (not under -E): one the program set since it started must not
    add to them. Those that agree are left as they are: a call gets the
    program's environment, and each variable that differs is set and put
    back at every call."""
    flags, given = sys.flags, sys._xoptions
    if flags.ignore_environment:
        return
    # Variables that turn an option on, which the command line also gives
    # the worker where the program has it.
    for name, on, passed in (
            ("PYTHONDONTWRITEBYTECODE", flags.dont_write_bytecode, True),
            ("PYTHONNOUSERSITE", flags.no_user_site, True),
            ("PYTHONSAFEPATH", flags.safe_path, True),
            ("PYTHONDEVMODE", flags.dev_mode, "dev" in given),
            ("PYTHONWARNDEFAULTENCODING", flags.warn_default_encoding,
             "warn_default_encoding" in given)):
        if not on and env.get(name):
            del env[name]
        elif on and not passed and not env.get(name):
            env[name] = "1"
    # Numbers: -O only raises PYTHONOPTIMIZE's; an -X option wins over its
    # variable. UTF-8 mode without either is the locale's, alike here.
    optimize = env.get("PYTHONOPTIMIZE")
    if optimize and (int(optimize) if optimize.isdigit() else 1) > flags.optimize:
        if flags.optimize:
            env["PYTHONOPTIMIZE"] = str(flags.optimize)
        else:
            del env["PYTHONOPTIMIZE"]
    for name, option, value, default in (
            ("PYTHONUTF8", "utf8", flags.utf8_mode, flags.utf8_mode),
            ("PYTHONINTMAXSTRDIGITS", "int_max_str_digits", flags.int_max_str_digits,
             sys.int_info.default_max_str_digits)):
        if option not in given and env.get(name, str(default)) != str(value):
            env[name] = str(value)


def _above_standard(fds):
    """Moves each descriptor of the list `fds` that is one of the standard
    three above them, in place, close on exec. A program that closed a
    standard stream has that number free: a child's standard stream set up
    from it could land on another of the child's descriptors, and what the
    program still writes to that stream would reach the client's pipe."""
    for index, fd in enumerate(fds):
        if fd <= 2:
            fds[index] = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
            os.close(fd)


def _widen_pipe(fd):
    """A worker's output crosses its pipe in fewer, larger writes, and a
    thread of the worker writes more between calls before it waits: the
    pipe's buffer grows from 64 KiB to 1 MiB where the platform allows."""
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
    except (AttributeError, OSError):
        pass


class SerializationError(Exception):
    """A call, or its result, that cloudpickle cannot serialise.

    Raised by `Lumbra.run` before anything is sent when the function or an
    argument cannot be pickled, and after the run when its result cannot be
    pickled in the worker. The message names the function or the result's
    type and cloudpickle's own error."""


class RemoteError(RuntimeError):
    """A remote failure that cannot be raised in the caller as it was.

    Raised by `Lumbra.run` when the worker process ended during the call,
    when a remote exception cannot be rebuilt in the caller (it could not be
    pickled, or not unpickled here: the message is then its qualified type
    name and message as a traceback shows them, the remote traceback a
    note), or when the call would carry more than `Lumbra.MAX_REQUEST_BYTES`
    once serialised (`RequestTooLarge`)."""


class RequestTooLarge(RemoteError):
    """A call that would carry more than `Lumbra.MAX_REQUEST_BYTES` once
    serialised: an argument whose upload to the data store failed, or what
    the function takes along by value (its module's globals). Raised before
    anything is sent; the same call is refused again each time."""


class _Relay:
    """What the worker writes on one of its standard streams, passed on to
    the caller's stream of the same name (`sys.stdout` or `sys.stderr`,
    looked up at each write; none while it is None). A stream with a binary
    `buffer` gets the worker's bytes as they are, whatever its encoding,
    after its text layer is flushed so that what the caller wrote before
    stays before. A text-only stream (a `StringIO`) gets them as UTF-8 text,
    bytes that do not decode replaced and a character split across reads
    kept whole; what its encoding cannot hold is replaced. A stream that
    refuses a write loses that output: the call never fails for it. Its pipe
    is in `poller` until its end of file."""

    def __init__(self, fd, name, poller):
        self.fd, self.name, self.open = fd, name, True
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._poller = poller
        os.set_blocking(fd, False)
        poller.register(fd, select.POLLIN)

    def read(self, limit=1 << 16):
        """Relays what one read of at most `limit` bytes gets; returns how
        many bytes that was (0 also at end of file)."""
        try:
            data = os.read(self.fd, limit)
        except BlockingIOError:
            return 0
        if data:
            self._write(data)
        else:
            self.finish()
        return len(data)

    def drain(self):
        """Relays what the pipe holds now and no more: what a thread of the
        worker goes on writing meanwhile waits for the next call."""
        pending = _INT.unpack(fcntl.ioctl(self.fd, termios.FIONREAD, bytes(_INT.size)))[0]
        while pending > 0 and self.open:
            got = self.read(pending)
            if not got:
                break
            pending -= got

    def finish(self):
        """At the worker's end: a character it left unfinished is relayed as
        a replacement character to a text-only stream, as its bytes to a
        buffer."""
        if self.open:
            self.open = False
            self._poller.unregister(self.fd)
            self._write(b"", final=True)

    def _write(self, data, final=False):
        stream = getattr(sys, self.name)
        try:
            buffer = getattr(stream, "buffer", None)
        except Exception:  # a buffer that cannot be had: the stream takes text
            buffer = None
        try:
            if buffer is not None:
                # The start of a character an earlier text write left undecoded.
                data = self._decoder.getstate()[0] + data
                self._decoder.reset()
                if data:
                    _flush(stream)
                    buffer.write(data)
                    _flush(buffer)
                return
            text = self._decoder.decode(data, final)
            if text and stream is not None:
                _write_text(stream, text)
                _flush(stream)  # print needs no more than write
        except Exception:  # a closed or detached stream: the output is lost, not the call
            pass


def _flush(stream):
    flush = getattr(stream, "flush", None)
    if flush is not None:
        flush()


def _write_text(stream, text):
    """`stream.write(text)`; what the stream's encoding cannot hold is
    written as "?", as print does under errors="replace"."""
    try:
        stream.write(text)
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "ascii"
        try:
            codecs.lookup(encoding)
        except (LookupError, TypeError):
            encoding = "ascii"
        stream.write(text.encode(encoding, "replace").decode(encoding))


class _Worker:
    """One worker process, the channel (a socket pair) that carries calls
    and replies, and the relays of its standard output and error. It runs
    one call at a time.

    The worker is a session of its own: the signals of the program's
    terminal (an interrupt, a hang-up) and those sent to its process group
    reach the program alone. It ends when its channel's other end closes,
    however the program ended, and removes its folder as it ends. A call is
    sent with MSG_NOSIGNAL, so that a worker that died never raises
    SIGPIPE, whatever the program made of that signal.

    Each stream comes out in order. The worker's output during a call is
    relayed while the client waits for its reply, and all of it before the
    call returns; between the two streams the order is the order in which
    the client read them. Output written between calls (by a thread the
    call left running) waits in its pipe for the next call, or for the
    worker's end."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="ostrel_worker_")
        self._busy = threading.Lock()
        self._closed = False
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
        _agreeing_environment(env)
        env["PYTHONUNBUFFERED"] = "1"
        env["PYTHONIOENCODING"] = "utf-8"  # what the relays decode
        # Carriers write themselves out under the worker's own temporary
        # directory, which goes with the worker.
        env["TMPDIR"] = os.path.join(self.directory, "tmp")
        fds = []
        try:
            os.mkdir(env["TMPDIR"])
            fds.extend(end.detach() for end in socket.socketpair())
            fds.extend(os.pipe())
            fds.extend(os.pipe())
            _above_standard(fds)
            channel, child_channel, out, child_stdout, err, child_stderr = fds
            for fd in (out, err):
                _widen_pipe(fd)
            # -u: what the worker writes reaches its pipes at once, also
            # under -E.
            self.process = subprocess.Popen(
                [sys.executable, *_interpreter_options(), "-u", "-c", _WORKER,
                 str(child_channel), self.directory],
                pass_fds=(child_channel,), cwd=self.directory, env=env,
                stdin=subprocess.DEVNULL, stdout=child_stdout, stderr=child_stderr,
                start_new_session=True)
        except BaseException:
            for fd in fds:
                os.close(fd)
            shutil.rmtree(self.directory, ignore_errors=True)
            raise
        for fd in (child_channel, child_stdout, child_stderr):
            os.close(fd)
        # Neither side waits on the other: while a call is sent and its reply
        # awaited, the worker's output is relayed, so a worker stuck on a
        # full output pipe never stalls the exchange.
        self._channel = socket.socket(fileno=channel)
        self._channel.setblocking(False)
        self._poller = select.poll()
        self._relays = {out: _Relay(out, "stdout", self._poller),
                        err: _Relay(err, "stderr", self._poller)}

    def ended(self):
        """Whether the worker process has ended (between calls: something
        killed it)."""
        return self.process.poll() is not None

    def round_trip(self, payload, timeout=None):
        """Sends one call and returns the worker's answer, relaying the
        worker's output meanwhile."""
        with self._busy:
            if self._closed:
                raise RemoteError("the worker process has ended")
            deadline = None if timeout is None else time.monotonic() + float(timeout)
            # Header and call in one write: the worker wakes once.
            self._send((_HEADER.pack(len(payload)), payload), deadline)
            self._wait(self._channel.fileno(), select.POLLIN, deadline)  # the call takes its time
            (size,) = _HEADER.unpack(self._receive(_HEADER.size, deadline))
            reply = self._receive(size, deadline)
            # The worker's output of the call is in the pipes before its reply.
            self._relay_pending()
            return reply

    def _send(self, parts, deadline):
        views = [memoryview(part).cast("B") for part in parts]
        while views:
            try:
                sent = self._channel.sendmsg(views, (), socket.MSG_NOSIGNAL)
            except BlockingIOError:
                self._wait(self._channel.fileno(), select.POLLOUT, deadline)
                continue
            except (BrokenPipeError, ConnectionResetError):
                self._ended()
            while views and sent >= len(views[0]):
                sent -= len(views.pop(0))
            if views:
                views[0] = views[0][sent:]

    def _receive(self, n, deadline):
        # One buffer, filled in place: a large reply is never held twice.
        buffer = bytearray(n)
        view = memoryview(buffer)
        while view:
            try:
                got = self._channel.recv_into(view)
            except BlockingIOError:
                self._wait(self._channel.fileno(), select.POLLIN, deadline)
                continue
            except ConnectionResetError:
                got = 0
            if not got:
                self._ended()
            view = view[got:]
        return buffer

    def _wait(self, fd, event, deadline):
        """Waits until `fd` is ready for `event` (or closed), relaying the
        worker's output meanwhile."""
        self._poller.register(fd, event)
        try:
            while True:
                timeout = None
                if deadline is not None:
                    timeout = (deadline - time.monotonic()) * 1000
                    if timeout <= 0:
                        raise TimeoutError("the remote run did not answer in time")
                for ready, _events in self._poller.poll(timeout):
                    if ready == fd:
                        return
                    self._relays[ready].read()
        finally:
            self._poller.unregister(fd)

    def _relay_pending(self):
        """Relays what the output pipes hold now."""
        for ready, _events in self._poller.poll(0):
            self._relays[ready].drain()

    def _ended(self):
        code = self.process.wait()
        raise RemoteError(f"the worker process ended (exit code {code})")

    def close(self, wait=1.0):
        """Ends the worker, relaying what it still writes. A call under way
        has `wait` seconds to finish, and the worker as long to end; then
        the process is killed and that call fails."""
        if not self._busy.acquire(timeout=wait):
            self.process.kill()  # its reader sees end of file and lets go
            self._busy.acquire()
        try:
            if self._closed:
                return
            self._closed = True
            try:
                deadline = time.monotonic() + wait
                try:
                    # End of file: the worker's loop ends, and its end of
                    # the channel closes as it does.
                    self._channel.shutdown(socket.SHUT_WR)
                    self._wait(self._channel.fileno(), select.POLLIN, deadline)
                    self.process.wait(timeout=max(deadline - time.monotonic(), 0))
                except (OSError, subprocess.TimeoutExpired):  # a time-out among them
                    self.process.kill()
                    self.process.wait()
                self._relay_pending()
                for relay in self._relays.values():
                    relay.finish()
            finally:
                if self.process.poll() is None:  # the relay failed: not left behind
                    self.process.kill()
                    self.process.wait()
                self._channel.close()
                for fd in self._relays:
                    os.close(fd)
                shutil.rmtree(self.directory, ignore_errors=True)
        finally:
            self._busy.release()


class _LocalService:
    """The service stand-in in a process of its own on loopback, for a
    client given the default URL. It holds a key of its own, never the
    user's, and ends when its standard input closes: at `stop`, or when this
    process ends."""

    START_TIMEOUT = 30.0

    def __init__(self):
        program = os.environ.get(STANDIN_VARIABLE)
        if not program or not os.path.isfile(program):
            raise RuntimeError(
                f"no data store: the default URL {DEFAULT_API_URL} never resolves, and "
                f"{STANDIN_VARIABLE} does not name the service stand-in program")
        self.key = secrets.token_urlsafe(24)
        # Its pipes above the standard descriptors, and a session of its own,
        # as the worker's.
        fds = []
        try:
            fds.extend(os.pipe())
            fds.extend(os.pipe())
            _above_standard(fds)
            child_input, service_input, service_output, child_output = fds
            self.process = subprocess.Popen(
                [sys.executable, program, "--key", self.key],
                stdin=child_input, stdout=child_output, start_new_session=True)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        os.close(child_input)
        os.close(child_output)
        self._input = open(service_input, "w", encoding="utf-8")
        self._output = open(service_output, encoding="utf-8")
        try:
            ready = select.select([self._output], [], [], self.START_TIMEOUT)[0]
            line = self._output.readline() if ready else ""
            if not line.startswith("http://"):
                raise RuntimeError(f"the service stand-in {program} did not start "
                                   f"(it answered {line.strip()!r})")
        except BaseException:
            self.process.kill()
            self.process.wait()
            self._input.close()
            self._output.close()
            raise
        self.url = line.strip()

    def stop(self):
        try:
            self._input.close()
            self.process.wait(timeout=5.0)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self._output.close()


class _LocalStoreOffloader(stowage.DataOffloader):
    """A `DataOffloader` for a client given the default URL: the local
    service stand-in starts the first time the offloader reads its
    `api_url` or its `api_key`, which it does only to address the data
    store, in whichever order its requests read them."""

    def __init__(self, progress_factory: Callable[[str, int], Any]) -> None:
        self._service: _LocalService | None = None
        self._service_lock = threading.Lock()
        super().__init__(DEFAULT_API_URL, None, progress_factory=progress_factory)

    def _started(self) -> _LocalService:
        with self._service_lock:
            if self._service is None:
                self._service = _LocalService()
            return self._service

    @property
    def api_url(self) -> str:
        return self._started().url

    @api_url.setter
    def api_url(self, value: str) -> None:
        if value != DEFAULT_API_URL:
            raise AttributeError("the local data store's URL is its own")

    @property
    def api_key(self) -> str | None:
        # None while the service cannot start: reading the URL then raises
        # the reason, and what logs the failure can still read the key.
        try:
            return self._started().key
        except Exception:
            return None

    @api_key.setter
    def api_key(self, value: str | None) -> None:
        if value is not None:  # the constructor's None stands for the service's own key
            raise AttributeError("the local data store's key is its own")

    def stop_service(self) -> None:
        with self._service_lock:
            service, self._service = self._service, None
        if service is not None:
            service.stop()


class _ProgressLine:
    """The progress of one upload as a plain line on standard error, redrawn
    in place on a terminal and written once at the end elsewhere."""

    def __init__(self, label, size):
        self.label, self.size, self.sent = label, size, 0
        self.started = time.monotonic()
        self.live = sys.stderr.isatty()

    def _write(self, text):
        stream = sys.stderr
        stream.write(text)
        stream.flush()

    def _line(self):
        mib = 1 << 20
        share = 100 * self.sent // self.size if self.size else 100
        return f"{self.label}: {self.sent / mib:.1f}/{self.size / mib:.1f} MiB ({share}%)"

    def update(self, n):
        self.sent = n
        if self.live:
            self._write("\r" + self._line())

    def close(self):
        elapsed = time.monotonic() - self.started
        self._write(("\r" if self.live else "") + f"{self._line()} in {elapsed:.1f} s\n")


class _ProgressBar:
    """A tqdm bar for one upload; the offloader reports bytes sent so far."""

    def __init__(self, tqdm, label, size):
        self.bar = tqdm(total=size, desc=label, unit="B", unit_scale=True, unit_divisor=1024,
                        file=sys.stderr, leave=True)

    def update(self, n):
        self.bar.update(n - self.bar.n)

    def close(self):
        self.bar.close()


def _buffer_size(value):
    """The bytes of a value's buffer (bytes, an array), which its pickled
    form holds at least; 0 for a value without one."""
    try:
        with memoryview(value) as view:
            return view.nbytes
    except (TypeError, ValueError, BufferError):
        return 0


def _outcome(reply, label):
    """What the worker's reply to a call of `label` says: the call's result,
    or the exception it raised, rebuilt when this process can rebuild it
    and else a `RemoteError` with its summary and remote traceback."""
    try:
        status, value = cloudpickle.loads(reply)
    except Exception as exc:
        # The other replies hold nothing but text and bytes.
        raise SerializationError(f"the result of {label} cannot be loaded: "
                                 f"{type(exc).__name__}: {exc}") from exc
    if status == "ok":
        return value
    if status == "unpicklable":
        raise SerializationError(value)
    summary, text, pickled = value
    error = None
    if pickled is not None:
        try:
            error = cloudpickle.loads(pickled)
        except Exception:  # its class or its constructor's arguments are wanting here
            pass
    if not isinstance(error, Exception):
        error = RemoteError(summary)
        error.add_note("remote traceback:\n" + text)
    raise error


def _lost_keys(error, keys):
    """The data keys among `keys` that, as the remote `error` tells, the
    store does not hold (404, 410) or holds with other content than was
    uploaded: the resolving wrapper's errors name the key they are about,
    and a transfer that broke off or a refusal of another kind tells
    nothing of what is stored."""
    text = str(error)
    lost = []
    for key in dict.fromkeys(keys):
        said = text.partition(f"data key {key!r}: ")[2]
        if said.startswith(("download failed with status 404",
                            "download failed with status 410")):
            lost.append(key)
        elif said and not said.startswith("download failed"):
            lost.append(key)  # its length or digest is not the upload's
    return lost


def _check_key(api_key):
    """Refuses a key that cannot be sent as it is in an HTTP header, as
    `ostrel.pool` does, without showing it: one read from a file ends in a
    line break. No key is not checked; an empty one passes here and is
    refused where it would be sent (the data store's offloader)."""
    if api_key is None:
        return
    if not isinstance(api_key, str):
        raise TypeError(f"api_key must be a str or None, not {type(api_key).__name__}")
    if not (api_key.isascii() and api_key.isprintable()) or api_key.endswith(" "):
        raise ValueError("The API key cannot be sent in an HTTP header: it holds a character "
                         "other than printable ASCII or ends in white space (the key is not "
                         "shown).")


def _spread_call(shim, func, context):
    """For a call sent through one of redadara's shims, `shim(func, args,
    kwargs, *context)`: a function that takes the call's arguments as its
    own and passes them on to the shim, so that they are offloaded one by
    one and the shim still sees the values the function saw. It travels by
    value."""

    def spread(*args, **kwargs):
        return shim(func, args, kwargs, *context)

    return spread


def _is_shim_call(fn, args, kwargs):
    """Whether `fn(*args, **kwargs)` is redadara's shim(func, args, kwargs),
    followed by up to three more of its own (context, arrays, what the call
    shows of itself)."""
    code = getattr(fn, "__code__", None)
    return (not kwargs and len(args) in (3, 4, 5, 6) and isinstance(args[1], (tuple, list))
            and isinstance(args[2], dict) and getattr(fn, "__module__", None) == "ostrel.redadara"
            and code is not None and code.co_argcount >= len(args)
            and code.co_varnames[:3] == ("_f", "_a", "_k"))


class Lumbra:
    """Client of the compute service; here, of one local worker process.

    Use it as a context manager: entering starts the worker process (in a
    temporary directory of its own, with none of the caller's folders on its
    path), leaving it or `close()` ends the worker and deletes the data keys
    it still holds.

    Args:
        _internal: set by callers inside the package; recorded only.
        api_key: the service's API key, used only as the bearer token of the
            data store's requests; never logged or shown. A key that cannot
            go in an HTTP header as it is (a character other than printable
            ASCII, such as the line break of a key read from a file, or a
            final space) raises `ValueError`.
        fast: the caller's "fast" flag; stored.
        api_url: the service's API base URL for the data store. None or
            `DEFAULT_API_URL`: the local service stand-in named by
            `OSTREL_STANDIN_SERVICE`, started the first time an argument
            needs the data store.
        progress: show the progress of uploads of 5 MiB or more (a tqdm bar
            when tqdm is installed, else a line on standard error); an
            attribute the caller may switch off at any time.

    Attributes:
        run_options: one dict per `run` call, the run options it was given.
    """

    # The most one request to the service carries: larger arguments must go
    # through the data store.
    MAX_REQUEST_BYTES = 256 << 20

    def __init__(self, *, _internal: bool = False, api_key: str | None = None, fast: bool = False,
                 api_url: str | None = None, progress: bool = True) -> None:
        _check_key(api_key)
        self.api_key = api_key
        self.api_url = api_url
        self.fast = fast
        self.progress = progress
        self.run_options: list[dict[str, Any]] = []
        self._internal = _internal
        self._lock = threading.Lock()
        self._worker: _Worker | None = None
        self._entered = False
        # top-level module -> its distributions' "name==version"
        self._requirements: dict[str, Any] | None = None
        self._detected: dict[Any, list[str]] = {}  # (code object, source) -> requirements
        self._data: stowage.DataOffloader
        if api_url is None or api_url.rstrip("/") == DEFAULT_API_URL:
            self._data = _LocalStoreOffloader(self._progress_object)
        else:
            self._data = stowage.DataOffloader(api_url, api_key,
                                               progress_factory=self._progress_object)
        # Held across an offload and the bookkeeping of its keys, so that no
        # flush deletes a key between a cache hit and its use.
        self._data_lock = threading.Lock()
        self._in_use: collections.Counter[str] = collections.Counter()  # keys of runs under way
        self._kept: set[str] = set()  # data keys of finished runs, kept for the next run

    def __repr__(self) -> str:
        return f"<Lumbra local worker {'entered' if self._entered else 'idle'}>"

    def __enter__(self) -> "Lumbra":
        """Starts the worker process (once) and returns the client."""
        with self._lock:
            if self._worker is None:
                self._worker = _Worker()
            self._entered = True
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> Literal[False]:
        """Ends the worker process, as `close()`; exceptions pass on."""
        self.close()
        return False

    def close(self) -> None:
        """Ends the worker process, deletes every data key still stored and
        stops a local service; the client can be entered again.

        A call under way gets a second to finish; then the worker is killed
        and that call raises `RemoteError`. What the worker writes until it
        ends (a thread left running, an exit handler) is relayed to
        `sys.stdout` and `sys.stderr`. Closing twice does nothing."""
        with self._lock:
            worker, self._worker = self._worker, None
            self._entered = False
        if worker is not None:
            worker.close()
        with self._data_lock:
            self._kept.clear()
            self._data.flush_all()
        if isinstance(self._data, _LocalStoreOffloader):
            self._data.stop_service()

    def run(self, fn: Callable[..., _R], *args: Any, **kwargs: Any) -> _R:
        """Runs `fn(*args, **kwargs)` in the worker and returns its result.

        The call and its result travel through cloudpickle, so the result is a
        copy, as from a remote service; one call runs at a time. Arguments
        travel as they would to the service: local file and directory paths
        as carriers (`ostrel.stowage.resolve_file_args`), arguments of 50 MiB
        or more through the data store (`ostrel.stowage.DataOffloader`). What
        the worker writes on its standard output and error during the call is
        written to `sys.stdout` and `sys.stderr` before `run` returns (as
        bytes to a stream's `buffer`, whatever its encoding); the call never
        fails for its output.

        Args:
            fn: the function to run; it travels by reference when the worker
                can import its module, else by value.
            *args, **kwargs: its arguments. Keywords named in `RUN_OPTIONS`
                ("gpu", "timeout", "pip_packages", ...) are run options: they
                are not passed to `fn` but recorded in `run_options`;
                `timeout` (seconds) is obeyed.

        Returns:
            What `fn` returned, unpickled.

        Raises:
            RuntimeError: the client is not entered.
            SerializationError: the call or its result cannot be pickled,
                or the result cannot be unpickled here.
            TimeoutError: no answer within `timeout`; the worker is replaced.
            RemoteError: the worker ended, a remote exception cannot be
                rebuilt here (the message gives its type and message, a note
                the remote traceback), or (`RequestTooLarge`) the call would
                carry more than `MAX_REQUEST_BYTES` once serialised.
            Exception: what `fn` raised, with the remote traceback as a note.
        """
        options = {key: kwargs.pop(key) for key in list(kwargs) if key in RUN_OPTIONS}
        shim_call = _is_shim_call(fn, args, kwargs)
        shown = args[0] if shim_call else fn
        label = getattr(shown, "__qualname__", type(shown).__name__)
        with self._lock:
            if not self._entered:
                raise RuntimeError("Lumbra.run() needs an entered client: use it in a with block")
            self.run_options.append(options)
            dead = self._worker if self._worker is not None and self._worker.ended() else None
            if self._worker is None or dead is not None:  # the previous one failed, or was killed
                self._worker = _Worker()
            worker = self._worker
        if dead is not None:  # what it wrote before it died comes first
            dead.close(wait=0.0)
        call, keys, inline = self._outbound(fn, args, kwargs, shim_call)
        try:
            # An argument whose upload failed makes the call too large: known
            # before it is serialised when its buffer alone is.
            distinct = {id(value): value for value in inline}.values()
            self._check_size(label, sum(map(_buffer_size, distinct)))
            try:
                payload = cloudpickle.dumps(call)
            except Exception as exc:
                raise SerializationError(f"cannot serialise the call of {label}: {exc}") from exc
            self._check_size(label, len(payload))
            try:
                reply = worker.round_trip(payload, options.get("timeout"))
            except BaseException:
                # The worker may still answer this call later: it is never reused.
                with self._lock:
                    if self._worker is worker:
                        self._worker = None
                worker.close(wait=0.0)
                raise
            del payload  # not held while the reply is loaded
        finally:
            self._release(keys)
        try:
            return _outcome(reply, label)
        except Exception as error:
            self._forget_lost(_lost_keys(error, keys))
            raise

    def _check_size(self, label, size):
        if size > self.MAX_REQUEST_BYTES:
            raise RequestTooLarge(f"the call of {label} would carry {size} bytes, more than the "
                              f"{self.MAX_REQUEST_BYTES} that a request to the service takes")

    def _outbound(self, fn, args, kwargs, shim_call):
        """The call `(fn, args, kwargs)` as it is sent, its data keys, and
        the arguments it carries itself: local paths among the arguments as
        carriers, large arguments as data keys that the worker resolves. A
        call through one of redadara's shims (`shim_call`) is taken apart, so
        that the function's own arguments are the ones examined."""
        shim, context = None, ()
        if shim_call:
            shim, (fn, args, kwargs, *context) = fn, args
        carried_args, carried_kwargs, found = stowage.resolve_file_args(args, kwargs)
        if found:  # else the caller's containers travel as they are
            args, kwargs = carried_args, carried_kwargs
        target = fn if shim is None else _spread_call(shim, fn, context)
        with self._data_lock:
            sent, sent_args, sent_kwargs, keys = self._data.offload_large_args(target, args,
                                                                               kwargs)
            self._in_use.update(set(keys))
        inline = [*sent_args, *sent_kwargs.values()]
        if shim is not None and not keys:
            return (shim, (fn, args, kwargs, *context), {}), keys, inline
        return (sent, sent_args, sent_kwargs), keys, inline

    def _release(self, keys):
        """After a run: its data keys stay stored for the next run, which
        may send the same values again (the offloader's cache then finds
        them); the keys of earlier runs that this one did not reuse, and
        that no run under way holds, are deleted."""
        mine = set(keys)
        with self._data_lock:
            for key in mine:
                if self._in_use[key] > 1:
                    self._in_use[key] -= 1
                else:
                    self._in_use.pop(key, None)
            stale = [key for key in self._kept - mine if key not in self._in_use]
            self._kept.difference_update(stale)
            self._kept |= mine
            if stale:
                self._data.flush_keys(stale)

    def _forget_lost(self, lost):
        """Keys whose download found nothing or other content name nothing
        the worker can use: flushed, so that the offloader's cache lets
        their content go up anew with the next call that sends it."""
        if not lost:
            return
        with self._data_lock:
            self._kept.difference_update(lost)
            self._data.flush_keys(lost)

    def _progress_object(self, label, size):
        """The offloader's progress factory: a tqdm bar when tqdm is
        installed, else a plain line on standard error; nothing while
        `progress` is false."""
        if not self.progress:
            return None
        try:
            from tqdm import tqdm  # type: ignore[import-untyped]  # its types are a package apart
        except ImportError:
            return _ProgressLine(label, size)
        return _ProgressBar(tqdm, label, size)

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
            self._requirements = {}
        if root not in self._requirements:
            found = []
            for name in _distributions_providing(root):
                try:
                    found.append(f"{name}=={importlib.metadata.version(name)}")
                except importlib.metadata.PackageNotFoundError:
                    pass
            self._requirements[root] = found
        return self._requirements[root]


def _distributions_providing(root):
    """The names of the installed distributions that provide the top-level
    module `root`, in the order and by the rule of
    `importlib.metadata.packages_distributions()`: the names a distribution
    declares in top_level.txt, else those of the files it installed that
    exist. Asked for one name, it reads each file list but looks on disk
    only for the files that could bear that name, where the full table
    looks for every installed file (a good part of a second)."""
    if "." in root:  # never an inferred name
        return [dist.metadata["Name"] for dist in importlib.metadata.distributions()
                if root in (dist.read_text("top_level.txt") or "").split()]
    names = []
    for dist in importlib.metadata.distributions():
        declared = (dist.read_text("top_level.txt") or "").split()
        if declared:
            provides = root in declared
        else:
            provides = any(_top_level_name(path) == root and path.locate().exists()
                           for path in _installed_paths(dist, root))
        if provides:
            names.append(dist.metadata["Name"])
    return names


def _installed_paths(dist, root):
    """The paths in `dist`'s RECORD whose text holds `root` (a top-level
    name of a path is part of its text), without looking on disk; all of
    `dist.files` where it has no RECORD."""
    record = dist.read_text("RECORD")
    if not record:
        return dist.files or ()
    import csv
    paths = []
    for row in csv.reader(record.splitlines()):
        if row and root in row[0]:
            path = importlib.metadata.PackagePath(row[0])
            path.dist = dist
            paths.append(path)
    return paths


def _top_level_name(path):
    """The top-level module name a file of a distribution stands for, as
    importlib.metadata infers it."""
    import inspect
    top, *rest = path.parts
    return top if rest else (inspect.getmodulename(path) or str(path))
