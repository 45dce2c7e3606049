"""Reading the session input file: complete lines only, and what each line
means."""

import pytest

import ostrel.serve as serve


@pytest.fixture
def follow(tmp_path):
    """An input file read as the serve loop reads it, and a way to append."""
    path = tmp_path / "input.jsonl"
    path.write_bytes(b"")
    reader = open(path, encoding="utf-8")

    def append(data):
        with open(path, "ab") as file:
            file.write(data)

    yield reader, append
    reader.close()


@pytest.mark.parametrize(
    "appends",
    [
        [(b"", [])],
        [(b"one\ntwo\n", ["one", "two"])],
        [(b"one\ntw", ["one"]), (b"", []), (b"o\n", ["two"])],
        [(b"\n \t\n", ["", " \t"])],
        [(b"crlf\r\nlone cr\rtrailing space \n", ["crlf", "lone cr", "trailing space "])],
        # The driver's write stopped inside a character: the line is
        # unfinished, not invalid.
        [("caf\u00e9 \u2603\n".encode()[:7], []), ("caf\u00e9 \u2603\n".encode()[7:], ["caf\u00e9 \u2603"])],
        [(b"\xc3", []), (b"\xa9\n", ["\u00e9"])],
    ],
    ids=["nothing", "two lines", "unfinished", "blank", "line ends", "split character", "split at start"],
)
def test_only_completed_lines_come_back(follow, appends):
    reader, append = follow
    for data, expected in appends:
        append(data)
        before = reader.tell()
        assert serve._read_new_lines(reader) == expected
        if not expected:
            assert reader.tell() == before


@pytest.mark.parametrize("data", [b"ok\n\xff\n", b"\xc3(\n", b"\xc3"])
def test_bytes_that_are_not_utf8_fail_the_read(follow, data):
    reader, append = follow
    append(data)
    if data == b"\xc3":
        # Not yet: the rest of the character may still come.
        assert serve._read_new_lines(reader) == []
        append(b"x\n")
    with pytest.raises(UnicodeDecodeError):
        serve._read_new_lines(reader)


@pytest.mark.parametrize(
    "line, message",
    [
        ("", None),
        (" \t ", None),
        ("__STOP__", {"stop": True}),
        ("  __STOP__\t", {"stop": True}),
        ("__stop__", {"text": "__stop__"}),
        ('"__STOP__"', {"text": "__STOP__"}),
        ("{}", {}),
        ('{"turn": 3, "extra": [1]}', {"turn": 3, "extra": [1]}),
        ('{"text": "hi", "stop": false}', {"text": "hi", "stop": False}),
        ("42", {"text": "42"}),
        ("2.50", {"text": "2.5"}),
        ("true", {"text": "True"}),
        ("null", {"text": "None"}),
        ("[1, 2]", {"text": "[1, 2]"}),
        ('"two\\nlines \\u00e9"', {"text": "two\nlines \u00e9"}),
        ("{not json at all", {"text": "{not json at all"}),
        ("  plain words  ", {"text": "plain words"}),
    ],
)
def test_parse_input(line, message):
    assert serve._parse_input(line) == message


def test_stop_word_is_read_at_each_use(monkeypatch):
    monkeypatch.setattr(serve, "STOP_LINE", "BYE")
    assert serve._parse_input("BYE") == {"stop": True}
    assert serve._parse_input("__STOP__") == {"text": "__STOP__"}


def test_decoding_errors_other_than_bad_json_propagate():
    with pytest.raises(ValueError, match="integer string conversion"):
        serve._parse_input("9" * 5000)
