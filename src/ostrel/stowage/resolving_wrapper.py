"""The resolving wrapper that `ostrel.stowage.DataOffloader.offload_large_args`
ships in place of a call's function.

Where the call runs, the wrapper downloads each uploaded argument from the
data store by its data key, checks it against what was uploaded (its size
and SHA-256), unpickles it, puts it back at its position or under its
keyword and calls the function. It sends no credentials: a download names
its payload by the data key alone.

This file is compiled into `ostrel.stowage` when the module is built and
defines `_make_resolving_wrapper` there. The wrapper runs on a remote
worker that has no `ostrel`: cloudpickle ships it by value, so it names no
global of this file; everything it needs is imported in its body or held in
its closure. `offload_large_args` decides what is uploaded and hands the
wrapper the keys, digests and sizes.

The file also defines `_PresignedRequestLog`, whose `marker` the module
keeps as `_presigned_requests` for its uploads and each wrapper holds for
its downloads: the one way the module's requests to presigned URLs keep
their queries out of the HTTP library's log records.
"""


class _PresignedRequestLog:
    """The log filter that keeps a presigned URL's query, a credential, out
    of the records of the requests sent to one. httpx logs every request's
    URL (at INFO) and httpcore every answer's headers, a redirect's Location
    among them (at DEBUG). The filter cuts every URL query from the records
    a thread (or task) makes while `marked` is set there, at every level,
    and passes all other records unchanged: the program's own requests, on
    other threads or in the same thread outside ours, log as before. A
    change of the loggers' levels or handlers would act on every thread;
    the variable is seen only where it was set, so the workers of a
    multipart upload each set it around their own PUT.

    One filter per process, kept on httpx's logger: this class travels by
    value with every wrapper and each copy unpickled is a class of its own,
    so the process's filter is found where every copy looks, not on the
    class. The class is no attribute of the module, or cloudpickle would
    ship it by reference."""

    KEPT_AS = "_ostrel_presigned_request_log"

    @classmethod
    def marker(cls):
        """The context variable that is true while this thread (or task)
        sends a request whose URL, or whose redirect's, is presigned; the
        process's filter is then on every logger of httpx and httpcore."""
        import logging

        library = vars(logging.getLogger("httpx"))
        kept = library.get(cls.KEPT_AS)
        if kept is None:
            kept = library.setdefault(cls.KEPT_AS, cls())
        kept.cover_loggers()
        return kept.marked

    def __init__(self):
        import contextvars
        import re

        self.marked = contextvars.ContextVar("ostrel_presigned_requests", default=False)
        self.query = re.compile(r"\?[^\s'\"#]*")
        self.loggers_seen = -1  # how many loggers there were when it last covered them

    def cover_loggers(self):
        """Puts the filter first on each logger of httpx and httpcore that
        lacks it. A filter acts only on the records made on its own logger,
        not on those of the logger's children: httpcore's, one per module,
        exist once it is loaded (httpx loads it with its first client,
        within a request), and any made later get it at the next request.
        A program that took it off httpx's logger sees it put back."""
        import logging

        try:
            import httpcore  # noqa: F401
        except ImportError:
            pass
        loggers = logging.Logger.manager.loggerDict
        if self.loggers_seen == len(loggers) and self in loggers["httpx"].filters:
            return
        for name, logger in list(loggers.items()):
            if (name.partition(".")[0] in ("httpx", "httpcore")
                    and isinstance(logger, logging.Logger) and self not in logger.filters):
                logger.filters.insert(0, self)  # no filter before it sees a query
        self.loggers_seen = len(loggers)

    def filter(self, record):
        if not self.marked.get():
            return True
        try:
            record.msg = self.cut(record.msg)
            if isinstance(record.args, tuple):
                record.args = tuple(self.cut(arg) for arg in record.args)
            elif record.args:  # one mapping
                record.args = {name: self.cut(arg) for name, arg in record.args.items()}
        except Exception:
            return False  # a record that cannot be cut is not shown
        return True

    def cut(self, value):
        if isinstance(value, str):
            return self.query.sub("", value)
        text = str(value)  # an httpx.URL; a number stays one
        return self.query.sub("", text) if "?" in text else value


