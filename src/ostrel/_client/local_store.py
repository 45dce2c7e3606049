"""The data store of a client given the default URL, which never
resolves: the local service stand-in, started the first time the data
store is needed, and the offloader that addresses it."""

import os
import secrets
import select
import subprocess
import sys
import threading
from typing import Any, Callable

from ostrel import stowage
from ostrel._client.descriptors import _above_standard

# The service's public address, the modules' default; a reserved name that
# never resolves.
DEFAULT_API_URL = "https://api.ostrel.example"

# Names the service stand-in program that serves the data store for a
# client given the default URL.
STANDIN_VARIABLE = "OSTREL_STANDIN_SERVICE"


class _LocalService:
    """The service stand-in in a process of its own on loopback, for a
    client given the default URL. It holds a key of its own, never the
    user's, and ends when its standard input closes: at `stop`, or when this
    process ends."""

    START_TIMEOUT = 30.0

    def __init__(self):
        program = os.environ.get(STANDIN_VARIABLE)
        if not program or not os.path.isfile(program):
            raise RuntimeError(
                f"no data store: the default URL {DEFAULT_API_URL} never resolves, and "
                f"{STANDIN_VARIABLE} does not name the service stand-in program")
        self.key = secrets.token_urlsafe(24)
        # Its pipes above the standard descriptors, and a session of its own,
        # as the worker's.
        fds = []
        try:
            fds.extend(os.pipe())
            fds.extend(os.pipe())
            _above_standard(fds)
            child_input, service_input, service_output, child_output = fds
            self.process = subprocess.Popen(
                [sys.executable, program, "--key", self.key],
                stdin=child_input, stdout=child_output, start_new_session=True)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        os.close(child_input)
        os.close(child_output)
        self._input = open(service_input, "w", encoding="utf-8")
        self._output = open(service_output, encoding="utf-8")
        try:
            ready = select.select([self._output], [], [], self.START_TIMEOUT)[0]
            line = self._output.readline() if ready else ""
            if not line.startswith("http://"):
                raise RuntimeError(f"the service stand-in {program} did not start "
                                   f"(it answered {line.strip()!r})")
        except BaseException:
            self.process.kill()
            self.process.wait()
            self._input.close()
            self._output.close()
            raise
        self.url = line.strip()

    def stop(self):
        try:
            self._input.close()
            self.process.wait(timeout=5.0)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self._output.close()


class _LocalStoreOffloader(stowage.DataOffloader):
    """A `DataOffloader` for a client given the default URL: the local
    service stand-in starts the first time the offloader reads its
    `api_url` or its `api_key`, which it does only to address the data
    store, in whichever order its requests read them."""

    def __init__(self, progress_factory: Callable[[str, int], Any]) -> None:
        self._service: _LocalService | None = None
        self._service_lock = threading.Lock()
        super().__init__(DEFAULT_API_URL, None, progress_factory=progress_factory)

    def _started(self) -> _LocalService:
        with self._service_lock:
            if self._service is None:
                self._service = _LocalService()
            return self._service

    @property
    def api_url(self) -> str:
        return self._started().url

    @api_url.setter
    def api_url(self, value: str) -> None:
        if value != DEFAULT_API_URL:
            raise AttributeError("the local data store's URL is its own")

    @property
    def api_key(self) -> str | None:
        # None while the service cannot start: reading the URL then raises
        # the reason, and what logs the failure can still read the key.
        try:
            return self._started().key
        except Exception:
            return None

    @api_key.setter
    def api_key(self, value: str | None) -> None:
        if value is not None:  # the constructor's None stands for the service's own key
            raise AttributeError("the local data store's key is its own")

    def stop_service(self) -> None:
        with self._service_lock:
            service, self._service = self._service, None
        if service is not None:
            service.stop()
