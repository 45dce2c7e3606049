"""ostrel.pool endpoints against the service stand-in over loopback: what
each request carries, and the round trips the stand-in keeps."""

import ssl

import httpx
import pytest

import ostrel.pool as pool

POOL = "/v1/corporate/data-pool"
ENVS = "/v1/corporate/environments"
DEFINITION_NONE = {"pip_packages": [], "python_version": None, "base_image": None, "description": None}

# name, args, kwargs -> method, path as sent, query after any org_id, body, timeout
REQUESTS = [
    ("share", (), {"stowage": "dk-1"}, "POST", f"{POOL}/contribute", [], {"data_key": "dk-1"}, 120.0),
    ("list_items", (), {}, "GET", POOL, [("limit", "200"), ("offset", "0"), ("sort", "newest")], None, 30.0),
    ("remove", ("abc",), {}, "DELETE", f"{POOL}/blobs/abc", [], None, 30.0),
    ("list_datasets", (), {}, "GET", f"{POOL}/datasets", [], None, 30.0),
    ("get_dataset", ("ds-1",), {}, "GET", f"{POOL}/datasets/ds-1", [], None, 30.0),
    ("save_environment", ("env",), {}, "POST", ENVS, [], {"name": "env", **DEFINITION_NONE}, 30.0),
    ("list_environments", (), {}, "GET", ENVS, [], None, 30.0),
    ("get_environment", ("env",), {}, "GET", f"{ENVS}/env", [], None, 30.0),
    ("delete_environment", ("env",), {}, "DELETE", f"{ENVS}/env", [], None, 30.0),
]
ITEM_ENDPOINTS = [("remove", "DELETE", f"{POOL}/blobs/"), ("get_dataset", "GET", f"{POOL}/datasets/"),
                  ("get_environment", "GET", f"{ENVS}/"), ("delete_environment", "DELETE", f"{ENVS}/")]


def body_of(request):
    return None if not request.body else list(request.json().items())


@pytest.mark.parametrize("org_id", [None, "", "org-1"])
@pytest.mark.parametrize("name, args, kwargs, method, path, query, body, timeout", REQUESTS,
                         ids=[r[0] for r in REQUESTS])
def test_each_request_as_sent(api, sent, org_id, name, args, kwargs, method, path, query, body,
                              timeout):
    reply = {"anything": [1, {"nested": None}], "unread": "kept"}
    api.script(method, path, json=reply)
    assert getattr(pool, name)(*args, **kwargs, org_id=org_id) == reply

    org_query = [("org_id", org_id)] if org_id else []
    (request,) = api.requests
    assert (request.method, request.path, request.query) == (method, path, org_query + query)
    assert request.headers["authorization"] == "Bearer test-key"
    assert body_of(request) == (None if body is None else list(body.items()))

    (function, call_args, call_kwargs) = sent[0]
    assert function == method.lower() and call_args == (api.url + path,)
    assert list(call_kwargs) == ["headers", "params"] + (["json"] if body else []) + ["timeout",
                                                                                      "verify"]
    assert isinstance(call_kwargs["verify"], ssl.SSLContext)
    assert call_kwargs["headers"] == {"Authorization": "Bearer test-key"}
    assert call_kwargs["timeout"] == timeout and type(call_kwargs["timeout"]) is float


@pytest.mark.parametrize("name, args, kwargs, method, path, query, body, timeout", REQUESTS[:3],
                         ids=[r[0] for r in REQUESTS[:3]])
def test_timeout_and_base_url_prefix_are_used_as_given(api, sent, name, args, kwargs, method, path,
                                                       query, body, timeout):
    api.script(method, "/prefix" + path, json={})
    getattr(pool, name)(*args, **kwargs, api_url=api.url + "/prefix//", timeout=2.5)
    assert api.requests[0].path == "/prefix" + path
    assert sent[0][2]["timeout"] == 2.5


@pytest.mark.parametrize("value, segment", [
    ("a/b", "a%2Fb"),
    ("x?y#z&q=1", "x%3Fy%23z%26q%3D1"),
    ("ünï €", "%C3%BCn%C3%AF%20%E2%82%AC"),
    ("AZaz09-._~", "AZaz09-._~"),
    ("%2e%2e", "%252e%252e"),
    ("...", "..."),
    ("../x", "..%2Fx"),
    (42, "42"),
])
@pytest.mark.parametrize("name, method, prefix", ITEM_ENDPOINTS, ids=[e[0] for e in ITEM_ENDPOINTS])
def test_values_go_in_as_one_encoded_segment(api, name, method, prefix, value, segment):
    api.script(method, prefix + segment, json={"ok": True})
    assert getattr(pool, name)(value) == {"ok": True}
    assert api.requests[0].path == prefix + segment


@pytest.mark.parametrize("value, error", [
    ("", ValueError), (".", ValueError), ("..", ValueError),
    (type("Dots", (), {"__str__": lambda self: ".."})(), ValueError),
    ("\udc80", UnicodeEncodeError),
], ids=["empty", "dot", "dotdot", "str-is-dotdot", "lone-surrogate"])
@pytest.mark.parametrize("name, method, prefix", ITEM_ENDPOINTS, ids=[e[0] for e in ITEM_ENDPOINTS])
def test_values_that_are_no_segment_are_refused_before_sending(api, name, method, prefix, value,
                                                               error):
    with pytest.raises(error):
        getattr(pool, name)(value)
    assert api.requests == []


