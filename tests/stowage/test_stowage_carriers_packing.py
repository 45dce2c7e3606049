"""_zip_directory: a directory tree packed into one in-memory ZIP archive."""

import io
import os
import socket
import sys
import zipfile
from pathlib import Path

import pytest

import ostrel.stowage as s

# The same packing written plainly with os.walk and zipfile, which the
# benchmark measures against.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from bench_stowage_carriers import python_zip_directory  # noqa: E402

EMPTY_ARCHIVE = b"PK\x05\x06" + bytes(18)


def members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    for relative, content in {
        "top.txt": b"top\n" * 100,
        ".hidden": b"hidden",
        "a/one.bin": bytes(range(256)) * 20,
        "a/b/two.txt": b"two",
        "a/b/c/empty": b"",
        "z/last.txt": b"z",
    }.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_bytes(content)
    (root / "empty-dir" / "nested-empty").mkdir(parents=True)
    return root


def test_same_archive_as_the_plain_python_packing(tree):
    # Names, order, dates, modes, compression and contents all agree: the
    # archives are byte for byte the same.
    assert s._zip_directory(tree) == python_zip_directory(tree)
    assert s._zip_directory(str(tree)) == python_zip_directory(tree)
    assert s._zip_directory(dir_path=os.fsencode(tree)) == python_zip_directory(tree)


def test_members_are_files_under_their_relative_names(tree):
    data, count = s._zip_directory(tree)
    assert count == 6
    assert members(data) == {
        "top.txt": b"top\n" * 100, ".hidden": b"hidden", "a/one.bin": bytes(range(256)) * 20,
        "a/b/two.txt": b"two", "a/b/c/empty": b"", "z/last.txt": b"z",
    }
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert {info.compress_type for info in archive.infolist()} == {zipfile.ZIP_DEFLATED}
        mode = archive.getinfo("top.txt").external_attr >> 16
        assert mode == os.stat(tree / "top.txt").st_mode


@pytest.mark.parametrize("where", ["empty", "missing", "a file", "/proc", "/sys", "/dev"])
def test_nothing_to_list_gives_an_archive_without_members(tmp_path, where):
    # A pseudo file system (/proc, /sys, /dev) is a view of this machine: not packed.
    target = Path(where) if where.startswith("/") else tmp_path / "target"
    if where == "empty":
        target.mkdir()
    elif where == "a file":
        target.write_bytes(b"not a directory")
    assert s._zip_directory(target) == (EMPTY_ARCHIVE, 0)


def test_links(tree, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_bytes(b"not packed")
    os.symlink(tree / "a" / "b" / "two.txt", tree / "link-to-file")
    os.symlink(outside, tree / "link-to-dir")
    packed = members(s._zip_directory(tree)[0])
    assert packed["link-to-file"] == b"two"
    assert not [name for name in packed if name.startswith("link-to-dir")]


def test_a_dangling_link_raises(tree):
    os.symlink(tree / "gone", tree / "dangling")
    with pytest.raises(FileNotFoundError) as caught:
        s._zip_directory(tree)
    assert caught.value.filename == os.path.join(tree, "dangling")


def test_pipes_and_sockets_are_left_out_and_not_counted(tree):
    os.mkfifo(tree / "a" / "pipe")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tree / "sock"))
    try:
        data, count = s._zip_directory(tree)
    finally:
        listener.close()
    assert count == 6 and "a/pipe" not in members(data) and "sock" not in members(data)


@pytest.mark.parametrize(("mtime", "date_time"), [
    (0, (1980, 1, 1, 0, 0, 0)),                       # 1970
    (-(2 ** 40), (1980, 1, 1, 0, 0, 0)),              # before the calendar can say
    (2 ** 33, (2107, 12, 31, 23, 59, 58)),            # year 2242 (seconds count in twos)
    (2 ** 55, (2107, 12, 31, 23, 59, 58)),            # past any struct tm year
])
def test_modification_times_outside_zip_dates_are_clamped(tmp_path, mtime, date_time):
    (tmp_path / "old").write_bytes(b"x")
    try:
        os.utime(tmp_path / "old", (0, mtime))
    except (OverflowError, OSError):
        pytest.skip("the file system cannot hold this time")
    data, count = s._zip_directory(tmp_path)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert count == 1 and archive.getinfo("old").date_time == date_time


def test_large_files_are_streamed_whole(tmp_path):
    chunk = 1 << 20
    sizes = {"exact": chunk, "over": chunk + 1, "big": 3 * chunk + 12345}
    for name, size in sizes.items():
        (tmp_path / name).write_bytes(os.urandom(size // 2) + bytes(size - size // 2))
    data, count = s._zip_directory(tmp_path)
    packed = members(data)
    assert count == 3
    for name in sizes:
        assert packed[name] == (tmp_path / name).read_bytes()


HOSTILE_NAMES = [
    "with space", "new\nline", "tab\there", "-rf", "--", "...", ".. ", "back\\slash",
    "quote'\"", "ünïcödé ✓", "日本語", "x" * 255, "star*?[]", "$HOME", "C:evil",
]


def test_hostile_names_survive_packing_and_extraction(tmp_path):
    root = tmp_path / "root"
    for index, name in enumerate(HOSTILE_NAMES):
        (root / name).mkdir(parents=True)
        (root / name / name).write_bytes(str(index).encode())
    data, count = s._zip_directory(root)
    assert count == len(HOSTILE_NAMES)
    extracted = Path(os.fspath(s._RemoteDir(data, "root", count)))
    for index, name in enumerate(HOSTILE_NAMES):
        assert (extracted / name / name).read_bytes() == str(index).encode()


def test_a_name_that_is_not_utf8_raises_as_zipfile_does(tmp_path):
    (tmp_path / os.fsdecode(b"bad\xff")).write_bytes(b"x")
    with pytest.raises(UnicodeEncodeError):
        s._zip_directory(tmp_path)
    with pytest.raises(UnicodeEncodeError):
        python_zip_directory(tmp_path)


def test_an_embedded_nul_is_refused():
    with pytest.raises(ValueError):
        s._zip_directory("bad\0path")
