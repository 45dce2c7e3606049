"""Calling the user's handler and turning its result into chunks."""

import typing

import pytest

import ostrel.serve as serve


class Calls:
    """Handlers that record how they were called."""

    def __init__(self):
        self.seen = []

    def prompt_only(self, prompt):
        self.seen.append((prompt,))
        return "one"

    def both(self, prompt, history):
        self.seen.append((prompt, history))
        raise TypeError("inside the handler")

    def star(self, *args):
        self.seen.append(args)
        return "star"


def test_handler_forms():
    calls = Calls()
    history = [{"role": "user", "content": "x"}]
    assert serve._call_handler(calls.prompt_only, "p", history) == "one"
    assert serve._call_handler(calls.star, "p", history) == "star"
    assert calls.seen == [("p",), ("p", history)]
    assert calls.seen[1][1] is history


def test_type_error_inside_a_handler_gets_a_second_call():
    calls = Calls()
    with pytest.raises(TypeError, match="missing 1 required positional argument") as raised:
        serve._call_handler(calls.both, "p", [])
    assert calls.seen == [("p", [])]
    assert str(raised.value.__context__) == "inside the handler"


def test_other_errors_pass_after_one_call():
    seen = []

    def handler(prompt, history):
        seen.append(prompt)
        raise ValueError("bad")

    with pytest.raises(ValueError, match="bad"):
        serve._call_handler(handler, "p", [])
    assert seen == ["p"]


class Text(str):
    pass


@pytest.mark.parametrize(
    "response, chunks",
    [
        ("hello", ["hello"]),
        ("", [""]),
        ([], []),
        (["a", 1, None], ["a", "1", "None"]),
        (None, ["None"]),
        (42, ["42"]),
        ({"k": 1, "j": 2}, ["k", "j"]),
        (b"hi", ["104", "105"]),
        ((c for c in "ab"), ["a", "b"]),
    ],
)
def test_chunks_of_a_response(response, chunks):
    assert list(serve._iter_response(response)) == chunks


def test_chunks_are_lazy_and_keep_text_subclasses():
    produced = []
    marked = Text("b")

    def answer():
        for chunk in ["a", marked, 3]:
            produced.append(chunk)
            yield chunk

    class Broken:
        def __iter__(self):
            raise AssertionError("looked at too early")

    serve._iter_response(Broken())
    chunks = serve._iter_response(answer())
    assert isinstance(chunks, typing.Iterable) and iter(chunks) is chunks
    assert next(chunks) == "a" and produced == ["a"]
    assert next(chunks) is marked and produced == ["a", marked]
    assert list(chunks) == ["3"] and list(chunks) == []


class Stops:
    def __str__(self):
        raise StopIteration


class Indexable:
    def __getitem__(self, index):
        raise AssertionError("indexing is not iteration")


def test_only_the_iteration_protocol_counts():
    assert list(serve._iter_response(Indexable()))[0].startswith("<")


def test_failures_reach_the_consumer_and_end_the_sequence():
    def answer():
        yield "kept"
        raise KeyError("late")

    chunks = serve._iter_response(answer())
    assert next(chunks) == "kept"
    with pytest.raises(KeyError, match="late"):
        next(chunks)
    assert list(chunks) == []

    # As in a generator, a StopIteration raised inside does not end the
    # sequence quietly.
    chunks = serve._iter_response(["a", Stops()])
    assert next(chunks) == "a"
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as raised:
        next(chunks)
    assert isinstance(raised.value.__cause__, StopIteration)
    assert list(chunks) == []


def test_sequence_cannot_be_reentered():
    def answer():
        yield next(chunks)

    chunks = serve._iter_response(answer())
    with pytest.raises(ValueError, match="already executing"):
        next(chunks)
