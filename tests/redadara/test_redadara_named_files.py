"""File and directory arguments where the remote run calls the function:
a relative name the program gave is what the function gets, the content
held under that name in a scratch folder that is the call's working
directory; any other name stays a carrier, which writes itself out into a
temporary directory of its own."""

import io
import os
import pickle
from pathlib import Path

import cloudpickle
import pytest

from ostrel import stowage
from redadara_support import captured, remote_capture, remote_run


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A working directory holding data/a.csv and data/sub/b.csv."""
    (tmp_path / "data" / "sub").mkdir(parents=True)
    (tmp_path / "data" / "a.csv").write_text("x\n1\n")
    (tmp_path / "data" / "sub" / "b.csv").write_text("x\n2\n")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def seen(*args, **kwargs):
    """What a function sees of its path arguments (one level into lists,
    tuples and dicts): each one's type, text and content, and where it
    runs."""
    def look(value):
        if isinstance(value, (list, tuple)):
            return [look(item) for item in value]
        if isinstance(value, dict):
            return {key: look(item) for key, item in value.items()}
        if not isinstance(value, (str, os.PathLike)):
            return value
        path = os.fspath(value)
        content = sorted(os.listdir(path)) if os.path.isdir(path) else Path(path).read_text()
        return type(value).__name__, str(value), content
    return [look(a) for a in args], {key: look(v) for key, v in kwargs.items()}, os.getcwd()


def remotely(func, args, kwargs):
    """func's result where the remote run calls it with the arguments as the
    client sends them (paths as carriers, pickled); what it names of the
    call's objects comes back as the program's arguments."""
    carried = cloudpickle.loads(cloudpickle.dumps(stowage.resolve_file_args(args, kwargs)[:2]))
    reply = remote_capture(func, *carried)
    assert reply[0] == "ok", reply
    objects = remote_run().argument_refs(args, kwargs).objects

    class Loader(pickle.Unpickler):
        def persistent_load(self, ref):
            return objects[ref]

    return Loader(io.BytesIO(reply[1]), buffers=reply[2]).load()[0]


KEPT = [
    # the program's arguments: relative names of files and directories
    pytest.param(("data/a.csv",), {}, id="a str file"),
    pytest.param((Path("data/a.csv"),), {}, id="a Path file"),
    pytest.param(("./data/",), {}, id="a str directory with a trailing slash"),
    pytest.param((Path("data"),), {"extra": "data/sub/b.csv"}, id="a directory and a file in it"),
    pytest.param((["data/a.csv", Path("data/sub")],), {"table": {"b": "./data/sub/b.csv"}},
                 id="in a list and in a dict"),
    pytest.param((("data/a.csv", 3),), {}, id="in a tuple"),
    pytest.param(("data/a.csv", "data/a.csv"), {}, id="the same name twice"),
    pytest.param((Path("."),), {}, id="the working directory itself"),
]


@pytest.mark.parametrize("args, kwargs", KEPT)
def test_a_relative_name_is_what_the_function_gets(folder, args, kwargs):
    here = os.getcwd()
    local_args, local_kwargs, _ = seen(*args, **kwargs)
    remote_args, remote_kwargs, where = remotely(seen, args, kwargs)
    assert (remote_args, remote_kwargs) == (local_args, local_kwargs)
    # The call ran in a scratch folder of its own, removed after it; the
    # worker's own directory is its working directory again.
    assert where != here and os.path.basename(where).startswith("ostrel_call_")
    assert not os.path.exists(where) and os.getcwd() == here


def names(*args):
    return [type(a).__name__ for a in args], os.getcwd()


OTHERS = [
    # an argument whose name does not stay the program's
    pytest.param(lambda folder: str(folder / "data" / "a.csv"), id="an absolute name"),
    pytest.param(lambda folder: "data/../data/a.csv", id="a name with a '..' component"),
    pytest.param(lambda folder: "data/sub/../../data/a.csv", id="a name leaving and coming back"),
]


@pytest.mark.parametrize("make", OTHERS)
def test_any_other_name_stays_a_carrier(folder, make):
    kinds, where = remotely(names, (make(folder), "data/a.csv"), {})
    assert kinds == ["_RemoteFile", "str"]
    assert os.path.basename(where).startswith("ostrel_call_")
    kinds, where = remotely(names, (make(folder),), {})
    assert kinds == ["_RemoteFile"] and where == os.getcwd()  # no folder made for it


def crafted(name, data=b"x\n"):
    carrier = stowage._RemoteFile(data, "x.csv")
    carrier._given_name = name
    return carrier


CRAFTED = [
    # a carrier that claims a name it cannot be held under
    pytest.param(lambda: crafted("../x.csv"), id="a parent component"),
    pytest.param(lambda: crafted("/tmp/x.csv"), id="an absolute name"),
    pytest.param(lambda: crafted(""), id="an empty name"),
    pytest.param(lambda: crafted("."), id="the folder itself for a file"),
    pytest.param(lambda: crafted(b"x.csv"), id="a bytes name"),
    pytest.param(lambda: crafted(7), id="not a path"),
]


@pytest.mark.parametrize("make", CRAFTED)
def test_a_crafted_name_writes_nothing_outside_the_folder(tmp_path, monkeypatch, make):
    monkeypatch.chdir(tmp_path)
    before = set(os.listdir(tmp_path.parent))
    status, (kinds, _), *_ = captured(remote_capture, names, (make(),), {})
    assert status == "ok" and kinds == ["_RemoteFile"]
    assert set(os.listdir(tmp_path.parent)) == before and os.listdir(tmp_path) == []


def test_a_file_at_a_directory_arguments_place_stays_a_carrier(folder):
    # Two carriers claiming one name: the directory's holds it.
    directory, _, _ = stowage.resolve_file_args((Path("data"),), {})
    file = crafted("data")
    status, (kinds, _), *_ = captured(remote_capture, names, (*directory, file), {})
    assert status == "ok" and kinds == ["PosixPath", "_RemoteFile"]
