"""Which call arguments count as local files and directories, and how
resolve_file_args walks a call's arguments into carriers."""

import collections
import os
import re
import types
from pathlib import Path

import pytest

import ostrel.stowage as s


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A working directory with a file, a directory and links to both."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.csv").write_bytes(b"a,b\n1,2\n")
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "x.txt").write_bytes(b"x")
    (tmp_path / "data" / "y.txt").write_bytes(b"y")
    os.symlink("data.csv", tmp_path / "file-link")
    os.symlink("data", tmp_path / "dir-link")
    os.symlink("missing", tmp_path / "dangling")
    # Relative paths that read like URLs, and a directory named "~".
    for scheme in ("http:", "https:", "s3:", "gs:", "HTTP:"):
        (tmp_path / scheme).mkdir()
        (tmp_path / scheme / "x").write_bytes(b"")
    (tmp_path / "~").mkdir()
    (tmp_path / "~" / "notes").write_bytes(b"")
    return tmp_path


class Text(str):
    pass


class PathOfMine(os.PathLike):
    def __fspath__(self):
        return "./data.csv"


def padded(target, length):
    """`target` in the working directory, written with `length` characters."""
    text = "." + "/" * (length - 1 - len(target)) + target
    assert len(text) == length
    return text


@pytest.mark.parametrize(("value", "is_file", "is_dir"), [
    (Path("data.csv"), True, False),         # a Path needs no separator
    ("data.csv", False, False),              # a bare name is not taken for a path
    ("./data.csv", True, False),
    (Text("./data.csv"), True, False),       # str subclasses count as str
    ("data", False, False),
    ("data/", False, True),
    ("./data", False, True),
    (Path("data"), False, True),
    ("./file-link", True, False),            # links are followed
    ("./dir-link", False, True),
    ("./dangling", False, False),
    (Path("dangling"), False, False),
    (Path("missing.csv"), False, False),
    ("./missing.csv", False, False),
    ("http://x", False, False),              # URL schemes are never paths...
    ("https://x", False, False),
    ("s3://x", False, False),
    ("gs://x", False, False),
    ("HTTP://x", True, False),               # ...compared case-sensitively
    ("~/notes", True, False),                # no home-directory expansion
    ("./data\0.csv", False, False),          # cannot be examined: not a file
    (b"./data.csv", False, False),           # bytes and other path-likes are not looked at
    (PathOfMine(), False, False),
    (s._RemoteFile(b"", "data.csv"), False, False),
    (42, False, False),
    (None, False, False),
    # pseudo file systems hold views of this machine, not data to send
    ("/proc", False, False),
    ("/proc/self/status", False, False),
    (Path("/proc/cpuinfo"), False, False),
    ("/sys/kernel", False, False),
    (Path("/dev"), False, False),            # devtmpfs, or a container's tmpfs
    ("/dev/null", False, False),
])
def test_detection(tree, value, is_file, is_dir):
    assert s._is_local_file(value) is is_file
    assert s._is_local_dir(value) is is_dir


def test_a_string_of_4095_characters_is_still_tested(tree):
    assert s._is_local_file(padded("data.csv", 4095)) is True
    assert s._is_local_dir(padded("data", 4095)) is True


@pytest.mark.parametrize("length", [4096, 5000])
def test_strings_of_4096_characters_or_more_are_never_paths(tree, monkeypatch, length):
    # The kernel refuses such paths too; what matters is that they are not asked about.
    monkeypatch.setattr(os.path, "isfile", lambda p: True)
    monkeypatch.setattr(os.path, "isdir", lambda p: True)
    assert s._is_local_file(padded("data.csv", length)) is False
    assert s._is_local_dir(padded("data", length)) is False


@pytest.mark.parametrize(("text", "written"), [
    ("a/b", True), ("/", True), ("ab", False), ("", False), ("a\\b", False), (Text("x/"), True),
])
def test_string_written_as_path(text, written):
    assert s._string_written_as_path(text) is written
    assert s._string_written_as_path(obj=text) is written


def test_strings_reach_the_file_system_only_after_the_cheap_tests(tree, monkeypatch):
    asked = []
    monkeypatch.setattr(os.path, "isfile", lambda p: asked.append(p) or False)
    monkeypatch.setattr(os.path, "isdir", lambda p: asked.append(p) or False)
    for value in ("data.csv", "http://x/y", "x" * 4096 + "/", 7, b"./a"):
        s.resolve_file_args((value,), {})
    assert asked == []
    s.resolve_file_args(("./data.csv",), {})
    assert asked == ["./data.csv", "./data.csv"]


