"""A local stand-in for the service's HTTP API, for tests and the demo.

`Service` runs a threaded HTTP server on 127.0.0.1 on a free port, keeps
everything it is sent in memory and records every request as it arrived.
Endpoints are entries of a route table (`Service.route`); this file
registers the team endpoints (data pool and environments) and the data
store (`DataStoreAPI`: uploads, downloads and deletion of data keys, with an
object store behind presigned URLs on this same server). Tests can make any
endpoint answer with a given status or body, only late, with extra headers,
or not at all, or handle a request as usual and answer it oddly all the same
(`Service.script`).

Credentials: every routed request must carry "Authorization: Bearer <key>"
for one of `keys`, a mapping from key to the organisations it may act for.
A team route also resolves the organisation: the "org_id" query parameter
must name one of the key's organisations, and may be left out only by a key
with exactly one.

    with Service(keys={"k": ["org-1"]}) as service:
        pool.list_items(api_key="k", api_url=service.url)
        service.requests[-1].query  # [("limit", "200"), ...]
"""

from __future__ import annotations

import collections
import dataclasses
import hashlib
import hmac
import http.server
import itertools
import json
import secrets
import sys
import threading
import time
import urllib.parse
from typing import Any, Callable

# ---------------------------------------------------------------------------
# Requests, replies and routes


@dataclasses.dataclass
class Recorded:
    """One request as it arrived."""

    method: str
    path: str  # as sent: still percent-encoded, without the query
    query: list[tuple[str, str]]  # decoded, in order, blanks kept
    headers: dict[str, str]  # names lower-cased
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


class HTTPError(Exception):
    """Raised by a handler: answers `status` with {"detail": detail}."""

    def __init__(self, status: int, detail: Any):
        super().__init__(status, detail)
        self.status, self.detail = status, detail


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str | None = "application/json"
    headers: dict[str, str] = dataclasses.field(default_factory=dict)

    @classmethod
    def of_json(cls, value: Any, status: int = 200) -> Reply:
        return cls(status, json.dumps(value).encode())


@dataclasses.dataclass
class Call:
    """What a handler is given: the request, the decoded path parameters,
    the caller's key and, on team routes, the organisation it acts for."""

    request: Recorded
    params: dict[str, str]
    key: str | None
    org: str | None

    def query(self, name: str, default: str | None = None) -> str | None:
        values = [v for k, v in self.request.query if k == name]
        return values[-1] if values else default

    def json_object(self) -> dict:
        try:
            value = self.request.json()
        except ValueError:
            raise HTTPError(422, "Request body is not JSON") from None
        if not isinstance(value, dict):
            raise HTTPError(422, "Request body must be a JSON object")
        return value


Handler = Callable[[Call], Any]  # returns a Reply, or a JSON value for 200


@dataclasses.dataclass
class Route:
    method: str
    template: str  # "/v1/corporate/environments/{name_or_id}"
    handler: Handler
    auth: bool  # bearer key required
    org: bool  # organisation resolved from "org_id"
    locked: bool = True  # handler runs holding `Service.lock`

    def match(self, method: str, path: str) -> dict[str, str] | None:
        """The decoded path parameters when `path` (as sent) fits; each
        parameter is exactly one segment, so "%2F" never splits one."""
        if method != self.method:
            return None
        want, got = self.template.split("/"), path.split("/")
        if len(want) != len(got):
            return None
        params = {}
        for pattern, segment in zip(want, got):
            if pattern.startswith("{") and pattern.endswith("}"):
                try:
                    params[pattern[1:-1]] = urllib.parse.unquote(segment, errors="strict")
                except UnicodeDecodeError:  # names nothing this service holds
                    return None
            elif pattern != segment:
                return None
        return params


