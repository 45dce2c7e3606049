import os
import socket
import sys
from pathlib import Path

import httpx
import pytest

# The local stand-ins of what the package talks to live outside the package.
STANDINS = Path(__file__).resolve().parents[1] / "standins"
sys.path.insert(0, str(STANDINS))
# The client stand-in, given the default URL, serves its data store from
# this program; test programs in subprocesses inherit it.
os.environ["OSTREL_STANDIN_SERVICE"] = str(STANDINS / "service.py")

from service import Service  # noqa: E402

CREDENTIAL_VARIABLES = ("OSTREL_API_KEY", "LUMBRA_API_KEY", "OSTREL_API_URL")


@pytest.fixture
def service():
    """The service stand-in on a free loopback port. "test-key" acts for
    "org-1" alone, "multi-key" for "org-1" and "org-2"."""
    with Service(keys={"test-key": ["org-1"], "multi-key": ["org-1", "org-2"]}) as running:
        yield running


@pytest.fixture
def dead_url():
    """A loopback URL that refuses connections: its port is held by a socket
    that never listens, so nothing else can take it meanwhile."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield "http://127.0.0.1:%d" % held.getsockname()[1]


@pytest.fixture
def no_credentials(monkeypatch):
    """None of the API credential variables set."""
    for variable in CREDENTIAL_VARIABLES:
        monkeypatch.delenv(variable, raising=False)


@pytest.fixture
def api(service, no_credentials, monkeypatch):
    """The environment pointing at the stand-in with "test-key"."""
    monkeypatch.setenv("OSTREL_API_KEY", "test-key")
    monkeypatch.setenv("OSTREL_API_URL", service.url)
    return service


@pytest.fixture
def sent(monkeypatch):
    """Every call of httpx's one-shot functions: (function, args, kwargs)."""
    calls = []
    for method in ("get", "post", "put", "delete", "stream"):
        real = getattr(httpx, method)

        def spy(*args, _method=method, _real=real, **kwargs):
            calls.append((_method, args, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(httpx, method, spy)
    return calls


@pytest.fixture
def monitors():
    """Builds monitors and stops every one of them afterwards."""
    import ostrel.redadara as redadara

    made = []

    def make(**kwargs):
        kwargs.setdefault("policy", "always")
        monitor = redadara._RedadaraMonitor(**kwargs)
        made.append(monitor)
        return monitor

    yield make
    for monitor in made:
        monitor.stop()
