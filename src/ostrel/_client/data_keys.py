"""The data keys of a client's runs: what stays stored in the data store
between runs, and when it is deleted."""

import collections
import threading

from ostrel import stowage


def _lost_keys(error, keys):
    """The data keys among `keys` that, as the remote `error` tells, the
    store does not hold (404, 410) or holds with other content than was
    uploaded: the resolving wrapper's errors name the key they are about,
    and a transfer that broke off or a refusal of another kind tells
    nothing of what is stored."""
    text = str(error)
    lost = []
    for key in dict.fromkeys(keys):
        said = text.partition(f"data key {key!r}: ")[2]
        if said.startswith(("download failed with status 404",
                            "download failed with status 410")):
            lost.append(key)
        elif said and not said.startswith("download failed"):
            lost.append(key)  # its length or digest is not the upload's
    return lost


class _DataKeys:
    """The keys that `offloader` stored for the runs of one client: those
    of runs under way, and those of finished runs, kept for the next run."""

    def __init__(self, offloader: stowage.DataOffloader) -> None:
        self.offloader = offloader
        # Held across an offload and the bookkeeping of its keys, so that no
        # flush deletes a key between a cache hit and its use.
        self._lock = threading.Lock()
        self._in_use: collections.Counter[str] = collections.Counter()  # keys of runs under way
        self._kept: set[str] = set()  # data keys of finished runs, kept for the next run

    def offload(self, target, args, kwargs):
        """`offloader.offload_large_args(target, args, kwargs)`, whose keys
        are a run's under way until `release`."""
        with self._lock:
            sent, sent_args, sent_kwargs, keys = self.offloader.offload_large_args(target, args,
                                                                                   kwargs)
            self._in_use.update(set(keys))
        return sent, sent_args, sent_kwargs, keys

    def release(self, keys):
        """After a run: its data keys stay stored for the next run, which
        may send the same values again (the offloader's cache then finds
        them); the keys of earlier runs that this one did not reuse, and
        that no run under way holds, are deleted."""
        mine = set(keys)
        with self._lock:
            for key in mine:
                if self._in_use[key] > 1:
                    self._in_use[key] -= 1
                else:
                    self._in_use.pop(key, None)
            stale = [key for key in self._kept - mine if key not in self._in_use]
            self._kept.difference_update(stale)
            self._kept |= mine
            if stale:
                self.offloader.flush_keys(stale)

    def forget_lost(self, error, keys):
        """The keys among a run's `keys` whose download, as the run's
        `error` tells, found nothing or other content name nothing the
        worker can use: flushed, so that the offloader's cache lets their
        content go up anew with the next call that sends it."""
        lost = _lost_keys(error, keys)
        if not lost:
            return
        with self._lock:
            self._kept.difference_update(lost)
            self.offloader.flush_keys(lost)

    def flush_all(self):
        """Deletes every key still stored (the client is left)."""
        with self._lock:
            self._kept.clear()
            self.offloader.flush_all()