def test_a_replaced_os_stat_is_obeyed(tree, monkeypatch):
    real, asked = os.stat, []

    def recording_stat(path, *args, **kwargs):
        asked.append(path)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", recording_stat)
    assert s._is_local_file("./data.csv") is True and s._is_local_dir("./data") is True
    assert asked == ["./data.csv", "./data"]


def test_replacements_on_the_module_are_obeyed(tree, monkeypatch):
    monkeypatch.setattr(s, "_string_written_as_path", lambda obj: True)
    assert s._is_local_file("data.csv") is True
    monkeypatch.setattr(s, "_is_local_file", lambda obj: obj == "pick me")
    monkeypatch.setattr(s, "_resolve_one", lambda obj: ("carrier", obj))
    assert s.resolve_file_args(("pick me", "./data.csv"), {}) == ((("carrier", "pick me"), "./data.csv"), {}, 1)


# -- the walk -----------------------------------------------------------------

def test_empty_call():
    args, kwargs, found = s.resolve_file_args((), {})
    assert (args, kwargs, found) == ((), {}, 0)


def test_values_without_paths_come_back_and_containers_are_new(tree):
    class Listed(list):
        pass

    class Mapped(dict):
        pass

    marker, items, pair, table = object(), [1, "x"], (2, 3), {"k": 4}
    listed, mapped, frozen = Listed([5]), Mapped(a=6), frozenset({"./data.csv"})
    args, kwargs, found = s.resolve_file_args((marker, items, pair, listed), dict(t=table, m=mapped, f=frozen))
    assert found == 0
    assert args[0] is marker and kwargs["f"] is frozen
    assert args[1] == items and args[1] is not items and type(args[1]) is list
    assert args[2] == pair and args[2] is not pair and type(args[2]) is tuple
    assert type(args[3]) is Listed and args[3] == [5]
    assert type(kwargs["t"]) is dict and kwargs["t"] is not table
    assert type(kwargs["m"]) is dict and kwargs["m"] == {"a": 6}


def test_files_among_arguments_and_items(tree):
    args, kwargs, found = s.resolve_file_args(("./data.csv", 7), {"opts": {"input": "./data/x.txt", "n": 1}})
    assert found == 2
    assert repr(args[0]) == "RemoteFile('data.csv', 8 bytes)" and args[1] == 7
    assert repr(kwargs["opts"]["input"]) == "RemoteFile('x.txt', 1 bytes)" and kwargs["opts"]["n"] == 1


def test_one_container_level_is_looked_into(tree):
    inner, inner_dict = ["./data.csv"], {"p": "./data.csv"}
    args, _, found = s.resolve_file_args(([Path("data.csv"), "data/", 3, inner, inner_dict],), {})
    converted = args[0]
    assert found == 2
    assert isinstance(converted[0], s._RemoteFile) and isinstance(converted[1], s._RemoteDir)
    assert converted[2] == 3 and converted[3] is inner and converted[4] is inner_dict


def test_dict_keys_are_not_walked(tree):
    _, kwargs, found = s.resolve_file_args((), {"d": {"./data.csv": "./data.csv"}})
    (key, value), = kwargs["d"].items()
    assert found == 1 and key == "./data.csv" and isinstance(value, s._RemoteFile)


def test_the_same_path_twice_gives_two_carriers(tree):
    shared = ["./data.csv"]
    args, _, found = s.resolve_file_args(("./data.csv", "./data.csv", shared, shared), {})
    assert found == 4
    assert args[0] is not args[1] and args[2] is not args[3]


def test_a_directory_counts_once(tree):
    args, _, found = s.resolve_file_args(("./data",), {})
    assert found == 1 and args[0]._file_count == 2


@pytest.mark.parametrize(("value", "name"), [
    ("./data.csv", "data.csv"),
    (Path("data.csv"), "data.csv"),
    ("data/", "data"),
    ("data//", "data"),
    ("./data", "data"),
    (Path("data/"), "data"),
    ("./dir-link", "dir-link"),
    ("./file-link", "file-link"),
])
def test_carrier_names(tree, value, name):
    (carrier,), _, _ = s.resolve_file_args((value,), {})
    assert (carrier._filename if isinstance(carrier, s._RemoteFile) else carrier._dirname) == name


