"""A team pool session against the local service stand-in: contribute files
to a dataset, list the pool, read the dataset back, and save, list, fetch,
merge and delete a software environment."""

import hashlib
import sys
from pathlib import Path

from ostrel import pool

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "standins"))
from service import Service  # noqa: E402

REQUIREMENTS = """\
# training stack
numpy>=2.0
torch==2.5.1  # pinned for the cluster
-r shared.txt
"""


def main():
    with Service(keys={"demo-key": ["acme"]}) as service:
        credentials = {"api_key": "demo-key", "api_url": service.url}
        print(f"Team pool session on the service stand-in at {service.url}")

        # Blobs the service already holds (uploaded earlier), named by digest.
        files = {"images/cat.png": b"\x89PNG cat" * 300, "images/dog.png": b"\x89PNG dog" * 500}
        digests = []
        for data in files.values():
            digest = hashlib.sha256(data).hexdigest()
            service.team.blob_sizes[digest] = len(data)
            digests.append(digest)

        shared = pool.share(shas=digests, relpaths=list(files), dataset="Pets", **credentials)
        print(f"  share: {shared['added']} blobs into dataset {shared['dataset']['name']!r}")
        pool.share(job_id="job-42", **credentials)
        items = pool.list_items(limit=10, **credentials)
        print(f"  list_items: {items['total']} items, newest first: "
              + ", ".join(item["kind"] for item in items["items"]))
        for entry in pool.fetch_dataset_entries("pets", **credentials):
            print(f"  dataset entry: {entry['relpath']:15} {entry['sha256'][:12]}…  "
                  f"{entry['size']} bytes")

        specs, ignored = pool.parse_requirements_text(REQUIREMENTS)
        print(f"  requirements: {specs}, options left out: {ignored}")
        saved = pool.save_environment("training", pip_packages=specs, python_version="3.13",
                                      description="GPU training", **credentials)
        print(f"  save_environment: {saved['name']!r} saved as {saved['id']}")
        names = [env["name"] for env in pool.list_environments(**credentials)["environments"]]
        print(f"  list_environments: {names}")
        env = pool.get_environment("training", **credentials)
        packages, python = pool.merge_environment(env, ["pillow", "numpy>=2.0"])
        print(f"  get_environment + merge_environment: {packages} on Python {python}")
        pool.delete_environment(saved["id"], **credentials)
        try:
            pool.get_environment("training", **credentials)
        except RuntimeError as error:
            print(f"  after delete_environment: {error}")
        print(f"  the stand-in answered {len(service.requests)} requests, each with the bearer key")


if __name__ == "__main__":
    main()
