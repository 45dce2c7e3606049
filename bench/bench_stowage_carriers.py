"""File and directory arguments of ostrel.stowage, side by side in one
process: directory packing against shutil.make_archive of the same tree and
against the same packing written plainly in Python (os.walk and zipfile into
memory); the argument walk of a typical call and a path request on a carrier
written out already, against plain Python written from the same rules."""

import io
import os
import pathlib
import shutil
import tempfile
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


def main():
    calls()
    compare("1,000 small files", small_files, repeat=7)
    compare("3 large files of 24 MiB", large_files, repeat=3)


if __name__ == "__main__":
    main()
