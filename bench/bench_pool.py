"""ostrel.pool's local functions and request frame against plain Python
written from the same rules, side by side in one process."""

import sys
import timeit
import types

from ostrel import pool


def py_parse_requirements_text(text):
    specs, ignored = [], []
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        for marker in (" #", "\t#"):
            if marker in line:
                line = line.split(marker, 1)[0].rstrip()
        (ignored if line.startswith("-") else specs).append(line)
    return specs, ignored


def py_merge_environment(env, pip_packages=None, python_version=None):
    base = [str(p) for p in (env.get("pip_packages") or [])]
    if pip_packages:
        extras = [pip_packages] if isinstance(pip_packages, str) else list(pip_packages)
        merged = base + [p for p in extras if p not in base]
    else:
        merged = list(base)
    return merged, python_version or env.get("python_version") or None


class Reply:
    status_code = 200

    def json(self):
        return {"ok": True}


# httpx stand-in without a network, so the frame itself is what is timed.
fake_httpx = types.ModuleType("httpx")
fake_httpx.get = fake_httpx.post = fake_httpx.delete = lambda url, **kwargs: Reply()


def py_get_environment(name_or_id, *, org_id=None, api_key=None, api_url=None, timeout=30.0):
    import httpx
    from urllib.parse import quote

    key, base = pool._resolve_auth(api_key, api_url)
    url = f"{base}/v1/corporate/environments/{quote(str(name_or_id), safe='')}"
    resp = httpx.get(url, headers={"Authorization": f"Bearer {key}"}, params=pool._params(org_id),
                     timeout=timeout)
    return pool._raise_for_status(resp)


def ratio(label, native, python, number):
    t_native = min(timeit.repeat(native, number=number, repeat=5))
    t_python = min(timeit.repeat(python, number=number, repeat=5))
    print(f"{label:44} {t_native / number * 1e6:8.2f} us  python {t_python / number * 1e6:8.2f} us"
          f"  ratio {t_native / t_python:4.2f}")


def main():
    text = "\n".join(f"package{i}>=1.{i}  # note {i}" if i % 3 else f"-r extra{i}.txt"
                     for i in range(200))
    env = {"pip_packages": [f"p{i}" for i in range(50)], "python_version": "3.13"}
    extras = [f"p{i}" for i in range(40, 60)]
    assert pool.parse_requirements_text(text) == py_parse_requirements_text(text)
    assert pool.merge_environment(env, extras) == py_merge_environment(env, extras)
    ratio("parse_requirements_text, 200 lines", lambda: pool.parse_requirements_text(text),
          lambda: py_parse_requirements_text(text), 200)
    ratio("merge_environment, 50 + 20 packages", lambda: pool.merge_environment(env, extras),
          lambda: py_merge_environment(env, extras), 5000)
    sys.modules["httpx"] = fake_httpx
    kwargs = {"api_key": "k", "api_url": "http://x", "org_id": "o"}
    ratio("get_environment frame, no network", lambda: pool.get_environment("a/b", **kwargs),
          lambda: py_get_environment("a/b", **kwargs), 20000)


if __name__ == "__main__":
    main()
