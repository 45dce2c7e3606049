"""Calls that redadara sends through one of its shims: recognised, so that
the client examines and offloads the function's own arguments."""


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
