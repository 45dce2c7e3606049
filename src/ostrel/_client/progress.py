"""The progress display of the client's uploads to the data store."""

import sys
import time


class _ProgressLine:
    """The progress of one upload as a plain line on standard error, redrawn
    in place on a terminal and written once at the end elsewhere."""

    def __init__(self, label, size):
        self.label, self.size, self.sent = label, size, 0
        self.started = time.monotonic()
        self.live = sys.stderr.isatty()

    def _write(self, text):
        stream = sys.stderr
        stream.write(text)
        stream.flush()

    def _line(self):
        mib = 1 << 20
        share = 100 * self.sent // self.size if self.size else 100
        return f"{self.label}: {self.sent / mib:.1f}/{self.size / mib:.1f} MiB ({share}%)"

    def update(self, n):
        self.sent = n
        if self.live:
            self._write("\r" + self._line())

    def close(self):
        elapsed = time.monotonic() - self.started
        self._write(("\r" if self.live else "") + f"{self._line()} in {elapsed:.1f} s\n")


class _ProgressBar:
    """A tqdm bar for one upload; the offloader reports bytes sent so far."""

    def __init__(self, tqdm, label, size):
        self.bar = tqdm(total=size, desc=label, unit="B", unit_scale=True, unit_divisor=1024,
                        file=sys.stderr, leave=True)

    def update(self, n):
        self.bar.update(n - self.bar.n)

    def close(self):
        self.bar.close()


def _progress_display(label, size):
    """The progress of one upload: a tqdm bar when tqdm is installed, else
    a plain line on standard error."""
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]  # its types are a package apart
    except ImportError:
        return _ProgressLine(label, size)
    return _ProgressBar(tqdm, label, size)
