"""The data store of the service stand-in: presigned URLs are signed and
expire, part ETags are the quoted MD5 of each part, and completion checks
what the client lists."""

import hashlib

import httpx
import pytest

AUTH = {"Authorization": "Bearer test-key"}


def start(service):
    started = httpx.post(f"{service.url}/v1/data/upload-init-multipart", headers=AUTH).json()
    urls = httpx.post(f"{service.url}/v1/data/upload-presign-parts", headers=AUTH,
                      json={**started, "part_numbers": [1, 2]}).json()["urls"]
    return started, urls


def test_part_etags_and_completion(service):
    started, urls = start(service)
    etags = [httpx.put(urls[str(n)], content=body).headers["etag"]
             for n, body in ((1, b"first"), (2, b"second"))]
    assert etags == [f'"{hashlib.md5(b).hexdigest()}"' for b in (b"first", b"second")]
    parts = [{"PartNumber": n + 1, "ETag": etag} for n, etag in enumerate(etags)]
    wrong = [dict(parts[0], ETag='"' + "0" * 32 + '"'), parts[1]]
    complete = f"{service.url}/v1/data/upload-complete-multipart"
    assert httpx.post(complete, headers=AUTH, json={**started, "parts": wrong, "size": 11}
                      ).status_code == 409
    assert httpx.post(complete, headers=AUTH, json={**started, "parts": parts, "size": 11}
                      ).status_code == 200
    assert service.data.objects[started["data_key"]] == b"firstsecond"


@pytest.mark.parametrize("tamper", [
    lambda url: url.replace("signature=", "signature=0"),
    lambda url: url.replace("partNumber=1", "partNumber=2"),
    lambda url: url.replace("expires=", "expires=1"),  # a later expiry, unsigned
])
def test_presigned_url_must_be_intact(service, tamper):
    _, urls = start(service)
    assert httpx.put(tamper(urls["1"]), content=b"x").status_code == 403


def test_presigned_url_expires(service):
    service.data.url_ttl = -1
    _, urls = start(service)
    reply = httpx.put(urls["1"], content=b"x")
    assert reply.status_code == 403 and "expired" in reply.text
