import operator

import pytest

from tessaril import NodeId


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize(
    "given, value",
    [(0, 0), (7, 7), (2**64 - 1, 2**64 - 1), (True, 1), (False, 0), (Index(7), 7)],
)
def test_construction(given, value):
    n = NodeId(given)
    assert n.value == value and int(n) == value
    assert repr(n) == str(n) == f"NodeId({value})"
    assert bool(n) is True


def test_keyword_argument():
    assert NodeId(value=5).value == 5


@pytest.mark.parametrize("given", [-1, 2**64, 2**100, -(2**70)])
def test_out_of_range_is_unprefixed_overflow(given):
    with pytest.raises(OverflowError) as info:
        NodeId(given)
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("given", [1.0, "1", NodeId(1), None, Index("x")])
def test_non_index_is_prefixed_type_error(given):
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        NodeId(given)


def test_index_exceptions():
    class MyTypeError(TypeError):
        pass

    with pytest.raises(MyTypeError) as info:
        NodeId(RaisingIndex(MyTypeError("own")))
    assert str(info.value) == "own"

    cause = ValueError("cause")
    inner = TypeError("inner")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        NodeId(RaisingIndex(inner))
    assert str(info.value) == "argument 'value': inner"
    assert info.value.__cause__ is cause

    with pytest.raises(TypeError) as info:
        NodeId(RaisingIndex(TypeError("plain")))
    assert info.value.__cause__ is None and info.value.__suppress_context__

    with pytest.raises(KeyError):
        NodeId(RaisingIndex(KeyError("k")))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: NodeId(), "NodeId.__new__() missing 1 required positional argument: 'value'"),
        (lambda: NodeId(1, 2), "NodeId.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: NodeId(x=1), "NodeId.__new__() got an unexpected keyword argument 'x'"),
        (lambda: NodeId(1, value=2), "NodeId.__new__() got multiple values for argument 'value'"),
        (lambda: NodeId(1.0, x=1), "NodeId.__new__() got an unexpected keyword argument 'x'"),
        (lambda: NodeId(**{"\udcff": 1}), None),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    else:
        assert "unexpected keyword argument" in str(info.value)


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), (0, 0), (2**63 - 1, 2**63 - 1), (2**63, -(2**63)), (2**64 - 2, -2), (2**64 - 1, -2)],
)
def test_hash_is_the_value_as_signed(value, expected):
    assert hash(NodeId(value)) == expected


def test_equality():
    assert NodeId(3) == NodeId(3)
    assert not (NodeId(3) != NodeId(3))
    assert NodeId(3) != NodeId(4)
    assert not (NodeId(3) == 3) and NodeId(3) != 3
    assert not (3 == NodeId(3))


def test_not_equal_propagates_other_operand_errors():
    class Weird:
        def __eq__(self, other):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        NodeId(1) != Weird()


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_no_ordering(op):
    with pytest.raises(TypeError):
        op(NodeId(1), NodeId(2))


def test_dictionary_keys():
    d = {NodeId(1): "a", 5: "int"}
    assert d[NodeId(1)] == "a"
    d[NodeId(5)] = "node"
    assert len(d) == 3 and d[5] == "int"


def test_not_an_index():
    with pytest.raises(TypeError):
        [10, 20][NodeId(1)]
    with pytest.raises(TypeError):
        operator.index(NodeId(1))
