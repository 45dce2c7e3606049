"""A service client that runs each offloaded call here, for the tests of
cloud execution."""

import cloudpickle

import ostrel.redadara as rd


class SerializationError(Exception):
    """The client module's own: an "unpicklable" reply raises it."""


class FakeClient:
    """Runs each call here, on copies made through cloudpickle as a worker
    holds them, and records what it was given."""

    def __init__(self, packages=None, reply=None):
        self.runs, self.packages, self.reply, self.reply_sizes = [], packages, reply, []
        self.progress = True

    def __enter__(self):
        return None

    def __exit__(self, *exc):
        pass

    def run(self, fn, *args, **kwargs):
        options = {k: kwargs.pop(k) for k in list(kwargs) if k in rd._RESERVED}
        self.runs.append((fn, args, kwargs, options))
        if self.reply is not None:
            return self.reply(fn, *args)
        fn, args, kwargs = cloudpickle.loads(cloudpickle.dumps((fn, args, kwargs)))
        reply = cloudpickle.dumps(fn(*args, **kwargs))
        self.reply_sizes.append(len(reply))
        return cloudpickle.loads(reply)

    def _detect_local_packages(self, func, src):
        if isinstance(self.packages, Exception):
            raise self.packages
        return self.packages
