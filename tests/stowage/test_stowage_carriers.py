"""_RemoteFile and _RemoteDir: carriers that write their content out into a
fresh temporary directory when their path is first asked for."""

import inspect
import io
import os
import pickle
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import cloudpickle
import pytest

import ostrel.stowage as s


def zipped(entries):
    memory = io.BytesIO()
    with zipfile.ZipFile(memory, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries.items():
            archive.writestr(name, content)
    return memory.getvalue()


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file())


# -- descriptions -------------------------------------------------------------

@pytest.mark.parametrize(("carrier", "text"), [
    (s._RemoteFile(b"x" * 1024, "data.csv"), "RemoteFile('data.csv', 1024 bytes)"),
    (s._RemoteFile(b"", "empty"), "RemoteFile('empty', 0 bytes)"),
    (s._RemoteFile(b"abc", "it's"), "RemoteFile(\"it's\", 3 bytes)"),
    (s._RemoteFile(b"abc", "tab\there"), "RemoteFile('tab\\there', 3 bytes)"),
    (s._RemoteDir(b"0123456789", "data", 3), "RemoteDir('data', 3 files, 10 bytes)"),
    (s._RemoteDir(b"PK\x05\x06" + bytes(18), "", 0), "RemoteDir('', 0 files, 22 bytes)"),
])
def test_descriptions_never_touch_the_disk(tmp_root, carrier, text):
    assert repr(carrier) == text
    assert f"{[carrier]}" == f"[{text}]"  # a list shows its items' descriptions
    assert list(tmp_root.iterdir()) == [] and carrier._path is None


def test_the_description_stays_after_the_write_out(tmp_root):
    carrier = s._RemoteFile(b"abc", "data.csv")
    os.fspath(carrier)
    assert repr(carrier) == "RemoteFile('data.csv', 3 bytes)"


def test_constructors_store_their_arguments_unchanged():
    data = b"content"
    file = s._RemoteFile(data, "name")
    assert vars(file) == {"_data": data, "_filename": "name", "_path": None}
    assert file._data is data
    directory = s._RemoteDir(data=data, dirname="d", file_count=2)
    assert vars(directory) == {"_data": data, "_dirname": "d", "_file_count": 2, "_path": None}
    assert isinstance(file, os.PathLike) and isinstance(directory, os.PathLike)


@pytest.mark.parametrize(("obj", "signature"), [
    (s.resolve_file_args, "(args, kwargs)"),
    (s._is_local_file, "(obj)"),
    (s._is_local_dir, "(obj)"),
    (s._string_written_as_path, "(obj)"),
    (s._resolve_one, "(obj)"),
    (s._zip_directory, "(dir_path)"),
    (s._RemoteFile, "(data, filename)"),
    (s._RemoteDir, "(data, dirname, file_count)"),
])
def test_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_the_classes():
    for cls, name in ((s._RemoteFile, "_RemoteFile"), (s._RemoteDir, "_RemoteDir")):
        assert (cls.__module__, cls.__qualname__) == ("ostrel.stowage", name)
        assert issubclass(cls, os.PathLike) and not cls.__abstractmethods__
        own = [key for key in vars(cls) if key in
               ("__init__", "_materialize", "__fspath__", "__str__", "__repr__")]
        assert own == ["__init__", "_materialize", "__fspath__", "__str__", "__repr__"]
    assert type(s._carrier_lock) is type(threading.RLock())


# -- write-out ----------------------------------------------------------------

def test_a_file_is_written_once_into_its_own_directory(tmp_root):
    carrier = s._RemoteFile(b"payload", "data.csv")
    path = os.fspath(carrier)
    directory = Path(path).parent
    assert directory.parent == tmp_root and directory.name.startswith("ostrel_files_")
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    assert Path(path).name == "data.csv" and Path(path).read_bytes() == b"payload"
    assert carrier._path == path
    assert str(carrier) == path and carrier._materialize() == path
    os.remove(path)  # the recorded path stands; nothing is written again
    assert os.fspath(carrier) == path and len(list(tmp_root.iterdir())) == 1


