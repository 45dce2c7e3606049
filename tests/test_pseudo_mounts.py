"""Device nodes and the kernel's pseudo file systems wherever the machine
mounts them: /dev as devtmpfs (most machines) or as the plain tmpfs that
most containers mount there, and a pseudo file system mounted below the top
of a tree argument. The files of neither are carried (ostrel.stowage) nor
counted as a call's payload (ostrel.redadara), whichever way /dev is
mounted. The container's layout is made in a user and mount namespace of
its own (skipped where the machine allows none): a new root that holds this
machine's folders but a tmpfs on /dev, so that no devtmpfs is in view."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from redadara_support import clean_env

# What each check found, as JSON on the last line. `TREE` holds data in
# "kept", proc mounted on "proc" and a tmpfs of data on "scratch".
PROGRAM = """
import json, os, sys
from pathlib import Path
import ostrel.redadara as rd
import ostrel.stowage as st

tree = Path(sys.argv[1])
dev = ["/dev", *sys.argv[2:]]  # and a regular file there, where one could be made
monitor = rd._RedadaraMonitor(policy="off")
mount = next(line.split(" - ")[1].split()[0] for line in open("/proc/self/mountinfo")
             if line.split()[4] == "/dev")
members = sorted(name for name in __import__("zipfile").ZipFile(
    __import__("io").BytesIO(st._zip_directory(tree)[0])).namelist())
carried = st.resolve_file_args((*dev, str(tree / "kept" / "a")), {})[0]
print(json.dumps({
    "mount": mount,
    "detected": [st._is_local_dir(path) or st._is_local_file(path) for path in dev],
    "dev packed": st._zip_directory(Path("/dev"))[1],
    "carried": [type(value).__name__ for value in carried],
    "dev sent": [monitor._cheap_size((path,), {}) <= monitor.max_payload_bytes
                 for path in dev],
    "tree packed": members,
    "tree sent": monitor._cheap_size((str(tree),), {}) <= monitor.max_payload_bytes,
}))
"""

# The container's layout, made by this script as the namespace's root user.
# `$1`: the folder for the new root; `$2`: the tree; then the command.
CONTAINER = r"""
set -e
root=$1; tree=$2; shift 2
mount -t tmpfs -o mode=755 tmpfs "$root"
for top in /*; do
  [ "$top" = /dev ] && continue
  if [ -d "$top" ] && [ ! -L "$top" ]; then
    mkdir "$root$top"; mount --rbind "$top" "$root$top"
  elif [ -L "$top" ]; then
    ln -s "$(readlink "$top")" "$root$top"
  fi
done
mkdir "$root/dev"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
echo "data, not a device" > "$root/dev/probe"
mount --rbind /proc "$root$tree/proc"
mount -t tmpfs tmpfs "$root$tree/scratch"
echo "data" > "$root$tree/scratch/b"
exec chroot "$root" "$@"
"""

# The host's layout, with the tree's two mounts.
HOST = r"""
set -e
tree=$1; shift
mount --rbind /proc "$tree/proc"
mount -t tmpfs tmpfs "$tree/scratch"
echo "data" > "$tree/scratch/b"
exec "$@"
"""


def namespaced(script, *args):
    """`script` run by sh as root of a user and mount namespace of its own
    (this process's user outside); the process's output."""
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare command")
    probe = subprocess.run([unshare, "-rm", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this machine allows no user and mount namespace: "
                    + probe.stderr.decode(errors="replace").strip())
    return subprocess.run([unshare, "-rm", "sh", "-c", script, "sh", *map(str, args)],
                          capture_output=True, text=True, timeout=120, env=clean_env())


@pytest.mark.parametrize("layout", ["this machine's", "a container's"])
def test_dev_and_pseudo_mounts_below_a_tree_are_neither_carried_nor_sent(tmp_path, layout):
    tree = tmp_path / "tree"
    for folder in ("kept", "proc", "scratch"):
        (tree / folder).mkdir(parents=True)
    (tree / "kept" / "a").write_text("data")
    (tmp_path / "program.py").write_text(textwrap.dedent(PROGRAM))
    command = [sys.executable, tmp_path / "program.py", tree]
    if layout == "a container's":
        (tmp_path / "root").mkdir()
        dev = ["/dev", "/dev/probe"]
        done = namespaced(CONTAINER, tmp_path / "root", tree, *command, "/dev/probe")
    else:
        dev = ["/dev"]  # its files are the machine's: none is made
        done = namespaced(HOST, tree, *command)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    assert found.pop("mount") == ("tmpfs" if layout == "a container's" else
                                  found_mount_of_dev())
    assert found == {
        "detected": [False] * len(dev),
        "dev packed": 0,
        "carried": ["str"] * len(dev) + ["_RemoteFile"],
        "dev sent": [False] * len(dev),
        # proc below the top is passed over; a tmpfs of data is walked
        "tree packed": ["kept/a", "scratch/b"],
        "tree sent": True,
    }


def found_mount_of_dev():
    with open("/proc/self/mountinfo") as table:
        kinds = [line.split(" - ")[1].split()[0] for line in table if line.split()[4] == "/dev"]
    return kinds[-1] if kinds else None
