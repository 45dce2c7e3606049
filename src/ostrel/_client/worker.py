"""The client's worker process: its start, the channel that carries calls
and replies, and the relays of its output while a call is under way."""

import fcntl
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ostrel._client import wire
from ostrel._client.descriptors import _above_standard
from ostrel._client.relay import _Relay
from ostrel._client.worker_program import _WORKER, _agreeing_environment, _interpreter_options

def _widen_pipe(fd):
    """A worker's output crosses its pipe in fewer, larger writes, and a
    thread of the worker writes more between calls before it waits: the
    pipe's buffer grows from 64 KiB to 1 MiB where the platform allows."""
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)
    except (AttributeError, OSError):
        pass


class _WorkerEnded(Exception):
    """The worker process ended, or was closed, before it answered a call;
    the client raises its `RemoteError` in its place."""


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

    def round_trip(self, message, timeout=None):
        """Sends one call (a `wire.Message`) and returns the worker's
        answer, loaded as it arrives, relaying the worker's output
        meanwhile. An answer that arrived whole but cannot be loaded raises
        `wire.Unloadable`."""
        with self._busy:
            if self._closed:
                raise _WorkerEnded("the worker process has ended")
            deadline = None if timeout is None else time.monotonic() + float(timeout)
            self._send(message, deadline)
            self._wait(self._channel.fileno(), select.POLLIN, deadline)  # the call takes its time
            try:
                return wire.receive(lambda view: self._receive_into(view, deadline))
            finally:
                # The worker's output of the call is in the pipes before its reply.
                self._relay_pending()

    def _send(self, message, deadline):
        try:
            wire.send(self._channel, message,
                      lambda: self._wait(self._channel.fileno(), select.POLLOUT, deadline))
        except (BrokenPipeError, ConnectionResetError):
            self._ended()

    def _receive_into(self, view, deadline):
        try:
            wire.fill(self._channel, view,
                      lambda: self._wait(self._channel.fileno(), select.POLLIN, deadline))
        except (EOFError, ConnectionResetError):
            self._ended()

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
        raise _WorkerEnded(f"the worker process ended (exit code {code})")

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