@dataclasses.dataclass
class Script:
    """A scripted answer: after `delay` seconds, `reply` (or, without one,
    the normal answer with `headers` added), or no answer at all when `drop`
    (the connection is closed). With `handled`, the request is handled as
    usual first (what it stores stays stored) and `reply` answers it all the
    same. Applies to `times` requests, or to all when None. `hook`, when
    given, is called as each such request has arrived, before the delay: a
    test's trigger."""

    method: str  # "*" for any
    path: str  # a route template or a path as sent
    reply: Reply | None
    delay: float
    times: int | None
    headers: dict[str, str] = dataclasses.field(default_factory=dict)
    drop: bool = False
    handled: bool = False
    hook: Callable[[], None] | None = None

    def applies(self, method: str, path: str, route: Route | None) -> bool:
        return (self.method in ("*", method)
                and (path == self.path or (route is not None and route.template == self.path)))


_UNSET: Any = object()


# ---------------------------------------------------------------------------
# The server


class Service:
    def __init__(self, keys: dict[str, list[str]] | None = None):
        self.keys = {key: list(orgs) for key, orgs in (keys or {"test-key": ["org-1"]}).items()}
        self.requests: list[Recorded] = []
        self.lock = threading.Lock()  # guards the state of every handler
        self._routes: list[Route] = []
        self._scripts: list[Script] = []
        self._stopping = threading.Event()
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        # Requests being received or answered, and the most at once, by route
        # template (or path as sent when no route fits).
        self.active: collections.Counter[str] = collections.Counter()
        self.peak: collections.Counter[str] = collections.Counter()
        self.record_bodies = True  # False keeps request bodies out of `requests`
        self.team = TeamAPI(self)
        self.data = DataStoreAPI(self)

    # -- set-up by tests and by the endpoint families

    def route(self, method: str, template: str, handler: Handler, *, auth: bool = True,
              org: bool = False, locked: bool = True) -> None:
        self._routes.append(Route(method, template, handler, auth, org, locked))

    def script(self, method: str, path: str, *, status: int | None = None, json: Any = _UNSET,
               body: bytes | str | None = None, content_type: str | None = None,
               headers: dict[str, str] | None = None, delay: float = 0.0,
               drop: bool = False, handled: bool = False, times: int | None = 1,
               hook: Callable[[], None] | None = None) -> None:
        """Makes the next `times` matching requests answer `status` with
        `json` or the raw `body` (status 200 when only a body is given), or
        close the connection without an answer (`drop`), or give the normal
        answer with `headers` added; each after waiting `delay` seconds, and
        after calling `hook()` on the service's thread when it is given.
        With `handled`, each is handled as usual first and then given the
        scripted answer: a service that did the work and answered oddly."""
        reply = None
        if json is not _UNSET:
            reply = Reply.of_json(json, status or 200)
        elif status is not None or body is not None:
            raw = body.encode() if isinstance(body, str) else (body or b"")
            reply = Reply(status or 200, raw, "text/plain")
        if reply is not None:
            reply.content_type = content_type or reply.content_type
            reply.headers.update(headers or {})
        with self.lock:
            self._scripts.append(Script(method, path, reply, delay, times,
                                        dict(headers or {}) if reply is None else {}, drop,
                                        handled, hook))

    # -- life cycle

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> Service:
        self._stopping.clear()
        self._server = _Server(("127.0.0.1", 0), _RequestHandler)
        self._server.service = self
        # A short poll keeps stop() quick: shutdown waits for the next poll.
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.02,),
                                        name="service-stand-in", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._stopping.set()  # wakes delayed answers
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        self._server = self._thread = None

    def __enter__(self) -> Service:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- answering

    def _answer(self, request: Recorded) -> Reply | None:
        """The reply to `request`, or None to drop the connection."""
        with self.lock:
            self.requests.append(request if self.record_bodies or not request.body
                                 else dataclasses.replace(request, body=b""))
        route, params = self._find_route(request.method, request.path)
        script = self._take_script(request, route)
        if script is not None:
            if script.hook is not None:
                script.hook()
            if script.delay:
                self._stopping.wait(script.delay)
            if script.drop:
                return None
            if script.reply is not None:
                if script.handled:
                    self._routed(request, route, params)
                return script.reply
        reply = self._routed(request, route, params)
        if script is not None and script.headers:
            reply.headers = {**reply.headers, **script.headers}
        return reply

    def _routed(self, request: Recorded, route: Route | None, params: dict[str, str]) -> Reply:
        try:
            if route is None:
                raise HTTPError(404, "Not Found")
            key = self._check_key(request) if route.auth else None
            org = self._check_org(request, key) if route.org else None
            call = Call(request, params, key, org)
            if route.locked:
                with self.lock:
                    result = route.handler(call)
            else:
                result = route.handler(call)
        except HTTPError as e:
            return Reply.of_json({"detail": e.detail}, e.status)
        except Exception as e:  # a fault of the stand-in itself: show it to the test
            return Reply.of_json({"detail": f"stand-in error: {e!r}"}, 500)
        return result if isinstance(result, Reply) else Reply.of_json(result)

    def _find_route(self, method: str, path: str) -> tuple[Route | None, dict[str, str]]:
        for route in self._routes:
            params = route.match(method, path)
            if params is not None:
                return route, params
        return None, {}

    def _begin(self, method: str, path: str) -> str:
        route, _ = self._find_route(method, path)
        name = route.template if route is not None else path
        with self.lock:
            self.active[name] += 1
            self.peak[name] = max(self.peak[name], self.active[name])
        return name

    def _end(self, name: str) -> None:
        with self.lock:
            self.active[name] -= 1

    def _take_script(self, request: Recorded, route: Route | None) -> Script | None:
        with self.lock:
            for script in self._scripts:
                if script.applies(request.method, request.path, route):
                    if script.times is not None:
                        script.times -= 1
                        if script.times == 0:
                            self._scripts.remove(script)
                    return script
        return None

    def _check_key(self, request: Recorded) -> str:
        scheme, _, key = request.headers.get("authorization", "").partition(" ")
        if scheme != "Bearer" or key not in self.keys:
            raise HTTPError(401, "Invalid or missing API key")
        return key

    def _check_org(self, request: Recorded, key: str) -> str:
        orgs = self.keys[key]
        given = [v for k, v in request.query if k == "org_id"]
        if not given:
            if len(orgs) != 1:
                raise HTTPError(400, "org_id is required: this key belongs to several "
                                     "organizations")
            return orgs[0]
        if given[-1] not in orgs:
            raise HTTPError(403, f"This key has no access to organization {given[-1]!r}")
        return given[-1]


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    service: Service

    def handle_error(self, request, client_address):
        # A client that gave up (a time-out) leaves a broken pipe behind.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class _RequestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # TCP_NODELAY: a reply's header and body go out at once, so a kept-alive
    # connection does not stall on delayed acknowledgement.
    disable_nagle_algorithm = True
    server: _Server

    def _handle(self) -> None:
        service = self.server.service
        path, _, query = self.path.partition("?")
        name = service._begin(self.command, path)
        try:
            request = Recorded(
                method=self.command,
                path=path,
                query=urllib.parse.parse_qsl(query, keep_blank_values=True),
                headers={name.lower(): value for name, value in self.headers.items()},
                body=self._read_body(),
            )
            reply = service._answer(request)
        finally:
            service._end(name)
        if reply is None:  # a dropped connection
            self.close_connection = True
            return
        self.send_response(reply.status)
        if reply.content_type:
            self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        self.wfile.write(reply.body)

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while size := int(self.rfile.readline().split(b";")[0], 16):
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass  # trailers
            return b"".join(chunks)
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

    def log_message(self, format, *args):
        pass  # quiet; a request line may carry anything