def _make_resolving_wrapper(_original_func, _arg_refs, _kwarg_refs, _api_url, _digests,
                            _sizes=None):
    """A wrapper of `_original_func` that resolves the data keys of
    `_arg_refs` (position -> key) and `_kwarg_refs` (keyword -> key) from
    the store at `_api_url`, each download checked against the SHA-256 hex
    digest in `_digests` and the payload size in `_sizes` (key -> value)
    where they hold one."""
    import functools

    _presigned_requests = _PresignedRequestLog.marker

    @functools.wraps(_original_func)
    def _resolving_wrapper(*call_args, **call_kwargs):
        import cloudpickle
        import httpx
        import hashlib
        import os
        import re
        import urllib.parse

        def _tls_context():
            # A one-shot request would load the CA bundle for itself: one
            # context per process, made as httpx's default makes it and anew
            # when a variable it reads changes. This function travels by
            # value and has no module of its own to keep it in: it stays on
            # the httpx module it is made for.
            make = getattr(httpx, "create_ssl_context", None)
            if make is None:
                return None
            made_for = tuple(os.environ.get(name)
                             for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE"))
            kept = getattr(httpx, "_ostrel_tls_context", None)
            if kept is None or kept[0] != made_for:
                kept = (made_for, make())
                httpx._ostrel_tls_context = kept
            return kept[1]

        def _failure(error, dk, url):
            # The same kind of error, naming the data key: a redirect may lead
            # to a presigned URL, whose query is a credential, and the error
            # would show it in its text, its request and its response.
            request = httpx.Request("GET", url)
            if isinstance(error, httpx.HTTPStatusError):
                response = httpx.Response(error.response.status_code, request=request)
                text = (f"data key {dk!r}: download failed with status "
                        f"{response.status_code} {response.reason_phrase}")
                extra, kind = {"request": request, "response": response}, httpx.HTTPStatusError
            else:
                cause = re.sub(r"(\w+://[^\s'\"?#]*)\?[^\s'\"#]*", r"\1", str(error))
                text = f"data key {dk!r}: download failed: {cause}"
                extra, kind = {"request": request}, httpx.RequestError
            try:
                return type(error)(text, **extra)
            except TypeError:  # a subclass built otherwise
                return kind(text, **extra)

        def _announced(resp):
            # The body's length as the reply announces it, when that is the
            # length of what iter_bytes() gives (no content encoding).
            encoding = resp.headers.get("Content-Encoding", "identity").strip().lower()
            if encoding not in ("", "identity"):
                return None
            try:
                return int(resp.headers.get("Content-Length", ""))
            except ValueError:
                return None

        def _hashed_behind(hasher, body):
            # Hashes the body behind the download, on a thread of its own,
            # a few MiB at a time (hashlib lets go of the interpreter while
            # it hashes): the digest is ready about when the last byte is.
            # Returns (reached, finish): reached(n) says the first n bytes
            # are in; finish(n) waits for the digest of the first n bytes
            # and returns what hashing raised, if anything.
            import queue
            import threading
            view = memoryview(body)
            ends, failed = queue.SimpleQueue(), []
            step, told = 4 << 20, [0]

            def hash_ends():
                done = 0
                while (end := ends.get()) is not None:
                    if not failed:
                        try:
                            hasher.update(view[done:end])
                        except BaseException as error:  # told after the download
                            failed.append(error)
                    done = end

            worker = threading.Thread(target=hash_ends, name="ostrel-download-hash",
                                      daemon=True)
            worker.start()

            def reached(n):
                if n - told[0] >= step:
                    ends.put(n)
                    told[0] = n

            def finish(n):
                if n > told[0]:
                    ends.put(n)
                ends.put(None)
                worker.join()
                view.release()
                return failed[0] if failed else None

            return reached, finish

        def _receive(resp, dk, size, hasher):
            # The body goes into one buffer as it arrives, hashed on the way:
            # no second copy of it is made before unpickling. The buffer has
            # the size recorded at upload, and a body of another length is
            # refused as soon as that shows, an announced one before its
            # first byte. Without a recorded size the buffer grows with what
            # arrives: an announced length is never allocated ahead.
            announced = _announced(resp)
            if size is not None and announced is not None and announced != size:
                raise ValueError(f"data key {dk!r}: the store announces a body of "
                                 f"{announced} bytes, but {size} were uploaded")
            body = bytearray(0 if size is None else size)
            filled = 0
            # A large buffer of its final size is hashed on a thread behind
            # the download (one that grows cannot be shared meanwhile).
            behind = (_hashed_behind(hasher, body)
                      if hasher is not None and size is not None and size >= 16 << 20 else None)
            failed = None
            try:
                for chunk in resp.iter_bytes():
                    end = filled + len(chunk)
                    if size is None:
                        body += chunk
                    elif end > size:
                        raise ValueError(f"data key {dk!r}: the store sends more than the "
                                         f"{size} bytes that were uploaded")
                    else:
                        body[filled:end] = chunk
                    filled = end
                    if behind is not None:
                        behind[0](filled)
                    elif hasher is not None:
                        hasher.update(chunk)
            finally:
                if behind is not None:
                    failed = behind[1](filled)
            if failed is not None:
                raise failed
            if size is not None and filled != size:
                raise ValueError(f"data key {dk!r}: the store sent {filled} bytes, but "
                                 f"{size} were uploaded")
            return body

        def _download(dk):
            # One path segment: a key must not climb out of the data store.
            if not isinstance(dk, str) or dk in ("", ".", ".."):
                raise ValueError(f"invalid data key {dk!r}")
            url = str(_api_url) + "/v1/data/" + urllib.parse.quote(dk, safe="")
            options = {"timeout": 600.0, "follow_redirects": True}
            context = _tls_context()
            if context is not None:
                options["verify"] = context
            digest = _digests.get(dk)
            size = None if _sizes is None else _sizes.get(dk)
            hasher = hashlib.sha256() if digest is not None else None
            failure = None
            # The store may redirect to a presigned URL.
            presigned = _presigned_requests()
            token = presigned.set(True)
            try:
                with httpx.stream("GET", url, **options) as resp:
                    resp.raise_for_status()
                    body = _receive(resp, dk, size, hasher)
            except (httpx.HTTPStatusError, httpx.RequestError) as error:
                failure = _failure(error, dk, url)
            finally:
                presigned.reset(token)
            if failure is not None:
                raise failure
            if hasher is not None and hasher.hexdigest() != digest:
                raise ValueError(f"data key {dk!r}: downloaded payload does not match "
                                 f"the SHA-256 digest of what was uploaded")
            return cloudpickle.loads(body)

        resolved_args = list(call_args)
        resolved_kwargs = dict(call_kwargs)
        for idx, dk in _arg_refs.items():
            resolved_args[idx] = _download(dk)
        for kw, dk in _kwarg_refs.items():
            resolved_kwargs[kw] = _download(dk)
        return _original_func(*resolved_args, **resolved_kwargs)

    return _resolving_wrapper
