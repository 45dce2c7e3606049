"""parse_requirements_text and merge_environment: local, no request."""

import pytest

from ostrel.pool import merge_environment, parse_requirements_text


@pytest.mark.parametrize("text, specs, ignored", [
    ("", [], []),
    ("\n  \n# only comments\n\t# indented comment\n   #\n", [], []),
    ("numpy==2.1\n", ["numpy==2.1"], []),
    ("numpy  # pinned later\nscipy\t# tab comment\npandas \t # mixed", ["numpy", "scipy", "pandas"], []),
    ("pkg @ https://host/p.zip#sha256=ab\nname#notacomment",
     ["pkg @ https://host/p.zip#sha256=ab", "name#notacomment"], []),
    ("a\t#first #second", ["a"], []),
    ("a #first\t#second", ["a"], []),
    ("-r base.txt  # shared\n--index-url https://idx\n-e .", [],
     ["-r base.txt", "--index-url https://idx", "-e ."]),
    ("torch --extra-index-url https://x", ["torch --extra-index-url https://x"], []),
    ("  Django>=4 ; python_version < '3.14'  ", ["Django>=4 ; python_version < '3.14'"], []),
    ("a\r\nb\rc\x0bd\u2028e", ["a", "b", "c", "d", "e"], []),
    ("a\nA\na\n", ["a", "A", "a"], []),
    ("requests \\\n  >=2", ["requests \\", ">=2"], []),
])
def test_parse_requirements_text(text, specs, ignored):
    result = parse_requirements_text(text)
    assert type(result) is tuple and result == (specs, ignored)


def test_line_ends_do_not_matter():
    text = "a==1 # c\n-r x\n\nb\n"
    assert parse_requirements_text(text.replace("\n", "\r\n")) == parse_requirements_text(text)


@pytest.mark.parametrize("value, error", [
    (None, AttributeError), (["a"], AttributeError), (b"a\nb", TypeError),
])
def test_parse_requirements_text_rejects_what_is_no_text(value, error):
    with pytest.raises(error):
        parse_requirements_text(value)


@pytest.mark.parametrize("env, extras, version, expected", [
    ({}, None, None, ([], None)),
    ({"pip_packages": None, "python_version": ""}, [], "", ([], None)),
    ({"pip_packages": ["a", "b"]}, ["b", "c"], None, (["a", "b", "c"], None)),
    ({"pip_packages": ["numpy"]}, "scipy", None, (["numpy", "scipy"], None)),
    ({"pip_packages": ["numpy"]}, "numpy", None, (["numpy"], None)),
    ({}, ["x", "x"], None, (["x", "x"], None)),
    ({"pip_packages": ["NumPy"]}, ["numpy", "NumPy ", "NumPy"], None, (["NumPy", "numpy", "NumPy "], None)),
    ({"pip_packages": [1, 2.5]}, [1, "1"], None, (["1", "2.5", 1], None)),
    ({"pip_packages": ("a",), "python_version": "3.12"}, ("b",), "", (["a", "b"], "3.12")),
    ({"python_version": "3.12"}, None, "3.13", ([], "3.13")),
    ({"python_version": None}, None, None, ([], None)),
])
def test_merge_environment(env, extras, version, expected):
    assert merge_environment(env, extras, version) == expected


class _Loose(str):
    # Equal to everything, as a str subclass may be: membership must still
    # be decided by == as `in` decides it.
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class _Named:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return _Loose(self.text)


@pytest.mark.parametrize("base, extras", [
    ([f"p{i}" for i in range(30)], [f"p{i}" for i in range(25, 40)] + ["p3", "p3"]),
    ([f"p{i}" for i in range(30)], [_Loose("zz"), "p40", 7, _Loose("p1")]),
    ([_Named("a")] + [f"p{i}" for i in range(30)], ["zz", "p2"]),
])
def test_merge_environment_membership_is_that_of_in(base, extras):
    texts = [str(p) for p in base]
    expected = texts + [e for e in extras if e not in texts]
    merged, _ = merge_environment({"pip_packages": base}, extras)
    assert merged == expected and [type(m) for m in merged] == [type(m) for m in expected]


def test_merge_environment_returns_new_lists_and_changes_nothing():
    env = {"pip_packages": ["a"], "python_version": "3.13"}
    extras = ["b"]
    merged, _ = merge_environment(env, pip_packages=extras)
    merged.append("c")
    alone, _ = merge_environment(env)
    alone.append("d")
    assert env == {"pip_packages": ["a"], "python_version": "3.13"} and extras == ["b"]


def test_merge_environment_reads_the_version_only_when_needed():
    class Env(dict):
        reads = []

        def get(self, key, default=None):
            self.reads.append(key)
            return super().get(key, default)

    merge_environment(Env(python_version="3.12"), None, "3.13")
    assert Env.reads == ["pip_packages"]


@pytest.mark.parametrize("env, extras, error", [
    ([("pip_packages", ["a"])], None, AttributeError),
    ({"pip_packages": 5}, None, TypeError),
    ({}, 5, TypeError),
])
def test_merge_environment_errors(env, extras, error):
    with pytest.raises(error):
        merge_environment(env, extras)
