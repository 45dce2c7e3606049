"""Local files and directories among a call's arguments in the payload
estimate: counted from their entries' metadata as the client will pack
them, before a byte is read, no further than past the limit; a call whose
file arguments are over the limit stays local at once (TOO_LARGE), and the
next call of the function is decided afresh."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import ostrel.redadara as rd
from redadara_support import clean_env

MEMBER = 76  # what an archive adds for one member, besides twice its name


def member(name, size):
    return size + MEMBER + 2 * len(name)


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A working directory holding data.csv (100 bytes) and folder/ with
    a.txt (10), sub/b.txt (20), a link to a.txt, a link to sub, a fifo and
    an empty directory."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.csv").write_bytes(b"x" * 100)
    folder = tmp_path / "folder"
    (folder / "sub").mkdir(parents=True)
    (folder / "empty").mkdir()
    (folder / "a.txt").write_bytes(b"a" * 10)
    (folder / "sub" / "b.txt").write_bytes(b"b" * 20)
    os.symlink("a.txt", folder / "a-link")
    os.symlink("sub", folder / "sub-link")
    os.mkfifo(folder / "pipe")
    return tmp_path


FOLDER = member("a.txt", 10) + member("sub/b.txt", 20) + member("a-link", 10)

# an argument -> the bytes its files add to its own estimate
COUNTED = [
    ("./data.csv", 100),
    (Path("data.csv"), 100),                    # a Path needs no "/"
    ("data.csv", 0),                            # a str does: not a path
    ("./folder", FOLDER),                       # links to directories not entered
    ("./folder/", FOLDER),
    (Path("folder"), FOLDER),
    ("./folder/empty", 0),
    ("./missing.csv", 0),
    ("http://x/data.csv", 0),
    ("./data.csv\0", 0),                        # no path the OS takes
    ("." + "/" * 4096 + "data.csv", 0),         # 4096 characters or more
    (["./data.csv", 3, Path("folder")], 100 + FOLDER),  # one level into a list
    (("./data.csv", "./data.csv"), 200),        # each one packed
    ({"csv": "./data.csv", "./folder": 1}, 100),  # a dict's values, not its keys
    ([["./data.csv"]], 0),                      # two levels down: not sent as a file
    ({"./data.csv"}, 0),                        # a set is not looked into
    ("/dev/null", 0),                           # a device: its path travels
]


@pytest.mark.parametrize(("value", "files"), COUNTED)
def test_file_arguments_count_their_content(monitors, tree, value, files):
    monitor = monitors(policy="off")
    assert monitor._cheap_size((value,), {}) == rd._obj_size(value, 0) + files
    assert monitor._cheap_size((), {"k": value}) == rd._obj_size(value, 0) + files


@pytest.mark.parametrize("value", ["/proc", "/proc/self/status", Path("/sys/kernel"), "/dev",
                                   ["./data.csv", "/proc/meminfo"]])
def test_pseudo_files_keep_the_call_here(monitors, tree, value):
    # This machine's view (its processes, kernel, devices): not sent, and a
    # run elsewhere would read that machine's own; its size is unknown until
    # read. Past any limit.
    monitor = monitors(policy="off")
    assert monitor._cheap_size((value,), {}) > monitor.max_payload_bytes


def test_items_past_the_scan_cap_are_scaled_as_in_the_estimate(monitors, tree, monkeypatch):
    monkeypatch.setattr(rd, "_CONTAINER_SCAN_CAP", 2)
    paths = ["./data.csv", "./data.csv", "./folder/empty", "./folder/empty"]
    assert monitors(policy="off")._cheap_size((paths,), {}) == rd._obj_size(paths, 0) + 400


@pytest.fixture
def sparse_tree(tmp_path):
    """64 files of 1 MiB each, sparse: their size is in their metadata only."""
    folder = tmp_path / "run7"
    folder.mkdir()
    for i in range(64):
        with open(folder / f"part{i:02d}.bin", "wb") as handle:
            handle.truncate(1 << 20)
    return folder


def test_counting_stops_once_past_the_limit(monitors, sparse_tree):
    limit = 4 << 20
    size = monitors(policy="off", max_payload_bytes=limit)._cheap_size((str(sparse_tree),), {})
    assert limit < size <= limit + member("part00.bin", 1 << 20) + len(str(sparse_tree))
    # With room for it, the whole tree.
    whole = monitors(policy="off", max_payload_bytes=1 << 30)._cheap_size((str(sparse_tree),), {})
    assert whole == len(str(sparse_tree)) + 64 * member("part00.bin", 1 << 20)


@pytest.mark.parametrize("limit", [float("inf"), 1e12, 10**40])
def test_limits_of_any_size_and_kind(monitors, tree, limit):
    monitor = monitors(policy="off", max_payload_bytes=limit)
    assert monitor._cheap_size(("./folder",), {}) == len("./folder") + FOLDER


def test_a_tree_of_more_entries_than_the_limit_could_list_is_over_it(monitors, tmp_path):
    for i in range(200):
        (tmp_path / f"d{i}").mkdir()  # no file: no byte to count, but 200 entries
    limit = 100 * MEMBER
    assert monitors(policy="off", max_payload_bytes=limit)._cheap_size((str(tmp_path),), {}) > limit
    assert monitors(policy="off", max_payload_bytes=10**6)._cheap_size((str(tmp_path),), {}) == \
        len(str(tmp_path))


def summarize(folder, scale):
    return scale * sum(len(files) for _, _, files in os.walk(folder))


def test_a_call_over_the_limit_stays_local_and_the_next_is_decided_afresh(monitors, tree,
                                                                          sparse_tree):
    monitor = monitors(policy="always", max_payload_bytes=4 << 20)
    monitor._state_transfer_ok = lambda args, kwargs, is_method=False: True
    for folder, reason in [(str(sparse_tree), rd.Reason.TOO_LARGE),
                           ("./folder", rd.Reason.OFFLOAD_OK),
                           (sparse_tree, rd.Reason.TOO_LARGE)]:
        assert monitor._offload_safety(summarize, (folder, 2.0), {}).reason is reason
    assert monitor._offload_incompatible == set()


PROGRAM = """
import json, os, sys

