"""The API key never reaches an error the pool raises, however the
service echoes it (as it came, in a mapping's text, escaped in raw JSON)."""

import json

import pytest

import ostrel.pool as pool


# how a service echoes the key it was sent -> the script of its answer
ECHOES = [
    ("detail text", lambda key: {"status": 401, "json": {"detail": f"invalid key {key}"}}),
    ("text body", lambda key: {"status": 401, "body": f"invalid key {key}"}),
    ("detail object", lambda key: {"status": 403, "json": {"detail": {"key": key, "ok": False}}}),
    ("json body", lambda key: {"status": 422, "json": {"error": f"bad key {key}", "n": 1}}),
    ("twice", lambda key: {"status": 401, "json": {"detail": f"{key} != {key}x"}}),
    # raw JSON of an encoder that writes <, > and & as \u003c, \u003e, \u0026
    ("html-safe json body", lambda key: {
        "status": 422, "content_type": "application/json",
        "body": json.dumps({"error": f"bad key {key}"}).replace("<", "\\u003c")
        .replace(">", "\\u003E").replace("&", "\\u0026")}),
]
KEYS = [
    "sk-SECRET-0123",
    "sk-\"SE\\CRET'/x",  # characters that JSON and repr() write escaped
    "sk-<SE>&CRET",  # characters that some JSON encoders write as \uXXXX
]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("echo", [answer for _, answer in ECHOES], ids=[i for i, _ in ECHOES])
def test_a_key_the_service_echoes_never_reaches_the_error(api, key, echo):
    def failure(sent_key, answer_key):
        api.script("GET", "/v1/corporate/environments", **echo(answer_key))
        with pytest.raises(RuntimeError) as caught:
            pool.list_environments(api_key=sent_key)
        return str(caught.value)

    shown = failure(key, key)
    assert "SE" not in shown and "[redacted]" in shown
    # As if the service had echoed the mask itself.
    assert shown == failure(key, "[redacted]")
    # A key the request did not carry is not the caller's: shown as it came.
    assert "sk-other" in failure(key, "sk-other")