# ---------------------------------------------------------------------------
# Data store: uploads, downloads and deletion of data keys, and an object
# store behind presigned URLs on this server


@dataclasses.dataclass
class Multipart:
    data_key: str
    parts: dict[int, tuple[str, bytes]] = dataclasses.field(default_factory=dict)  # md5, bytes


class DataStoreAPI:
    """The data-store endpoints and their state.

    `objects` maps each stored data key to its payload. An upload-init
    reserves a key and hands out a presigned PUT URL for it; the PUT lands in
    `staged` until upload-complete moves it to `objects`. A multipart upload
    keeps its parts in `uploads` (by upload id) until it is completed, when
    every listed ETag must be the stored part's, or aborted (`aborted`).
    The answers that end an upload say no more than a client may count
    on: a completion answers {"ok": true}, the legacy upload its data key
    alone.

    Presigned URLs point at "/store/<key>" on this server with an expiry and
    an HMAC signature over method, path, expiry and part in the query; the
    store answers each part PUT with the quoted hex MD5 of the part as the
    ETag.
    `keep_payloads = False` keeps only sizes and digests (benchmarks)."""

    DATA = "/v1/data"
    STORE = "/store"

    def __init__(self, service: Service, url_ttl: float = 900.0):
        self.service = service
        self.url_ttl = url_ttl
        self.keep_payloads = True
        self.objects: dict[str, bytes] = {}
        self.staged: dict[str, bytes] = {}
        self.reserved: set[str] = set()
        self.uploads: dict[str, Multipart] = {}
        self.aborted: list[str] = []  # upload ids
        self.deleted: list[str] = []  # data keys, as decoded from the path
        self.next_keys: list[str] = []  # data keys to hand out before generated ones
        self._secret = secrets.token_bytes(32)
        self._serial = itertools.count(1)
        for method, template, handler, auth in [
            ("POST", self.DATA + "/upload-init", self.upload_init, True),
            ("POST", self.DATA + "/upload-complete", self.upload_complete, True),
            ("POST", self.DATA + "/upload", self.upload, True),
            ("POST", self.DATA + "/upload-init-multipart", self.init_multipart, True),
            ("POST", self.DATA + "/upload-presign-parts", self.presign_parts, True),
            ("POST", self.DATA + "/upload-complete-multipart", self.complete_multipart, True),
            ("POST", self.DATA + "/upload-abort-multipart", self.abort_multipart, True),
            ("GET", self.DATA + "/{data_key}", self.download, False),
            ("DELETE", self.DATA + "/{data_key}", self.delete, True),
        ]:
            service.route(method, template, handler, auth=auth)
        # Part bodies are hashed outside the service lock, so parallel parts
        # are taken in parallel.
        service.route("PUT", self.STORE + "/{data_key}", self.store_put, auth=False,
                      locked=False)

    # -- presigned URLs

    def _signature(self, method: str, data_key: str, expires: str, upload_id: str,
                   part: str) -> str:
        message = "\n".join([method, data_key, expires, upload_id, part]).encode()
        return hmac.new(self._secret, message, hashlib.sha256).hexdigest()

    def presign(self, data_key: str, upload_id: str = "", part: int | None = None) -> str:
        expires = str(int(time.time() + self.url_ttl))
        part_text = "" if part is None else str(part)
        query = {"expires": expires}
        if upload_id:
            query.update(uploadId=upload_id, partNumber=part_text)
        query["signature"] = self._signature("PUT", data_key, expires, upload_id, part_text)
        return (f"{self.service.url}{self.STORE}/{urllib.parse.quote(data_key, safe='')}"
                f"?{urllib.parse.urlencode(query)}")

    def _check_signature(self, call: Call) -> tuple[str, int | None]:
        expires, upload_id, part = (call.query(n, "") for n in ("expires", "uploadId",
                                                                 "partNumber"))
        want = self._signature("PUT", call.params["data_key"], expires, upload_id, part)
        if not hmac.compare_digest(want, call.query("signature", "")):
            raise HTTPError(403, "SignatureDoesNotMatch")
        if not expires.isdigit() or int(expires) < time.time():
            raise HTTPError(403, "Request has expired")
        return upload_id, (int(part) if part else None)

    # -- single and legacy uploads

    def _new_key(self) -> str:
        if self.next_keys:
            return self.next_keys.pop(0)
        return f"dk-{next(self._serial):04d}-{secrets.token_hex(4)}"

    def _store(self, payload: bytes) -> bytes:
        return payload if self.keep_payloads else b""

    def upload_init(self, call: Call) -> dict:
        key = self._new_key()
        self.reserved.add(key)
        return {"data_key": key, "put_url": self.presign(key)}

    def store_put(self, call: Call) -> Reply:
        upload_id, part = self._check_signature(call)
        key, body = call.params["data_key"], call.request.body
        if not upload_id:
            # A whole object: the client reads no ETag, and hashing here
            # would cap the store at the speed of MD5.
            with self.service.lock:
                if key not in self.reserved:
                    raise HTTPError(404, "NoSuchKey")
                self.staged[key] = self._store(body)
            return Reply(200, b"", None)
        md5 = hashlib.md5(body).hexdigest()  # releases the GIL for large bodies
        with self.service.lock:
            upload = self.uploads.get(upload_id)
            if upload is None or upload.data_key != key:
                raise HTTPError(404, "NoSuchUpload")
            upload.parts[part] = (md5, self._store(body))
        return Reply(200, b"", None, {"ETag": f'"{md5}"'})

    def upload_complete(self, call: Call) -> dict:
        body = call.json_object()
        key, size = body.get("data_key"), body.get("size")
        payload = self.staged.get(key)
        if payload is None:
            raise HTTPError(409, "Nothing was uploaded for this data key")
        if self.keep_payloads and len(payload) != size:
            raise HTTPError(409, f"Size mismatch: stored {len(payload)}, told {size}")
        del self.staged[key]
        self.reserved.discard(key)
        self.objects[key] = payload
        return {"ok": True}

    def upload(self, call: Call) -> dict:
        key = self._new_key()
        self.objects[key] = self._store(call.request.body)
        return {"data_key": key}

    # -- multipart uploads

    def _upload_of(self, body: dict) -> Multipart:
        upload = self.uploads.get(body.get("upload_id"))
        if upload is None or upload.data_key != body.get("data_key"):
            raise HTTPError(404, "No such multipart upload")
        return upload

    def init_multipart(self, call: Call) -> dict:
        key, upload_id = self._new_key(), f"up-{secrets.token_hex(8)}"
        self.uploads[upload_id] = Multipart(key)
        return {"data_key": key, "upload_id": upload_id}

    def presign_parts(self, call: Call) -> dict:
        body = call.json_object()
        upload = self._upload_of(body)
        numbers = body.get("part_numbers")
        if (not isinstance(numbers, list) or not 0 < len(numbers) <= 100
                or not all(type(n) is int and 1 <= n <= 10000 for n in numbers)):
            raise HTTPError(422, "part_numbers must list 1 to 100 part numbers of 1 to 10000")
        return {"urls": {str(n): self.presign(upload.data_key, body["upload_id"], n)
                         for n in numbers}}

    def complete_multipart(self, call: Call) -> dict:
        body = call.json_object()
        upload = self._upload_of(body)
        parts = body.get("parts")
        if not isinstance(parts, list) or not parts:
            raise HTTPError(422, "parts must be a non-empty list")
        numbers = [p.get("PartNumber") if isinstance(p, dict) else None for p in parts]
        if numbers != list(range(1, len(parts) + 1)):
            raise HTTPError(422, "parts must be numbered 1, 2, ... in order")
        for p in parts:
            stored = upload.parts.get(p["PartNumber"])
            if stored is None:
                raise HTTPError(409, f"InvalidPart: part {p['PartNumber']} was not uploaded")
            if str(p.get("ETag", "")).strip('"').lower() != stored[0]:
                raise HTTPError(409, f"InvalidPart: ETag of part {p['PartNumber']} differs")
        payload = b"".join(upload.parts[n][1] for n in numbers)
        if self.keep_payloads and len(payload) != body.get("size"):
            raise HTTPError(409, f"Size mismatch: stored {len(payload)}, told {body.get('size')}")
        del self.uploads[body["upload_id"]]
        self.objects[upload.data_key] = payload
        return {"ok": True}

    def abort_multipart(self, call: Call) -> dict:
        body = call.json_object()
        self._upload_of(body)
        del self.uploads[body["upload_id"]]
        self.aborted.append(body["upload_id"])
        return {"aborted": body["upload_id"]}

    # -- downloads and deletion

    def download(self, call: Call) -> Reply:
        payload = self.objects.get(call.params["data_key"])
        if payload is None:
            raise HTTPError(404, "No such data key")
        return Reply(200, payload, "application/octet-stream")

    def delete(self, call: Call) -> dict:
        key = call.params["data_key"]
        self.deleted.append(key)
        # A key reserved by upload-init and never completed goes too, with
        # whatever its PUT staged.
        reserved = key in self.reserved
        self.reserved.discard(key)
        self.staged.pop(key, None)
        if self.objects.pop(key, None) is None and not reserved:
            raise HTTPError(404, "No such data key")
        return {"deleted": key}


