"""One offloaded call, run on the remote worker around the user's function.

The worker has no `ostrel`: this file travels as text inside the capture
shims (shims.py) and runs once per worker process as a module of its own,
kept in `sys.modules` under a name that carries a digest of the text. It
needs nothing but the standard library, the cloudpickle that brought the
call, and numpy or torch only where the call already uses them. The caller
loads the same text to digest its own arguments as the worker digests
them, so that both sides compare like with like.

`capture(func, args, kwargs, context, sanitize, arrays, own)` runs the
call with the caller's settings (`context`, pickled: environment, warning
filters, numpy's error state and print options, the decimal context,
logger levels, the command line, its streams' encodings, the recursion
limit and int max str digits, and what it set of pandas, matplotlib,
scikit-learn, torch and scipy.special), each exactly as the caller has it
and the worker's own put back after the call (a call whose caller runs
with interpreter options other than the worker's stays there), its
relative file and directory arguments under their own names in a scratch
folder that is the call's working directory, and what pickling left
behind of its arrays (`arrays`), as the caller shows itself (`own`: on a
thread of the caller's thread's name, and where the caller sends the
program's files, its code named by them and their lines at hand), and
proves what the run changed:

- the state the call can reach and that does not come back (the values of
  the function's globals as shipped, closure cells, defaults, by-value
  functions and classes reached from them, the process-wide generators and
  registries) is digested before and after the run;
- the interpreter's process-wide settings (signal handlers, exit handlers,
  hooks, limits, the umask, the locale ...) and those of the libraries
  loaded (pandas, matplotlib, scikit-learn, torch) are read before and
  after it (settings_table.py), and the worker's own put back;
- an audit hook notes files written, created, removed or renamed, a change
  of directory or environment, and processes started while the call runs.

The reply is one of
    ("ok", payload, buffers)  payload: the pickle of
                              (result, positional entries, keyword entries, events)
                              with its large buffers out of band in `buffers`
    ("changed", [what changed, as texts])
    ("raised", summary)       the function raised (any BaseException)
    ("unpicklable", text)     the reply cannot be pickled

Each argument's entry says how it ended: None (left as it was), or
("whole", (value,), digest, before) for an object replaced in place as a
whole, or ("attrs", changes, deleted, digest, before) for an instance,
whose changes map an attribute name to ("in place", (value,), digest) or
("bound", value). The digest is the state the caller's object must have
once written back, `before` the state it had when the call was sent: an
object another thread changed meanwhile is not written over. An array's
(value,) is (value, state) where pickling leaves some of it behind
(own_array_state); `capture` takes the same of the caller's arrays.
Objects that were the call's own arguments (or their members and
attributes) travel as references to the caller's objects (persistent ids
numbering their places in the call), wherever they appear in the reply.
Events are the call's output, log records and warnings, in order, for the
caller to replay once the outcome is known; each names its kind first:
    ("text", stream, text)       written to sys.stdout, sys.stderr,
                                 sys.__stdout__ or sys.__stderr__ (`stream`)
    ("bytes", stream, data)      written to that stream's buffer
    ("flush", stream, layer)     its flush ("text", or "bytes": the buffer's)
    ("log", record, offset, frames)
                                 offset: seconds from the call's start to the
                                 record's making; frames: the program's frames
                                 of its stack_info, or None
    ("warning", text, category, filename, line number, depth)
                                 depth: 0 where it points inside the call,
                                 else how far above the function (1 the
                                 call site, 2 its caller ...; -1 past the
                                 end of the stack)
"""

import functools
import hashlib
import io
import os
import pickle
import sys
import time
import types

# Buffers from this size are hashed in pieces of HASH_PIECE bytes on several
# threads (hashlib lets go of the interpreter while it hashes). The pieces
# are of a fixed size, so that a digest does not depend on the machine that
# takes it: the caller's and the worker's must agree.
PARALLEL_HASH_FROM = 16 << 20
HASH_PIECE = 4 << 20

# The name this text is compiled under (by the shims, or by the caller):
# frames of it are the run's own.
RUN_FILENAME = sys._getframe().f_code.co_filename

# Environment variables that describe the worker's own machine and process,
# never taken from the caller.
WORKER_OWN_VARIABLES = frozenset({
    "TMPDIR", "TEMP", "TMP", "PYTHONPATH", "PYTHONHOME", "PYTHONIOENCODING",
    "PYTHONUNBUFFERED", "PYTHONSAFEPATH", "CUDA_VISIBLE_DEVICES",
})

_ATOM_TYPES = frozenset({int, float, complex, str, bytes, bool, type(None)})


def shared_text(obj):
    """Whether `obj`, a str or bytes, is one of those the interpreter
    shares (the empty ones, each single byte, each single character of
    Latin-1), which unpickling hands out by itself: whether two of them
    were one object does not survive pickling. A single character past
    Latin-1 ("\u20ac") is an object of its own, as longer strings are."""
    return not obj or (len(obj) == 1 and (type(obj) is bytes or ord(obj) < 256))


# functools' lru_cache and cache wrappers.
_CACHE_TYPE = getattr(functools, "_lru_cache_wrapper", None)
_UNNAMED = frozenset({int, float, complex, bool, type(None)})