def test_two_carriers_of_one_file_make_two_copies(tmp_root):
    first, second = s._RemoteFile(b"a", "same"), s._RemoteFile(b"a", "same")
    assert os.fspath(first) != os.fspath(second)
    assert len(list(tmp_root.iterdir())) == 2


def test_an_empty_file(tmp_root):
    path = os.fspath(s._RemoteFile(b"", "empty"))
    assert os.path.getsize(path) == 0


def test_a_directory_is_extracted_below_its_name(tmp_root):
    carrier = s._RemoteDir(zipped({"a.txt": b"a", "sub/b.txt": b"b", ".hidden": b"h"}), "data", 3)
    path = os.fspath(carrier)
    assert Path(path).name == "data"
    assert Path(path).parent.name.startswith("ostrel_dirs_") and Path(path).parent.parent == tmp_root
    assert files_below(path) == [".hidden", "a.txt", "sub/b.txt"]
    assert (Path(path) / "sub" / "b.txt").read_bytes() == b"b"


def test_printing_and_formatting_write_out(tmp_root, capsys):
    carrier = s._RemoteFile(b"x", "printed")
    print(carrier)
    assert capsys.readouterr().out.strip() == carrier._path
    other = s._RemoteFile(b"x", "formatted")
    assert f"{other}" == other._path


def test_the_path_protocol_and_text_only(tmp_root):
    carrier = s._RemoteFile(b"x", "data.csv")
    with pytest.raises(AttributeError):
        carrier.endswith(".csv")
    with pytest.raises(AttributeError):
        carrier.read_bytes()
    assert str(carrier).endswith(".csv") and Path(carrier).read_bytes() == b"x"
    with open(carrier, "rb") as handle:
        assert handle.read() == b"x"


def test_an_archive_without_members(tmp_root):
    carrier = s._RemoteDir(zipped({}), "nothing", 0)
    path = os.fspath(carrier)
    assert not os.path.exists(path) and os.path.isdir(os.path.dirname(path))


@pytest.mark.parametrize(("dirname", "returned"), [
    ("", lambda fresh: fresh + os.sep),
    (".", lambda fresh: os.path.join(fresh, ".")),
    ("..", lambda fresh: fresh),  # never the shared directory above
])
def test_directory_names_that_name_no_subdirectory(tmp_root, dirname, returned):
    carrier = s._RemoteDir(zipped({"f": b"1", "g/h": b"2"}), dirname, 2)
    path = os.fspath(carrier)
    (fresh,) = tmp_root.iterdir()
    assert path == returned(str(fresh))
    assert files_below(tmp_root) == [f"{fresh.name}/f", f"{fresh.name}/g/h"]


@pytest.mark.parametrize(("make", "error"), [
    (lambda: s._RemoteFile(b"x", ""), ValueError),
    (lambda: s._RemoteFile(b"x", "."), ValueError),
    (lambda: s._RemoteFile(b"x", ".."), ValueError),
    (lambda: s._RemoteFile(b"x", "a/b"), ValueError),
    (lambda: s._RemoteFile(b"x", "/etc/cron.d/x"), ValueError),
    (lambda: s._RemoteFile(b"x", b"bytes"), TypeError),
    (lambda: s._RemoteDir(zipped({"f": b"1"}), "../../escape", 1), ValueError),
    (lambda: s._RemoteDir(zipped({"f": b"1"}), "/abs", 1), ValueError),
])
def test_names_that_are_not_one_path_component_are_refused(tmp_root, make, error):
    carrier = make()
    with pytest.raises(error):
        os.fspath(carrier)
    assert carrier._path is None and list(tmp_root.iterdir()) == []