import numpy as np

import ostrel.redadara as rd
import ostrel.stowage as stowage

monitor = rd.redadara(policy="always", verbose=False)
monitor.max_payload_bytes = 4 << 20

packed = []
zip_directory = stowage._zip_directory
stowage._zip_directory = lambda path: (packed.append(os.path.basename(path)),
                                       zip_directory(path))[1]


def summarize(folder, scale):
    counts = [len(files) for _, _, files in os.walk(folder)]
    return os.getpid(), float(np.sum(counts)) * scale


runs = []
for folder in sys.argv[1:]:
    pid, result = summarize(folder, 2.0)
    runs.append([os.path.basename(folder), pid != os.getpid(), result])
monitor.stop()
print(json.dumps({"runs": runs, "packed": packed}))
"""


def test_a_program_packs_no_tree_over_the_limit(tmp_path, sparse_tree):
    (tmp_path / "small" / "sub").mkdir(parents=True)
    (tmp_path / "small" / "a.txt").write_text("a")
    (tmp_path / "small" / "sub" / "b.txt").write_text("b")
    (tmp_path / "program.py").write_text(textwrap.dedent(PROGRAM))
    folders = [str(sparse_tree), str(tmp_path / "small"), str(sparse_tree)]
    proc = subprocess.run([sys.executable, "program.py", *folders], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120, env=clean_env())
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.splitlines()[-1])
    # The large tree runs here each time, never packed; the small one leaves.
    assert got == {"runs": [["run7", False, 128.0], ["small", True, 4.0],
                            ["run7", False, 128.0]],
                   "packed": ["small"]}
