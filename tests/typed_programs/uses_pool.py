"""ostrel.pool as a typed program uses it: every public name, and calls the
stub must refuse (each `type: ignore` that stops being needed fails the
strict check)."""

from typing import Any

from ostrel import pool

CREDENTIALS: dict[str, Any] = {"api_key": "key", "api_url": pool.DEFAULT_API_URL}


def team_pool() -> list[dict[str, Any]]:
    reply: dict[str, Any] = pool.share(shas=["ab" * 32], relpaths=["a.bin"], dataset="Pets",
                                       org_id="org-1", timeout=60.0)
    pool.share(job_id="job-1", stowage="data-key")
    pool.list_items(limit=10, offset=10, sort="newest", kind="blob", api_key="key")
    pool.remove("ab" * 32, api_url="https://api.example")
    datasets: dict[str, Any] = pool.list_datasets()
    pool.get_dataset(str(datasets["datasets"][0]["id"]))
    entries: list[dict[str, Any]] = pool.fetch_dataset_entries("pets", org_id=reply["org"])
    return entries


def environments(requirements: str) -> tuple[list[str], str | None]:
    specs, options = pool.parse_requirements_text(requirements)
    pool.save_environment("training", pip_packages=specs, python_version="3.13",
                          base_image=None, description=" ".join(options))
    pool.list_environments(timeout=5.0)
    env = pool.get_environment("training")
    pool.delete_environment(env["id"])
    return pool.merge_environment(env, "pillow", python_version=None)


def refused() -> None:
    pool.share(["ab" * 32])  # type: ignore[call-arg]
    pool.list_items(limit="10")  # type: ignore[arg-type]
    pool.remove()  # type: ignore[call-arg]
    pool.merge_environment(["numpy"])  # type: ignore[arg-type]
