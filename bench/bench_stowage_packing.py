"""Directory packing of ostrel.stowage against shutil.make_archive of the same
tree, and against the same packing written plainly in Python (os.walk and
zipfile into memory), side by side in one process."""

import io
import os
import shutil
import tempfile
import time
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
    compare("1,000 small files", small_files, repeat=7)
    compare("3 large files of 24 MiB", large_files, repeat=3)


if __name__ == "__main__":
    main()
