"""fetch_dataset_entries: a dataset found by identifier or name and read as
entries, against the service stand-in."""

import pytest

import ostrel.pool as pool

DATASETS = "/v1/corporate/data-pool/datasets"


def serve_datasets(service, datasets, blobs=None, dataset_id=None):
    """Scripts the listing and, when given, the reply for one dataset."""
    service.script("GET", DATASETS, json={"datasets": datasets} if datasets is not None else {})
    if dataset_id is not None:
        service.script("GET", f"{DATASETS}/{dataset_id}", json={"id": dataset_id, "blobs": blobs})


def requested_dataset(service):
    return [r.path.rsplit("/", 1)[1] for r in service.requests if r.path != DATASETS]


def test_lookup_by_identifier_and_by_name_through_the_stand_in(api):
    api.team.blob_sizes.update({"s1": 100})
    pool.share(shas=["s1", "s2"], relpaths=["img/a.png", ""], dataset="Train Set")
    (dataset,) = pool.list_datasets()["datasets"]
    expected = [{"relpath": "img/a.png", "sha256": "s1", "size": 100},
                {"relpath": "s2", "sha256": "s2", "size": 0}]
    assert pool.fetch_dataset_entries(dataset["id"]) == expected
    assert pool.fetch_dataset_entries("train set") == expected
    assert pool.fetch_dataset_entries(name_or_id="TRAIN SET", org_id="org-1") == expected
    with pytest.raises(RuntimeError) as caught:
        pool.fetch_dataset_entries(" train set")
    assert str(caught.value) == "Team pool dataset ' train set' not found. Available: Train Set"


@pytest.mark.parametrize("wanted, datasets, chosen", [
    ("a", [{"id": "x", "name": "a"}, {"id": "a", "name": "b"}], "x"),  # a name earlier wins
    ("a", [{"id": "a", "name": "z"}, {"id": "y", "name": "a"}], "a"),
    ("Ünï", [{"id": "x", "name": "ÜNÏ"}], "x"),
    ("", [{"id": "x", "name": "n"}, {"id": "y", "name": None}, {"id": "z"}], "y"),
    ("", [{"id": "x", "name": "n"}, {"id": "z"}], "z"),
    (5, [{"id": 5, "name": "five"}], "5"),
])
def test_which_dataset_is_chosen(api, wanted, datasets, chosen):
    serve_datasets(api, datasets, [{"sha256": "s"}], chosen)
    assert pool.fetch_dataset_entries(wanted) == [{"relpath": "s", "sha256": "s", "size": 0}]
    assert requested_dataset(api) == [chosen]


@pytest.mark.parametrize("wanted, datasets, message", [
    ("x", [], "Team pool dataset 'x' not found. Available: (none)"),
    ("x", None, "Team pool dataset 'x' not found. Available: (none)"),  # no "datasets" member
    ("x", [{"id": 1, "name": "b"}, {"id": 2, "name": "B"}, {"id": 3}, {"id": 4, "name": ""}],
     "Team pool dataset 'x' not found. Available: ?, ?, B, b"),
    ("5", [{"id": 5, "name": "five"}], "Team pool dataset '5' not found. Available: five"),
    ("b", [{"id": None, "name": "B"}], "Team pool dataset 'b' not found. Available: B"),
    ("it's", [], "Team pool dataset \"it's\" not found. Available: (none)"),
])
def test_not_found(api, wanted, datasets, message):
    serve_datasets(api, datasets)
    with pytest.raises(RuntimeError) as caught:
        pool.fetch_dataset_entries(wanted)
    assert str(caught.value) == message
    assert requested_dataset(api) == []


def test_a_match_without_identifier_is_a_key_error(api):
    serve_datasets(api, [{"name": "b"}])
    with pytest.raises(KeyError, match="id"):
        pool.fetch_dataset_entries("b")
    assert requested_dataset(api) == []


def test_entries_are_made_from_blobs_with_a_digest(api):
    blobs = [
        {"sha256": "s1", "relpath": "", "size_bytes": None},
        {"relpath": "no-digest", "size_bytes": 5},
        {"sha256": "", "relpath": "empty-digest"},
        {"sha256": "s2", "relpath": "r/2", "size_bytes": 12.7},
        {"sha256": "s3", "size_bytes": "42", "extra": True},
        {"sha256": "s4", "relpath": None, "size_bytes": 0},
    ]
    serve_datasets(api, [{"id": "d", "name": "n"}], blobs, "d")
    assert pool.fetch_dataset_entries("d") == [
        {"relpath": "s1", "sha256": "s1", "size": 0},
        {"relpath": "r/2", "sha256": "s2", "size": 12},
        {"relpath": "s3", "sha256": "s3", "size": 42},
        {"relpath": "s4", "sha256": "s4", "size": 0},
    ]


@pytest.mark.parametrize("reply", [
    {"blobs": []}, {"id": "d"}, {"blobs": [{"relpath": "a"}, {"sha256": None}]},
], ids=["empty", "absent", "no-digests"])
def test_a_dataset_without_files(api, reply):
    api.script("GET", DATASETS, json={"datasets": [{"id": "d", "name": "data's"}]})
    api.script("GET", f"{DATASETS}/d", json=reply)
    with pytest.raises(RuntimeError) as caught:
        pool.fetch_dataset_entries("DATA's")
    assert str(caught.value) == ('Team pool dataset "DATA\'s" contains no files; '
                                 "contribute data to it first.")


def test_a_reply_of_another_shape_fails_where_it_is_used(api):
    serve_datasets(api, [{"id": "d", "name": "n"}], None, "d")  # "blobs": null
    with pytest.raises(TypeError):
        pool.fetch_dataset_entries("d")
    serve_datasets(api, [{"id": "d", "name": "n"}], [{"sha256": "s", "size_bytes": "12.5"}], "d")
    with pytest.raises(ValueError):
        pool.fetch_dataset_entries("d")


def test_both_requests_are_found_by_name_and_get_the_same_credentials(monkeypatch):
    calls = []

    def list_datasets(*args, **kwargs):
        calls.append(("list", args, kwargs))
        return {"datasets": [{"id": "d-1", "name": "n"}]}

    def get_dataset(*args, **kwargs):
        calls.append(("get", args, kwargs))
        return {"blobs": [{"sha256": "s"}]}

    monkeypatch.setattr(pool, "list_datasets", list_datasets)
    monkeypatch.setattr(pool, "get_dataset", get_dataset)
    pool.fetch_dataset_entries("n")
    pool.fetch_dataset_entries("n", org_id="o", api_key="k", api_url="u", timeout=3)
    defaults = {"org_id": None, "api_key": None, "api_url": None, "timeout": 30.0}
    given = {"org_id": "o", "api_key": "k", "api_url": "u", "timeout": 3}
    assert calls == [("list", (), defaults), ("get", ("d-1",), defaults),
                     ("list", (), given), ("get", ("d-1",), given)]


def test_request_errors_pass_through(api):
    api.script("GET", DATASETS, status=503, json={"detail": "busy"})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(503\): busy$"):
        pool.fetch_dataset_entries("x")
    api.script("GET", DATASETS, json={"datasets": [{"id": "gone", "name": "x"}]})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): Dataset not found$"):
        pool.fetch_dataset_entries("x")
