// The resolving wrapper runs on a remote worker that has no `ostrel`: it
// must be a real Python function for cloudpickle to ship it by value, so its
// few lines are the module's only Python source, compiled at import. It
// names no global of this module; everything it needs is imported in its
// body or held in its closure.

#include "prelude.hpp"
#include "parts.hpp"

namespace ostrel::stowage {

namespace {

constexpr const char* kSource = R"PY(
def _make_resolving_wrapper(_original_func, _arg_refs, _kwarg_refs, _api_url, _digests):
    import functools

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

        def _receive(resp, hasher):
            # The body goes into one buffer of the announced length as it
            # arrives, hashed on the way: no second copy of it is made before
            # unpickling. Without a usable length (or with an encoded body,
            # whose length is not the decoded one) the buffer grows instead.
            size = 0
            encoding = resp.headers.get("Content-Encoding", "identity").strip().lower()
            if encoding in ("", "identity"):
                try:
                    size = max(int(resp.headers.get("Content-Length", "")), 0)
                except ValueError:
                    size = 0
            body = bytearray(size)
            filled = 0
            for chunk in resp.iter_bytes():
                body[filled:filled + len(chunk)] = chunk
                filled += len(chunk)
                if hasher is not None:
                    hasher.update(chunk)
            del body[filled:]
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
            hasher = hashlib.sha256() if digest is not None else None
            failure = None
            try:
                with httpx.stream("GET", url, **options) as resp:
                    resp.raise_for_status()
                    body = _receive(resp, hasher)
            except (httpx.HTTPStatusError, httpx.RequestError) as error:
                failure = _failure(error, dk, url)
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
)PY";

}  // namespace

void add_resolving_wrapper(nb::handle module) {
    nb::object code = check(Py_CompileString(kSource, "<ostrel.stowage resolving wrapper>",
                                             Py_file_input));
    nb::handle namespace_ = PyModule_GetDict(module.ptr());
    // As exec() does: imports made inside the wrapper (the unpickler's among
    // them) find the builtins through its globals.
    check(PyDict_SetDefaultRef(namespace_.ptr(), nb::str("__builtins__").ptr(),
                               PyEval_GetBuiltins(), nullptr));
    check(PyEval_EvalCode(code.ptr(), namespace_.ptr(), namespace_.ptr()));
}

}  // namespace ostrel::stowage