# ---------------------------------------------------------------------------
# Team endpoints: the organisation's data pool and saved environments


@dataclasses.dataclass
class Organisation:
    items: list[dict] = dataclasses.field(default_factory=list)  # oldest first
    datasets: dict[str, dict] = dataclasses.field(default_factory=dict)  # by id
    environments: dict[str, dict] = dataclasses.field(default_factory=dict)  # by id


class TeamAPI:
    """The team endpoints and their state, one `Organisation` per org id.
    `blob_sizes` holds the sizes of blobs the service already stores, by
    digest (a contributed digest it does not know gets "size_bytes" null)."""

    POOL = "/v1/corporate/data-pool"
    ENVIRONMENTS = "/v1/corporate/environments"

    def __init__(self, service: Service):
        self.orgs: dict[str, Organisation] = {}
        self.blob_sizes: dict[str, int] = {}
        self._ids: dict[str, itertools.count] = {}
        for method, template, handler in [
            ("POST", self.POOL + "/contribute", self.contribute),
            ("GET", self.POOL, self.list_items),
            ("DELETE", self.POOL + "/blobs/{sha256}", self.remove_blob),
            ("GET", self.POOL + "/datasets", self.list_datasets),
            ("GET", self.POOL + "/datasets/{dataset_id}", self.get_dataset),
            ("POST", self.ENVIRONMENTS, self.save_environment),
            ("GET", self.ENVIRONMENTS, self.list_environments),
            ("GET", self.ENVIRONMENTS + "/{name_or_id}", self.get_environment),
            ("DELETE", self.ENVIRONMENTS + "/{name_or_id}", self.delete_environment),
        ]:
            service.route(method, template, handler, org=True)

    def org(self, org_id: str) -> Organisation:
        return self.orgs.setdefault(org_id, Organisation())

    def _new_id(self, prefix: str) -> str:
        return f"{prefix}-{next(self._ids.setdefault(prefix, itertools.count(1)))}"

    # -- data pool

    def contribute(self, call: Call) -> dict:
        body = call.json_object()
        shas = _strings(body, "shas")
        relpaths = _strings(body, "relpaths")
        job_id, data_key, dataset_name = (_string(body, key)
                                          for key in ("job_id", "data_key", "dataset"))
        if not (shas or job_id or data_key):
            raise HTTPError(422, "Nothing to contribute: give shas, job_id or data_key")
        if shas and relpaths and len(relpaths) != len(shas):
            raise HTTPError(422, "relpaths must give one path per digest in shas")
        org = self.org(call.org)
        added = []
        for i, sha in enumerate(shas):
            relpath = relpaths[i] if relpaths else None
            added.append({"kind": "blob", "sha256": sha, "relpath": relpath,
                          "size_bytes": self.blob_sizes.get(sha)})
        if job_id:
            added.append({"kind": "job", "job_id": job_id})
        if data_key:
            added.append({"kind": "data_key", "data_key": data_key})
        for item in added:
            item.update(id=self._new_id("item"), dataset=dataset_name)
        org.items.extend(added)
        dataset = None
        if dataset_name:
            dataset = self._dataset_named(org, dataset_name)
            blobs = {blob["sha256"]: blob for blob in dataset["blobs"]}
            for item in added:
                if item["kind"] == "blob":
                    blobs[item["sha256"]] = {key: item[key]
                                             for key in ("sha256", "relpath", "size_bytes")}
            dataset["blobs"] = list(blobs.values())
        return {"added": len(added), "items": added,
                "dataset": _summary(dataset) if dataset else None}

    def list_items(self, call: Call) -> dict:
        limit, offset = _count(call, "limit", 200), _count(call, "offset", 0)
        sort = call.query("sort", "newest")
        if sort not in ("newest", "oldest"):
            raise HTTPError(422, "sort must be 'newest' or 'oldest'")
        kind = call.query("kind")
        items = [item for item in self.org(call.org).items if not kind or item["kind"] == kind]
        if sort == "newest":
            items.reverse()
        return {"items": items[offset:offset + limit], "total": len(items),
                "limit": limit, "offset": offset}

    def remove_blob(self, call: Call) -> dict:
        sha = call.params["sha256"]
        org = self.org(call.org)
        kept = [item for item in org.items if item.get("sha256") != sha]
        if len(kept) == len(org.items):
            raise HTTPError(404, f"No blob {sha!r} in the pool")
        removed = len(org.items) - len(kept)
        org.items = kept
        for dataset in org.datasets.values():
            dataset["blobs"] = [blob for blob in dataset["blobs"] if blob["sha256"] != sha]
        return {"removed": sha, "items": removed}

    def list_datasets(self, call: Call) -> dict:
        return {"datasets": [_summary(d) for d in self.org(call.org).datasets.values()]}

    def get_dataset(self, call: Call) -> dict:
        dataset = self.org(call.org).datasets.get(call.params["dataset_id"])
        if dataset is None:
            raise HTTPError(404, "Dataset not found")
        return dataset

    def _dataset_named(self, org: Organisation, name: str) -> dict:
        for dataset in org.datasets.values():
            if dataset["name"] == name:
                return dataset
        dataset = {"id": self._new_id("ds"), "name": name, "blobs": []}
        org.datasets[dataset["id"]] = dataset
        return dataset

    # -- environments

    def save_environment(self, call: Call) -> dict:
        body = call.json_object()
        members = ("name", "pip_packages", "python_version", "base_image", "description")
        missing = [m for m in members if m not in body]
        if missing:
            raise HTTPError(422, f"Missing members: {', '.join(missing)}")
        if not isinstance(body["name"], str) or not body["name"]:
            raise HTTPError(422, "name must be a non-empty string")
        org = self.org(call.org)
        found = self._environment(org, body["name"])
        env_id = found["id"] if found else self._new_id("env")
        # Saving under an existing name replaces that environment.
        org.environments[env_id] = {"id": env_id, **{m: body[m] for m in members}}
        return org.environments[env_id]

    def list_environments(self, call: Call) -> dict:
        return {"environments": list(self.org(call.org).environments.values())}

    def get_environment(self, call: Call) -> dict:
        found = self._environment(self.org(call.org), call.params["name_or_id"])
        if found is None:
            raise HTTPError(404, "Environment not found")
        return found

    def delete_environment(self, call: Call) -> dict:
        org = self.org(call.org)
        found = self._environment(org, call.params["name_or_id"])
        if found is None:
            raise HTTPError(404, "Environment not found")
        del org.environments[found["id"]]
        return {"deleted": found["id"], "name": found["name"]}

    @staticmethod
    def _environment(org: Organisation, name_or_id: str) -> dict | None:
        if name_or_id in org.environments:
            return org.environments[name_or_id]
        return next((e for e in org.environments.values() if e["name"] == name_or_id), None)