@pytest.mark.parametrize("value", [
    # a relative name: the carrier keeps it as given, the str or the path
    "./data.csv", "data/", Path("data.csv"), Path("data"), Text("./data.csv"),
])
def test_a_relative_name_is_kept_as_given(tree, value):
    (carrier,), _, _ = s.resolve_file_args((value,), {})
    assert carrier._given_name is value


@pytest.mark.parametrize("make", [
    # an absolute name never travels: the carrier pickles as it always did
    lambda tree: str(tree / "data.csv"),
    lambda tree: tree / "data",
])
def test_an_absolute_name_is_not_kept(tree, make):
    (carrier,), _, _ = s.resolve_file_args((make(tree),), {})
    assert "_given_name" not in vars(carrier)
    assert set(vars(carrier)) in ({"_data", "_filename", "_path"},
                                  {"_data", "_dirname", "_file_count", "_path"})


def test_carriers_passed_again_are_left_alone(tree):
    (carrier,), _, _ = s.resolve_file_args(("./data.csv",), {})
    again, _, found = s.resolve_file_args((carrier, [carrier]), {})
    assert found == 0 and again[0] is carrier and again[1][0] is carrier


def test_named_tuples_are_rebuilt_with_their_fields(tree):
    Pair = collections.namedtuple("Pair", "source count")
    Single = collections.namedtuple("Single", "source")
    (pair, single), _, found = s.resolve_file_args((Pair("./data.csv", 3), Single("./data.csv")), {})
    assert found == 2
    assert type(pair) is Pair and isinstance(pair.source, s._RemoteFile) and pair.count == 3
    assert type(single) is Single and isinstance(single.source, s._RemoteFile)


def test_arguments_as_a_list_and_a_dict_subclass(tree):
    args, kwargs, found = s.resolve_file_args(["./data.csv"], collections.OrderedDict(b=1, a=2))
    assert found == 1 and type(args) is tuple and list(kwargs) == ["b", "a"] and type(kwargs) is dict


# what goes where the tuple and the dict go -> the end of the error's text
REFUSED = [
    ("./notes.txt", {}, "'args' must be a tuple or list, not str"),  # walked char by char
    ("/", {}, "'args' must be a tuple or list, not str"),            # the root, packed
    (Path("data"), {}, "'args' must be a tuple or list, not PosixPath"),
    (iter(["./data.csv"]), {}, "'args' must be a tuple or list, not list_iterator"),
    ((), None, "'kwargs' must be a dict, not NoneType"),
    (("./data.csv",), [("out", "./data.csv")], "'kwargs' must be a dict, not list"),
    (("./data.csv",), types.MappingProxyType({}), "'kwargs' must be a dict, not mappingproxy"),
]


@pytest.mark.parametrize(("args", "kwargs", "error"), REFUSED)
def test_other_than_a_tuple_and_a_dict_is_refused_before_any_file(tree, monkeypatch, args,
                                                                   kwargs, error):
    asked = []
    for test in ("_is_local_file", "_is_local_dir", "_resolve_one"):
        monkeypatch.setattr(s, test, lambda obj, _test=test: asked.append((_test, obj)))
    with pytest.raises(TypeError, match=re.escape(f"resolve_file_args() argument {error}")):
        s.resolve_file_args(args, kwargs)
    assert asked == []


def test_errors_while_building_a_carrier_propagate(tree, monkeypatch):
    def refuse(self):
        raise PermissionError(13, "Permission denied", str(self))

    monkeypatch.setattr(Path, "read_bytes", refuse)
    with pytest.raises(PermissionError):
        s.resolve_file_args(("./data.csv",), {})


def test_pseudo_file_systems_are_neither_carried_nor_counted(tree):
    values = ("/proc", Path("/sys"), "/dev", "/proc/self/status", "./data.csv")
    args, _, found = s.resolve_file_args(values, {})
    assert args[:4] == values[:4] and isinstance(args[4], s._RemoteFile) and found == 1
    assert s._resolve_one("/proc/self/status") == "/proc/self/status"


def test_resolve_one_makes_no_string_tests_of_its_own(tree):
    carrier = s._resolve_one("data.csv")
    assert isinstance(carrier, s._RemoteFile) and carrier._filename == "data.csv"
    assert s._resolve_one("./missing") == "./missing"
    marker = object()
    assert s._resolve_one(marker) is marker