# -- share


@pytest.mark.parametrize("kwargs, body", [
    ({"stowage": "dk-1"}, {"data_key": "dk-1"}),
    ({"shas": [], "job_id": "job-7"}, {"job_id": "job-7"}),
    ({"shas": ("s1", "s2"), "relpaths": ("a/x", "b/y"), "dataset": "train"},
     {"shas": ["s1", "s2"], "relpaths": ["a/x", "b/y"], "dataset": "train"}),
    ({"dataset": "d", "stowage": "k", "relpaths": iter(["p"]), "job_id": "j", "shas": iter(["s"])},
     {"shas": ["s"], "job_id": "j", "relpaths": ["p"], "data_key": "k", "dataset": "d"}),
    ({"shas": ["s1"], "job_id": "", "dataset": ""}, {"shas": ["s1"]}),
], ids=["data-key", "job", "tuples", "all-five-in-order", "empties-left-out"])
def test_share_body(api, kwargs, body):
    reply = pool.share(**kwargs)
    assert list(api.requests[0].json().items()) == list(body.items())
    assert reply["added"] >= 1


@pytest.mark.parametrize("kwargs", [
    {}, {"dataset": "d"}, {"relpaths": ["a"]}, {"relpaths": ["a"], "dataset": "d"},
    {"shas": [], "job_id": "", "stowage": None},
])
def test_share_with_nothing_to_share(api, kwargs):
    with pytest.raises(ValueError, match=r"^share\(\) needs at least one of: shas, job_id, stowage$"):
        pool.share(**kwargs)
    assert api.requests == []


def test_share_with_digests_that_are_no_sequence(api):
    with pytest.raises(TypeError):
        pool.share(shas=5)
    assert api.requests == []


def test_shared_blobs_show_in_the_pool_and_can_be_removed(api):
    api.team.blob_sizes["s1"] = 10
    pool.share(shas=["s1", "s2"], relpaths=["a", "b"], dataset="train")
    pool.share(job_id="job-1")
    newest = pool.list_items()
    assert [item.get("sha256", item.get("job_id")) for item in newest["items"]] == ["job-1", "s2", "s1"]
    oldest_blob = pool.list_items(kind="blob", sort="oldest", limit=1)["items"]
    assert [item["sha256"] for item in oldest_blob] == ["s1"]
    assert pool.remove("s1") == {"removed": "s1", "items": 1}
    (dataset,) = pool.list_datasets()["datasets"]
    blobs = pool.get_dataset(dataset["id"])["blobs"]
    assert blobs == [{"sha256": "s2", "relpath": "b", "size_bytes": None}]
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): "):
        pool.remove("s1")


@pytest.mark.parametrize("kwargs, query", [
    ({}, [("limit", "200"), ("offset", "0"), ("sort", "newest")]),
    ({"kind": ""}, [("limit", "200"), ("offset", "0"), ("sort", "newest")]),
    ({"kind": "blob", "sort": "oldest", "offset": 5, "limit": 10, "org_id": "org-1"},
     [("org_id", "org-1"), ("limit", "10"), ("offset", "5"), ("sort", "oldest"), ("kind", "blob")]),
])
def test_list_items_query(api, kwargs, query):
    pool.list_items(**kwargs)
    assert api.requests[0].query == query


# -- environments


@pytest.mark.parametrize("name, kwargs, body", [
    ("env", {"pip_packages": []}, {"name": "env", **DEFINITION_NONE}),
    ("env", {"pip_packages": ("numpy==2.1", "httpx")},
     {"name": "env", **DEFINITION_NONE, "pip_packages": ["numpy==2.1", "httpx"]}),
    ("env", {"pip_packages": "numpy"}, {"name": "env", **DEFINITION_NONE, "pip_packages": "numpy"}),
    ("env", {"description": "", "base_image": "img:1", "python_version": "3.13"},
     {"name": "env", "pip_packages": [], "python_version": "3.13", "base_image": "img:1",
      "description": ""}),
    ("", {}, {"name": "", **DEFINITION_NONE}),
], ids=["empty-list", "tuple", "one-string", "all-members", "empty-name"])
def test_save_environment_definition(api, name, kwargs, body):
    try:
        pool.save_environment(name, **kwargs)
    except RuntimeError:  # the stand-in refuses an empty name; the request is what counts here
        assert name == ""
    assert list(api.requests[0].json().items()) == list(body.items())


def test_save_environment_with_a_value_json_cannot_write(api):
    with pytest.raises(TypeError):
        pool.save_environment("env", description=object())
    assert api.requests == []


def test_environment_round_trip(api):
    saved = pool.save_environment("ml/gpu", pip_packages=["torch"], python_version="3.13")
    assert pool.get_environment("ml/gpu") == saved == pool.get_environment(saved["id"])
    again = pool.save_environment("ml/gpu", pip_packages=["torch", "numpy"])
    assert again["id"] == saved["id"]
    assert [e["pip_packages"] for e in pool.list_environments()["environments"]] == [["torch", "numpy"]]
    assert pool.delete_environment(saved["id"]) == {"deleted": saved["id"], "name": "ml/gpu"}
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): Environment not found$"):
        pool.get_environment("ml/gpu")
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): Environment not found$"):
        pool.delete_environment("ml/gpu")
