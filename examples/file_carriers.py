"""A directory argument used by an offloaded call: resolve_file_args packs the
local directory into a carrier, the call travels pickled to a worker process
with its own temporary directory (as it would to the remote worker), and
there the carrier writes the tree out the first time the function uses it as
a path."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

import cloudpickle

import ostrel.stowage as stowage

WORKER = r"""
import sys, cloudpickle
func, args, kwargs = cloudpickle.loads(sys.stdin.buffer.read())
print(func(*args, **kwargs))
"""


def word_counts(corpus, stop_words):
    """The offloaded function: reads a directory tree and a file by path."""
    import os

    with open(stop_words) as handle:
        stop = set(handle.read().split())
    lines = [f"    (running in pid {os.getpid()}, corpus written out at {os.fspath(corpus)})"]
    for root, _dirs, files in sorted(os.walk(corpus)):
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path) as handle:
                words = [w for w in handle.read().split() if w.lower() not in stop]
            lines.append(f"    {os.path.relpath(path, corpus):18} {len(words):3} words")
    return "\n".join(lines)


def main():
    print(f"File carriers: a directory argument crosses to a worker process (this is pid {os.getpid()})")
    with tempfile.TemporaryDirectory() as scratch:
        local = Path(scratch)
        corpus = local / "corpus"
        (corpus / "letters").mkdir(parents=True)
        (corpus / "intro.txt").write_text("The quick brown fox jumps over the lazy dog\n")
        (corpus / "letters" / "a.txt").write_text("A letter to the editor about the weather\n")
        (corpus / ".notes").write_text("hidden files travel too\n")
        (local / "stop.txt").write_text("the a to about over\n")

        args, kwargs, found = stowage.resolve_file_args(
            (f"{corpus}/",), {"stop_words": str(local / "stop.txt")})
        print(f"  resolve_file_args found {found}: {list(args)} and {kwargs}")

        remote_tmp = local / "worker-tmp"
        remote_tmp.mkdir()
        if __name__ != "__main__":  # the worker cannot import this file: ship the function by value
            cloudpickle.register_pickle_by_value(sys.modules[__name__])
        payload = cloudpickle.dumps((word_counts, args, kwargs))
        done = subprocess.run([sys.executable, "-c", WORKER], input=payload, capture_output=True,
                              env={**os.environ, "TMPDIR": str(remote_tmp)}, check=True)
        print(f"  sent {len(payload)} pickled bytes; the worker answered:")
        print(done.stdout.decode().rstrip())
        made = sorted(p.name[: p.name.index("_", 7) + 1] + "…" for p in remote_tmp.iterdir())
        print(f"  the worker's temporary directory now holds {made}; the caller's carriers "
              f"were never written out: {args[0]._path}")


if __name__ == "__main__":
    main()
