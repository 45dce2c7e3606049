# Types of ostrel.pool, a C++ extension module. Every request function
# returns the service's reply decoded from JSON.
from typing import Any, Mapping

DEFAULT_API_URL: str

def share(
    *,
    shas: list[str] | None = None,
    job_id: str | None = None,
    relpaths: list[str] | None = None,
    stowage: str | None = None,
    dataset: str | None = None,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 120.0,
) -> dict[str, Any]: ...
def list_items(
    *,
    limit: int = 200,
    offset: int = 0,
    sort: str = "newest",
    kind: str | None = None,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def remove(
    sha256: str,
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def list_datasets(
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def get_dataset(
    dataset_id: str,
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def save_environment(
    name: str,
    *,
    pip_packages: list[str] | None = None,
    python_version: str | None = None,
    base_image: str | None = None,
    description: str | None = None,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def list_environments(
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def get_environment(
    name_or_id: str,
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...
def delete_environment(
    name_or_id: str,
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> dict[str, Any]: ...

# Local, without a request.
def parse_requirements_text(text: str) -> tuple[list[str], list[str]]: ...
def merge_environment(
    env: Mapping[str, Any],
    pip_packages: list[str] | str | None = None,
    python_version: str | None = None,
) -> tuple[list[str], str | None]: ...
def fetch_dataset_entries(
    name_or_id: str,
    *,
    org_id: str | None = None,
    api_key: str | None = None,
    api_url: str | None = None,
    timeout: float = 30.0,
) -> list[dict[str, Any]]: ...
