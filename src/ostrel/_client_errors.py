"""The exceptions that `ostrel.client` raises, apart so that the worker's
channel can raise them as well. They are `ostrel.client`'s own: named,
shown in tracebacks and pickled as its names."""


class SerializationError(Exception):
    """A call, or its result, that cloudpickle cannot serialise.

    Raised by `Lumbra.run` before anything is sent when the function or an
    argument cannot be pickled, and after the run when its result cannot be
    pickled in the worker. The message names the function or the result's
    type and cloudpickle's own error."""

    __module__ = "ostrel.client"


class RemoteError(RuntimeError):
    """A remote failure that cannot be raised in the caller as it was.

    Raised by `Lumbra.run` when the worker process ended during the call,
    when a remote exception cannot be rebuilt in the caller (it could not be
    pickled, or not unpickled here: the message is then its qualified type
    name and message as a traceback shows them, the remote traceback a
    note), or when the call would carry more than `Lumbra.MAX_REQUEST_BYTES`
    once serialised (`RequestTooLarge`)."""

    __module__ = "ostrel.client"


class RequestTooLarge(RemoteError):
    """A call that would carry more than `Lumbra.MAX_REQUEST_BYTES` once
    serialised: an argument whose upload to the data store failed, or what
    the function takes along by value (its module's globals). Raised before
    anything is sent; the same call is refused again each time."""

    __module__ = "ostrel.client"