def _summary(dataset: dict) -> dict:
    return {"id": dataset["id"], "name": dataset["name"], "blob_count": len(dataset["blobs"])}


def _string(body: dict, key: str) -> str | None:
    value = body.get(key)
    if value is not None and not isinstance(value, str):
        raise HTTPError(422, f"{key} must be a string")
    return value


def _strings(body: dict, key: str) -> list[str]:
    value = body.get(key) or []
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise HTTPError(422, f"{key} must be a list of strings")
    return value


def _count(call: Call, name: str, default: int) -> int:
    text = call.query(name)
    try:
        value = default if text is None else int(text)
    except ValueError:
        raise HTTPError(422, f"{name} must be an integer") from None
    if value < 0:
        raise HTTPError(422, f"{name} must not be negative")
    return value


# ---------------------------------------------------------------------------
# Run in a process of its own (benchmarks): prints the URL, serves until
# standard input closes.

def main(argv: list[str]) -> None:
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", action="append", default=[], help="an API key (repeatable)")
    parser.add_argument("--no-payloads", action="store_true",
                        help="keep sizes and digests only, not the bytes stored")
    options = parser.parse_args(argv)
    with Service(keys={key: ["org-1"] for key in options.key or ["test-key"]}) as service:
        service.record_bodies = False
        service.data.keep_payloads = not options.no_payloads
        print(service.url, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main(sys.argv[1:])
