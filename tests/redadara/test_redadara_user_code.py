import os
import site
import sysconfig

import pytest

import ostrel.redadara as redadara

PACKAGE_DIR = os.path.dirname(os.path.abspath(redadara.__file__))


def sysconfig_dirs():
    paths = sysconfig.get_paths()
    return {os.path.abspath(paths[k]) for k in ("stdlib", "platstdlib", "purelib", "platlib")}


def test_exclude_prefixes():
    prefixes = redadara._compute_exclude_prefixes()
    expected = sysconfig_dirs() | {PACKAGE_DIR, os.path.abspath(site.getusersitepackages())}
    expected |= {os.path.abspath(p) for p in site.getsitepackages()}
    assert type(prefixes) is tuple and set(prefixes) == expected
    assert len(prefixes) == len(expected)  # no duplicates
    lengths = [len(p) for p in prefixes]
    assert lengths == sorted(lengths, reverse=True)
    assert all(type(p) is str and not p.endswith(os.sep) for p in prefixes)


def test_exclude_prefixes_when_site_packages_fail(monkeypatch):
    def broken():
        raise RuntimeError("no site packages")

    monkeypatch.setattr(site, "getsitepackages", broken)
    # The user's site directory comes after the failing call and is skipped too.
    monkeypatch.setattr(site, "getusersitepackages", lambda: "/nowhere/user-site")
    assert set(redadara._compute_exclude_prefixes()) == sysconfig_dirs() | {PACKAGE_DIR}


def test_user_site_directory_is_excluded_even_if_missing(monkeypatch):
    monkeypatch.setattr(site, "getusersitepackages", lambda: "/nowhere//user-site/")
    assert "/nowhere/user-site" in redadara._compute_exclude_prefixes()


def user_code_cases():
    purelib = sysconfig.get_paths()["purelib"]
    return [
        ("", False),
        (None, False),
        ("<stdin>", False),
        ("<frozen os>", False),
        (os.__file__, False),
        (sysconfig.__file__, False),
        (os.path.join(purelib, "somepkg", "mod.py"), False),
        (os.path.join(site.getusersitepackages(), "pkg", "mod.py"), False),
        (redadara.__file__, False),
        (os.path.join(PACKAGE_DIR, "client.py"), False),
        (purelib + "-extra/mod.py", False),  # a plain string prefix, no separator boundary
        (purelib + "//pkg/../mod.py", False),  # normalised before the test
        (__file__, True),
    ]


@pytest.mark.parametrize(("filename", "expected"), user_code_cases())
def test_check_user_code(monitor, filename, expected):
    assert monitor._check_user_code(filename) is expected
    assert monitor._is_user_code(filename) is expected
    assert monitor._filename_cache[filename] is expected


def test_project_script_is_user_code(monitor, tmp_path):
    assert monitor._is_user_code(str(tmp_path / "project" / "script.py")) is True


def test_symbolic_link_is_judged_by_its_own_path(monitor, tmp_path):
    link = tmp_path / "vendored"
    link.symlink_to(sysconfig.get_paths()["purelib"], target_is_directory=True)
    assert monitor._is_user_code(str(link / "somepkg" / "mod.py")) is True
    inside = tmp_path / "inside.py"
    inside.symlink_to(redadara.__file__)
    assert monitor._is_user_code(str(inside)) is True


def test_relative_names_are_cached_as_given(monitor, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert monitor._is_user_code("script.py") is True
    monkeypatch.chdir(PACKAGE_DIR)
    assert monitor._check_user_code("script.py") is False
    assert monitor._is_user_code("script.py") is True  # the first verdict stays
    assert monitor._is_user_code(str(tmp_path / "script.py")) is True
    assert set(monitor._filename_cache) == {"script.py", str(tmp_path / "script.py")}


def test_verdicts_are_cached_per_name(monitor, monkeypatch):
    calls = []

    def check(filename):
        calls.append(filename)
        return filename == "mine.py"

    monkeypatch.setattr(monitor, "_check_user_code", check)
    for _ in range(3):
        assert monitor._is_user_code("mine.py") is True
        assert monitor._is_user_code(None) is False
    assert calls == ["mine.py", None]
    monitor._filename_cache["forced.py"] = False
    assert monitor._is_user_code("forced.py") is False and len(calls) == 2


@pytest.mark.parametrize(("bad", "error"), [
    (42, AttributeError), (b"/bytes/name.py", TypeError), (["x.py"], TypeError),
])
def test_bad_names_raise_and_cache_nothing(monitor, bad, error):
    with pytest.raises(error):
        monitor._is_user_code(bad)
    assert monitor._filename_cache == {}


def test_prefixes_are_fixed_per_monitor(monitor):
    assert monitor._exclude_prefixes == redadara._compute_exclude_prefixes()
    monitor._exclude_prefixes = ("/work",)
    assert monitor._check_user_code("/workshop/x.py") is False
    assert monitor._check_user_code(os.__file__) is True
