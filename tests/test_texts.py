"""Error texts reach Python whole: lone surrogates and NUL characters included."""

import collections.abc

import pytest

from tessaril import GraphNode, ModelConfig, ModelConfigBuilder, NodeId


class Index:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class Failing(collections.abc.Sequence):
    """A sequence whose item access raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.exc


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class Inner:
        pass


Outer.Inner.__qualname__ = "Outer\0Inner"

CONVERSIONS = [
    lambda v: ModelConfig("a", "1.0.0").with_param("k", v),
    lambda v: ModelConfigBuilder().param("k", v),
    lambda v: GraphNode(NodeId(1), "n", ModelConfig("a", "1.0.0")).with_metadata("k", v),
]


@pytest.mark.parametrize("text", ["bad \udc80", "before\0after", "\ud800\0\udfff tail", "plain"])
def test_argument_prefix_keeps_the_whole_text(text):
    with pytest.raises(TypeError) as info:
        NodeId(Index(TypeError(text)))
    assert str(info.value) == f"argument 'value': {text}"
    assert type(info.value) is TypeError


@pytest.mark.parametrize("convert", CONVERSIONS)
@pytest.mark.parametrize(
    "value, text",
    [
        (Failing(ValueError("bad \udc80")), "ValueError: bad \udc80"),
        (Failing(ValueError("before\0after")), "ValueError: before\0after"),
        (Failing(KeyError("\udcff")), "KeyError: '\\udcff'"),
        (Failing(StrFails()), "StrFails: <exception str() failed>"),
        (Outer.Inner(), "unsupported type Outer\0Inner"),
        ({"\udc80": 1}, "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: "
                        "surrogates not allowed"),
    ],
)
def test_conversion_texts_are_whole(convert, value, text):
    with pytest.raises(ValueError) as info:
        convert(value)
    assert str(info.value) == f"Failed to convert value: {text}"
