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

This module holds the client and its errors; its parts are the modules of
the private package `ostrel._client`.
"""

import threading
from typing import Any, Callable, Literal, TypeVar

import cloudpickle  # type: ignore[import-untyped]  # ships no types

from ostrel import stowage

# The client's parts. The names taken here and not used are this module's
# too, as callers reach them.
from ostrel._client import submodules as _submodules, wire as _wire
from ostrel._client.data_keys import _DataKeys
from ostrel._client.local_store import DEFAULT_API_URL, STANDIN_VARIABLE, _LocalStoreOffloader
from ostrel._client.packages import _LocalPackages, _distributions_providing
from ostrel._client.progress import _progress_display
from ostrel._client.relay import _Relay
from ostrel._client.shim_calls import _is_shim_call, _spread_call
from ostrel._client.worker import _Worker, _WorkerEnded

_submodules.remember_submodule_searches()

_R = TypeVar("_R")

__all__ = ["Lumbra", "RemoteError", "RequestTooLarge", "SerializationError", "RUN_OPTIONS",
           "DEFAULT_API_URL"]

RUN_OPTIONS = frozenset({"gpu", "gpu_count", "cpu", "memory", "provider", "timeout",
                         "python_version", "workspace", "spot", "pip_packages"})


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


def _buffer_size(value):
    """The bytes of a value's buffer (bytes, an array), which its pickled
    form holds at least; 0 for a value without one."""
    try:
        with memoryview(value) as view:
            return view.nbytes
    except (TypeError, ValueError, BufferError):
        return 0


def _outcome(reply, label):
    """What the worker's reply to a call of `label` says (the loaded reply,
    or the `Unloadable` error of one that cannot be loaded): the call's
    result, or the exception it raised, rebuilt when this process can
    rebuild it and else a `RemoteError` with its summary and remote
    traceback."""
    if isinstance(reply, _wire.Unloadable):
        # The other replies hold nothing but text and bytes.
        raise SerializationError(f"the result of {label} cannot be loaded: {reply}") \
            from reply.__cause__
    status, value = reply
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
        self._packages = _LocalPackages()
        self._data: stowage.DataOffloader
        if api_url is None or api_url.rstrip("/") == DEFAULT_API_URL:
            self._data = _LocalStoreOffloader(self._progress_object)
        else:
            self._data = stowage.DataOffloader(api_url, api_key,
                                               progress_factory=self._progress_object)
        self._keys = _DataKeys(self._data)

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
        self._keys.flush_all()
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
                # Its arrays' data are sent from where they lie.
                message = _wire.dumps(call, cloudpickle.dumps)
            except Exception as exc:
                raise SerializationError(f"cannot serialise the call of {label}: {exc}") from exc
            self._check_size(label, message.nbytes)
            try:
                reply = worker.round_trip(message, options.get("timeout"))
            except _wire.Unloadable as unloadable:  # it arrived whole: the worker is fine
                reply = unloadable
            except BaseException as failure:
                # The worker may still answer this call later: it is never reused.
                with self._lock:
                    if self._worker is worker:
                        self._worker = None
                worker.close(wait=0.0)
                if isinstance(failure, _WorkerEnded):
                    raise RemoteError(str(failure)) from None
                raise
            del message
        finally:
            self._keys.release(keys)
        try:
            return _outcome(reply, label)
        except Exception as error:
            self._keys.forget_lost(error, keys)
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
        sent, sent_args, sent_kwargs, keys = self._keys.offload(target, args, kwargs)
        inline = [*sent_args, *sent_kwargs.values()]
        if shim is not None and not keys:
            return (shim, (fn, args, kwargs, *context), {}), keys, inline
        return (sent, sent_args, sent_kwargs), keys, inline

    def _progress_object(self, label, size):
        """The offloader's progress factory: `_progress_display`; nothing
        while `progress` is false."""
        if not self.progress:
            return None
        return _progress_display(label, size)

    def _detect_local_packages(self, func, src):
        """The pip requirements of the function, as redadara asks the client
        for them (`_LocalPackages.detect`, cached per client)."""
        return self._packages.detect(func, src)
