"""File and directory arguments of ostrel.stowage, side by side in one
process: directory packing against shutil.make_archive of the same tree and
against the same packing written plainly in Python (os.walk and zipfile into
memory); the argument walk of a typical call and a path request on a carrier
written out already, against plain Python written from the same rules; and,
in a fresh interpreter, the decision on a call under redadara whose
argument is a 600 MiB directory, against packing that directory first."""

import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import timeit
import zipfile

import ostrel.stowage as stowage


def python_zip_directory(dir_path):
    memory = io.BytesIO()
    count = 0
    with zipfile.ZipFile(memory, "w", zipfile.ZIP_DEFLATED) as archive:
        for root, _dirs, files in os.walk(dir_path):
            for name in files:
                full = os.path.join(root, name)
                archive.write(full, os.path.relpath(full, dir_path))
                count += 1
    return memory.getvalue(), count


def py_is_local(obj, test_path, test_str):
    if isinstance(obj, pathlib.Path):
        return test_path(obj)
    if not isinstance(obj, str) or len(obj) >= 4096:
        return False
    if obj.startswith(("http://", "https://", "s3://", "gs://")):
        return False
    if not ("/" in obj or os.sep in obj):
        return False
    return test_str(obj)


def py_resolve_file_args(args, kwargs):
    found = 0

    def walk(obj, depth=0):
        nonlocal found
        if py_is_local(obj, pathlib.Path.is_file, os.path.isfile) or py_is_local(
                obj, pathlib.Path.is_dir, os.path.isdir):
            found += 1
            return stowage._resolve_one(obj)
        if depth > 0:
            return obj
        if isinstance(obj, (list, tuple)):
            return type(obj)([walk(item, depth + 1) for item in obj])
        if isinstance(obj, dict):
            return {key: walk(value, depth + 1) for key, value in obj.items()}
        return obj

    new_args = tuple(walk(a) for a in args)
    new_kwargs = {key: walk(value) for key, value in kwargs.items()}
    return new_args, new_kwargs, found


class PyRemoteFile(os.PathLike):
    def __init__(self, data, filename):
        self._data, self._filename, self._path = data, filename, None

    def _materialize(self):
        if self._path is None:
            raise AssertionError("written out in the benchmark's set-up")
        return self._path

    def __fspath__(self):
        return self._materialize()


def ratio(label, native, python, number):
    t_native = min(timeit.repeat(native, number=number, repeat=9)) / number
    t_python = min(timeit.repeat(python, number=number, repeat=9)) / number
    print(f"{label:34} {t_native * 1e6:8.2f} us   plain Python {t_python * 1e6:8.2f} us "
          f"({t_python / t_native:4.2f}x)")


def calls():
    """A call with the usual arguments (no paths): numbers, text, a list, a
    dict of options, a URL; and the same with a bare file name and a string
    that holds a slash but names nothing."""
    args = (3, 0.5, "model-v2", [1, 2, 3, 4, 5, 6, 7, 8], {"lr": 0.01, "epochs": 10, "tag": "x"})
    kwargs = {"source": "s3://bucket/key", "verbose": True}
    ratio("resolve_file_args, no paths", lambda: stowage.resolve_file_args(args, kwargs),
          lambda: py_resolve_file_args(args, kwargs), 20000)
    probing = (("data.csv", "./no/such/file.csv"), {})
    ratio("resolve_file_args, a missing path", lambda: stowage.resolve_file_args(*probing),
          lambda: py_resolve_file_args(*probing), 20000)
    carrier = stowage._RemoteFile(b"x", "f")
    with tempfile.TemporaryDirectory() as scratch:
        tempfile.tempdir, saved = scratch, tempfile.tempdir
        try:
            os.fspath(carrier)
        finally:
            tempfile.tempdir = saved
        plain = PyRemoteFile(b"x", "f")
        plain._path = carrier._path
        ratio("os.fspath of a written-out carrier", lambda: os.fspath(carrier),
              lambda: os.fspath(plain), 200000)