def test_a_crafted_archive_stays_inside_its_directory(tmp_root):
    hostile = zipped({"../x": b"up", "/abs/y": b"abs", "a/../../z": b"z", "./w": b"w",
                      "../../../../../../tmp/evil": b"evil"})
    path = os.fspath(s._RemoteDir(hostile, "d", 5))
    (fresh,) = tmp_root.iterdir()
    assert Path(path) == fresh / "d"
    assert files_below(tmp_root) == sorted(
        f"{fresh.name}/d/{name}" for name in ("x", "abs/y", "a/z", "w", "tmp/evil"))


def damaged_crc():
    memory = io.BytesIO()
    with zipfile.ZipFile(memory, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("f", b"A" * 100)
    raw = bytearray(memory.getvalue())
    raw[raw.index(b"A" * 100)] = ord("B")
    return bytes(raw)


@pytest.mark.parametrize("data", [b"not an archive", damaged_crc()], ids=["not a zip", "crc"])
def test_a_failed_write_out_is_removed_and_tried_again(tmp_root, data):
    carrier = s._RemoteDir(data, "d", 1)
    with pytest.raises(zipfile.BadZipFile):
        os.fspath(carrier)
    assert carrier._path is None and list(tmp_root.iterdir()) == []
    carrier._data = zipped({"f": b"fine"})
    assert (Path(os.fspath(carrier)) / "f").read_bytes() == b"fine"


def test_a_failed_file_write_is_tried_again(tmp_root, monkeypatch):
    real = tempfile.mkdtemp
    failures = iter([OSError(28, "No space left on device")])

    def mkdtemp(*args, **kwargs):
        for failure in failures:
            raise failure
        return real(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    carrier = s._RemoteFile(b"x", "f")
    with pytest.raises(OSError):
        os.fspath(carrier)
    assert carrier._path is None
    carrier_without_bytes = s._RemoteFile("text, not bytes", "g")
    with pytest.raises(TypeError):
        os.fspath(carrier_without_bytes)
    assert carrier_without_bytes._path is None and list(tmp_root.iterdir()) == []
    assert Path(os.fspath(carrier)).read_bytes() == b"x"


def test_eight_threads_asking_at_once_write_once(tmp_root, monkeypatch):
    real, made = tempfile.mkdtemp, []

    def slow_mkdtemp(*args, **kwargs):
        time.sleep(0.05)  # widens the window in which a second write-out could start
        made.append(real(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(tempfile, "mkdtemp", slow_mkdtemp)
    for carrier in (s._RemoteFile(b"x" * 10000, "f"), s._RemoteDir(zipped({"a": b"a"}), "d", 1)):
        made.clear()
        start, paths = threading.Barrier(8), []

        def ask():
            start.wait()
            paths.append(os.fspath(carrier))

        threads = [threading.Thread(target=ask) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(made) == 1 and paths == [carrier._path] * 8


def test_a_replaced_materialize_is_obeyed(tmp_root):
    class Elsewhere(s._RemoteFile):
        def _materialize(self):
            return "/elsewhere"

    carrier = Elsewhere(b"x", "f")
    assert os.fspath(carrier) == "/elsewhere" == str(carrier)
    plain = s._RemoteFile(b"x", "f")
    plain._materialize = lambda: "/patched"
    assert os.fspath(plain) == "/patched" and list(tmp_root.iterdir()) == []


# -- pickling and the remote side ---------------------------------------------

def test_carriers_pickle_as_their_class_and_attributes(tmp_root):
    carrier = s._RemoteDir(zipped({"a": b"1"}), "d", 1)
    payload = pickle.dumps(carrier)
    assert b"ostrel.stowage" in payload and b"_RemoteDir" in payload
    copy = pickle.loads(payload)
    assert type(copy) is s._RemoteDir and vars(copy) == vars(carrier)
    os.fspath(carrier)
    assert pickle.loads(pickle.dumps(carrier))._path == carrier._path
    assert cloudpickle.loads(cloudpickle.dumps(carrier))._path == carrier._path


REMOTE_SIDE = r"""
import os, sys, cloudpickle
func, args, kwargs = cloudpickle.loads(sys.stdin.buffer.read())
print(func(*args, **kwargs))
"""


def run_remotely(tmp_path, func, args, kwargs):
    """Runs the call in a fresh interpreter, as the remote worker would, with a
    temporary directory and a working directory of its own."""
    remote_tmp = tmp_path / "remote-tmp"
    remote_tmp.mkdir()
    workdir = tmp_path / "remote-cwd"
    workdir.mkdir()
    done = subprocess.run(
        [sys.executable, "-c", REMOTE_SIDE], input=cloudpickle.dumps((func, args, kwargs)),
        capture_output=True, cwd=workdir, env={**os.environ, "TMPDIR": str(remote_tmp)},
        timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode().strip(), remote_tmp


def test_a_pickled_call_runs_with_its_files_on_the_remote_side(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "corpus" / "sub").mkdir(parents=True)
    (tmp_path / "corpus" / "a.txt").write_text("alpha")
    (tmp_path / "corpus" / "sub" / "b.txt").write_text("beta")
    (tmp_path / "weights.bin").write_bytes(b"\x00\x01")

    def summarise(corpus, *, weights):
        import os
        texts = []
        for root, _dirs, files in sorted(os.walk(corpus)):
            for name in sorted(files):
                with open(os.path.join(root, name)) as handle:
                    texts.append(handle.read())
        with open(weights, "rb") as handle:
            size = len(handle.read())
        return f"{'+'.join(texts)} {size} {str(corpus).startswith(os.environ['TMPDIR'])}"

    args, kwargs, found = s.resolve_file_args(("./corpus",), {"weights": "./weights.bin"})
    assert found == 2
    out, remote_tmp = run_remotely(tmp_path, summarise, args, kwargs)
    assert out == "alpha+beta 2 True"
    made = sorted(remote_tmp.iterdir())
    assert len(made) == 2
    assert made[0].name.startswith("ostrel_dirs_") and made[1].name.startswith("ostrel_files_")
    assert args[0]._path is None  # the caller's carriers were not written out


def test_the_process_exits_cleanly_while_threads_pack_and_write_out(tmp_path):
    # Daemon threads inside the packing and the write-outs when the
    # interpreter ends them must not bring the process down.
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    for index in range(40):
        (tmp_path / "tree" / "sub" / f"f{index}").write_bytes(os.urandom(2000))
    program = (
        "import os, sys, threading, time, ostrel.stowage as s\n"
        "tree = sys.argv[1]\n"
        "def work():\n"
        "    while True:\n"
        "        data, n = s._zip_directory(tree)\n"
        "        os.fspath(s._RemoteDir(data, 'd', n))\n"
        "        s.resolve_file_args((tree, [tree + '/sub/f0']), {})\n"
        "for _ in range(4): threading.Thread(target=work, daemon=True).start()\n"
        "time.sleep(0.05)\n"
    )
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", program, str(tmp_path / "tree")],
                              capture_output=True, timeout=60,
                              env={**os.environ, "TMPDIR": str(tmp_path)})
        assert done.returncode == 0, done.stderr.decode()


def test_repeated_use_keeps_memory_bounded(tmp_path, tmp_root):
    psutil = pytest.importorskip("psutil")
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "big").write_bytes(os.urandom(20000))
    file_path = str(tmp_path / "tree" / "big")

    def rounds(count):
        for _ in range(count):
            args, kwargs, _ = s.resolve_file_args((file_path, [Path(file_path)]), {"d": str(tmp_path / "tree")})
            repr(args), repr(kwargs)
            pickle.loads(pickle.dumps(args[0]))

    rounds(300)
    before = psutil.Process().memory_info().rss
    rounds(3000)  # a leaked copy of the file per round would be 60 MB or more
    assert psutil.Process().memory_info().rss - before < 8 * 2 ** 20