def small_files(root, count=1000):
    for index in range(count):
        folder = os.path.join(root, f"part{index // 100:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"record{index:04d}.json"), "wb") as out:
            out.write(b'{"id": %d, "values": [%s]}\n' % (index, b", ".join(b"%d" % (index * k) for k in range(40))))


def large_files(root, count=3, size=24 << 20):
    # Half random, half repetitive: neither trivially nor barely compressible.
    for index in range(count):
        with open(os.path.join(root, f"blob{index}.bin"), "wb") as out:
            out.write(os.urandom(size // 2) + (b"ostrel " * (size // 14))[: size - size // 2])


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def compare(label, build, repeat):
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        os.mkdir(tree)
        build(tree)
        base = os.path.join(scratch, "archive")
        assert stowage._zip_directory(tree) == python_zip_directory(tree)
        native = best_of(lambda: stowage._zip_directory(tree), repeat)
        shutil_time = best_of(lambda: shutil.make_archive(base, "zip", root_dir=tree), repeat)
        plain = best_of(lambda: python_zip_directory(tree), repeat)
    print(f"{label:34} _zip_directory {native * 1e3:8.1f} ms   "
          f"shutil.make_archive {shutil_time * 1e3:8.1f} ms ({shutil_time / native:4.2f}x)   "
          f"plain Python {plain * 1e3:8.1f} ms ({plain / native:4.2f}x)")


# A program under redadara(policy="always") calls a heavy function with a
# directory of 600 files of 1 MiB. The files are sparse: the estimate reads
# only their sizes, which are those of real files, and the packing reads
# zeros at the speed of the page cache. Memory is the peak resident size
# above the size just before the call (VmHWM, reset through clear_refs).
LARGE_DIRECTORY = r"""
import json, os, sys, time

import numpy as np

import ostrel.redadara as rd
import ostrel.stowage as stowage

folder = sys.argv[1]
monitor = rd.redadara(policy="always", verbose=False)


def summarize(folder, scale):
    counts = [len(files) for _, _, files in os.walk(folder)]
    return float(np.sum(counts)) * scale


def peak_kib(field="VmHWM"):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def measured(call):
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak starts again from the present size
    start_kib = peak_kib("VmRSS")
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    return seconds, (peak_kib() - start_kib) / 1024


plain = min(measured(lambda: summarize._original(folder, 2.0))[0] for _ in range(5))
decided = [measured(lambda: summarize(folder, 2.0)) for _ in range(5)]
assert monitor._should_offload(summarize._original, (folder, 2.0), {}).reason is rd.Reason.TOO_LARGE
packed = measured(lambda: stowage.resolve_file_args((folder,), {}))
monitor.stop()
print(json.dumps({"plain": plain, "decided": decided, "packed": packed}))
"""


def large_directory_argument():
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "run7")
        os.mkdir(folder)
        for index in range(600):
            with open(os.path.join(folder, f"part{index:03d}.bin"), "wb") as out:
                out.truncate(1 << 20)
        program = os.path.join(scratch, "program.py")
        with open(program, "w") as out:
            out.write(textwrap.dedent(LARGE_DIRECTORY))
        # Five calls in a row: not yet a hot loop, each one decided in full.
        env = dict(os.environ, OSTREL_REDADARA_LOOP_MAX="100")
        done = subprocess.run([sys.executable, program, folder], cwd=scratch, check=True,
                              capture_output=True, text=True, env=env)
    got = json.loads(done.stdout.splitlines()[-1])
    first = got["decided"][0][0] - got["plain"]
    later = min(s for s, _ in got["decided"][1:]) - got["plain"]
    memory = max(m for _, m in got["decided"])
    pack_seconds, pack_memory = got["packed"]
    print(f"a call with a 600 MiB directory, decided TOO_LARGE and run here: first "
          f"{first * 1e3:.2f} ms, then {later * 1e3:.2f} ms beyond the plain call (goal <= 50 ms), "
          f"{memory:.1f} MB extra memory (goal <= 10 MB); packing the directory first "
          f"{pack_seconds * 1e3:.0f} ms ({pack_seconds / first:.0f}x the first decision), "
          f"{pack_memory:.1f} MB")


def main():
    calls()
    compare("1,000 small files", small_files, repeat=7)
    compare("3 large files of 24 MiB", large_files, repeat=3)
    large_directory_argument()


if __name__ == "__main__":
    main()
