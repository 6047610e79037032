import collections
import collections.abc
import enum
import math
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessaril import ModelConfig, ModelConfigBuilder


def roundtrip(value):
    return ModelConfig("c", "1").with_param("k", value).param("k")


class Outer:
    class Inner:
        pass


class Seq(collections.abc.Sequence):
    """A sequence whose methods can be scripted by the test."""

    def __init__(self, items, lengths=None, on_len=None, on_item=None):
        self.items = items
        self.lengths = list(lengths or [])
        self.on_len = on_len
        self.on_item = on_item

    def __len__(self):
        if self.on_len:
            self.on_len()
        return self.lengths.pop(0) if self.lengths else len(self.items)

    def __getitem__(self, i):
        if self.on_item:
            self.on_item(i)
        return self.items[i]


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None), (True, True), (False, False), (0, 0), (-1, -1), (1.5, 1.5), ("x", "x"),
        (2**64 - 1, 2**64 - 1), (-(2**63), -(2**63)), ("", ""), ("\x00é🙂", "\x00é🙂"),
        ((1, 2), [1, 2]), ([1, 2], [1, 2]), (range(1, 3), [1, 2]), (collections.deque([1, 2]), [1, 2]),
        ([True, [None]], [True, [None]]), (Color.RED, 3), (Seq([1, "a"]), [1, "a"]),
        ({"b": 1, "a": 2}, {"a": 2, "b": 1}), ({}, {}), ([], []),
        (collections.OrderedDict([("z", 1), ("a", 2)]), {"a": 2, "z": 1}),
        (types.MappingProxyType({"y": [1.0]}), {"y": [1.0]}),
    ],
)
def test_roundtrip(value, expected):
    back = roundtrip(value)
    assert back == expected
    assert type(back) is type(expected)


def test_number_kinds_are_kept():
    assert type(roundtrip(1)) is int and type(roundtrip(1.0)) is float
    assert math.copysign(1.0, roundtrip(-0.0)) == -1.0
    assert roundtrip([True])[0] is True
    for special in (float("nan"), float("inf"), float("-inf")):
        assert roundtrip(special) is None


def test_objects_iterate_in_key_byte_order():
    back = roundtrip({"b": 1, "B": 2, "a": 3, "_": 4, "é": 5, "aa": 6})
    assert list(back) == ["B", "_", "a", "aa", "b", "é"]


def test_sets_come_back_in_canonical_order():
    # By the bytes of each element's JSON text, whatever the set's iteration order.
    s = {3, 1, 2, 100, -7}
    assert roundtrip(s) == [-7, 1, 100, 2, 3]
    assert roundtrip(frozenset({"a"})) == ["a"]


def test_later_duplicate_key_wins():
    class Dup(collections.abc.Mapping):
        def keys(self):
            return ["k", "k"]

        def values(self):
            return [1, 2]

        def __len__(self):
            return 2

        def __getitem__(self, k):
            raise KeyError(k)

        def __iter__(self):
            return iter(["k", "k"])

    assert roundtrip(Dup()) == {"k": 2}


class Weird:
    pass


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError


@pytest.mark.parametrize(
    "value, text",
    [
        (2**64, "JSON number out of range"),
        (2**128 - 1, "JSON number out of range"),
        (-(2**63) - 1, "JSON number out of range"),
        (-(2**127), "JSON number out of range"),
        (b"", "invalid type: byte array, expected any valid JSON value"),
        (b"x", "invalid type: byte array, expected any valid JSON value"),
        (bytearray(b"x"), "unexpected type: 'bytearray' object cannot be cast as 'bytes'"),
        ({1: "x"}, "unexpected type: 'int' object cannot be cast as 'str'"),
        (object(), "unsupported type object"),
        (1j, "unsupported type complex"),
        (Weird(), "unsupported type Weird"),
        (Outer.Inner(), "unsupported type Outer.Inner"),
        ([1, [2, {"a": object()}]], "unsupported type object"),
        (Seq([1], on_item=lambda i: (_ for _ in ()).throw(KeyError("k"))), "KeyError: 'k'"),
        (Seq([1, 2, 3], lengths=[2, 3]), "expected sequence of length 2, got 3"),
    ],
)
def test_refused_values(value, text):
    c = ModelConfig("c", "1").with_param("keep", 1)
    with pytest.raises(ValueError) as info:
        c.with_param("k", value)
    assert str(info.value) == f"Failed to convert value: {text}"
    assert c.params == {"keep": 1}


@pytest.mark.parametrize("value", [2**128, -(2**127) - 1, 10**100])
def test_beyond_128_bits_is_the_interpreters_overflow(value):
    with pytest.raises(ValueError, match=r"^Failed to convert value: OverflowError: "):
        ModelConfig("c", "1").with_param("k", value)


def test_lone_surrogate_value():
    with pytest.raises(ValueError, match=r"^Failed to convert value: UnicodeEncodeError: "):
        ModelConfig("c", "1").with_param("k", "\udcff")


def test_short_key_list_is_an_index_error():
    class Short(dict):
        def keys(self):
            return []

    with pytest.raises(ValueError, match=r"^Failed to convert value: IndexError: "):
        ModelConfig("c", "1").with_param("k", Short(a=1))


def test_str_subclass_key_and_exception_str_failure():
    class S(str):
        pass

    assert roundtrip({S("x"): 1}) == {"x": 1}

    with pytest.raises(ValueError) as info:
        roundtrip(Seq([1], on_len=lambda: (_ for _ in ()).throw(BadStr())))
    assert str(info.value) == "Failed to convert value: BadStr: <exception str() failed>"


class BadClass:
    @property
    def __class__(self):
        raise RuntimeError("hook")


def test_isinstance_failure_is_unraisable_and_counts_as_false(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    with pytest.raises(ValueError) as info:
        roundtrip(BadClass())
    assert str(info.value) == "Failed to convert value: unsupported type BadClass"
    assert [str(e) for e in reported] == ["hook", "hook"]


def test_config_basics():
    c = ModelConfig("", "")
    assert repr(c) == "ModelConfig(name='', version='', params=0)"
    assert repr(ModelConfig("it's", "1")) == "ModelConfig(name='it's', version='1', params=0)"
    c = ModelConfig(version="1", name="a")
    assert (c.name, c.version, c.params) == ("a", "1", {})
    assert c.param("missing") is None
    assert str(c) == repr(c)
    assert ModelConfig("a", "1") != ModelConfig("a", "1")


def test_with_param_changes_receiver_and_returns_copy():
    c = ModelConfig("enc", "1.0.0")
    c2 = c.with_param("k", 1)
    assert c2 is not c
    assert c.param("k") == 1 and c2.param("k") == 1
    c.with_param("j", 2)
    assert c2.params == {"k": 1}
    c.with_param("k", 2.5)
    assert c.params == {"k": 2.5, "j": 2} and repr(c).endswith("params=2)")
    chain_start = ModelConfig("x", "1")
    result = chain_start.with_param("a", 1).with_param("b", 2)
    assert chain_start.params == {"a": 1} and result.params == {"a": 1, "b": 2}
    c.with_param("n", None)
    assert c.param("n") is None and "n" in c.params


def test_params_is_a_new_dict():
    c = ModelConfig("a", "1").with_param("l", [1])
    p = c.params
    p["l"].append(2)
    p["new"] = 1
    assert c.params == {"l": [1]}
    assert c.params is not c.params


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: ModelConfig(), TypeError,
         "ModelConfig.__new__() missing 2 required positional arguments: 'name' and 'version'"),
        (lambda: ModelConfig("a"), TypeError,
         "ModelConfig.__new__() missing 1 required positional argument: 'version'"),
        (lambda: ModelConfig(1, 2, x=3), TypeError,
         "ModelConfig.__new__() got an unexpected keyword argument 'x'"),
        (lambda: ModelConfig(1, 2, 3), TypeError,
         "ModelConfig.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: ModelConfig(1, "1"), TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        (lambda: ModelConfig(None, "1.0.0"), TypeError,
         "argument 'name': 'NoneType' object cannot be cast as 'str'"),
        (lambda: ModelConfig("a", 2), TypeError, "argument 'version': 'int' object cannot be cast as 'str'"),
        (lambda: ModelConfig("a", "1").param(k="x"), TypeError,
         "ModelConfig.param() got an unexpected keyword argument 'k'"),
        (lambda: ModelConfig("a", "1").with_param("k", 1, key="z"), TypeError,
         "ModelConfig.with_param() got multiple values for argument 'key'"),
        (lambda: ModelConfig("a", "1").with_param(5, 1), TypeError,
         "argument 'key': 'int' object cannot be cast as 'str'"),
        (lambda: ModelConfig("a", "1").param(5), TypeError, "argument 'key': 'int' object cannot be cast as 'str'"),
        (lambda: ModelConfigBuilder(1), TypeError,
         "ModelConfigBuilder.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: ModelConfigBuilder().build(), ValueError, "name is required"),
        (lambda: ModelConfigBuilder().version("1").build(), ValueError, "name is required"),
        (lambda: ModelConfigBuilder().name("n").build(), ValueError, "version is required"),
        (lambda: ModelConfigBuilder().param("k", b"x"), ValueError,
         "Failed to convert value: invalid type: byte array, expected any valid JSON value"),
        (lambda: ModelConfigBuilder().name(1), TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
    ],
)
def test_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == text


def test_text_arguments_accept_str_subclasses_and_refuse_surrogates():
    class S(str):
        pass

    assert ModelConfig(S("a"), "1").name == "a"
    with pytest.raises(UnicodeEncodeError):
        ModelConfig("\udcff", "1")


def test_builder_setters_leave_receiver_unchanged():
    b1 = ModelConfigBuilder()
    b2 = b1.name("x")
    with pytest.raises(ValueError, match="name is required"):
        b1.build()
    b3 = b2.name("y")
    assert b2.version("1").build().name == "x"
    assert b3.version("1").build().name == "y"
    built = ModelConfigBuilder().name("").version("").param("b", 1).param("a", [2]).param("b", 3)
    c1, c2 = built.build(), built.build()
    assert c1 is not c2 and c1.params == c2.params == {"a": [2], "b": 3}
    c1.with_param("z", 0)
    assert "z" not in c2.params
    assert repr(ModelConfigBuilder()).startswith("<builtins.ModelConfigBuilder object at ")


def test_builder_text_signatures():
    import inspect

    assert str(inspect.signature(ModelConfig)) == "(name, version)"
    assert ModelConfig.__doc__.startswith("Type-safe configuration for AI model components.")
    assert ModelConfig.with_param.__text_signature__ == "(key, value)"
    assert ModelConfigBuilder.build.__text_signature__ == "($self)"
    assert ModelConfig.name.__doc__ == "Component name."


def test_conversion_code_meets_the_exclusive_borrow():
    c = ModelConfig("cfg", "1")
    seen = {}

    def touch():
        for label, action in [
            ("read", lambda: c.name),
            ("with_param", lambda: c.with_param("x", 1)),
            ("equal", lambda: c == c),
        ]:
            try:
                seen[label] = action()
            except RuntimeError as e:
                seen[label] = str(e)

    with pytest.raises(ValueError) as info:
        c.with_param("k", Seq([1], on_len=lambda: (touch(), c.name)))
    assert str(info.value) == "Failed to convert value: RuntimeError: Already mutably borrowed"
    assert seen == {"read": "Already mutably borrowed", "with_param": "Already borrowed", "equal": True}
    with pytest.raises(ValueError) as info:
        c.with_param("k", Seq([1], on_len=lambda: c.with_param("y", 2)))
    assert str(info.value) == "Failed to convert value: RuntimeError: Already borrowed"
    assert c.params == {} and c.with_param("ok", 1).params == {"ok": 1}


def test_builder_param_conversion_meets_the_exclusive_borrow():
    b = ModelConfigBuilder().name("n")
    with pytest.raises(ValueError, match="Already borrowed"):
        b.param("k", Seq([1], on_len=lambda: b.name("again")))
    with pytest.raises(ValueError, match="Already mutably borrowed"):
        b.param("k", Seq([1], on_len=lambda: b.build()))
    assert b.version("1").build().params == {}


DEPTH = """
from tessaril import ModelConfig
deep = []
for _ in range({n}):
    deep = [deep]
try:
    ModelConfig("c", "1").with_param("k", deep)
    print("accepted")
except ValueError as e:
    print(e)
loop = []
loop.append(loop)
try:
    ModelConfig("c", "1").with_param("k", loop)
except ValueError as e:
    print(e)
ok = []
for _ in range(900):
    ok = {{"a": ok}}
c = ModelConfig("c", "1").with_param("k", ok)
print(len(str(c.param("k"))))
"""


@pytest.mark.parametrize("n", [2000, 300_000])
def test_nesting_depth_is_limited(run_python, n):
    out = run_python(DEPTH.format(n=n))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    limit = "Failed to convert value: nesting depth exceeds the limit of 1000 levels"
    assert lines[0] == limit and lines[1] == limit
    assert int(lines[2]) > 900


# --- Parameter lookup against a dict model -------------------------------------

# Keys over a small alphabet share long prefixes (the lookup compares the
# first 8 bytes first), hold NUL bytes and multi-byte characters, and run past
# 63 bytes (where the stored form changes its key token).
lookup_keys = st.text(st.sampled_from("ab\x00\u00e9"), max_size=80)
lookup_values = st.one_of(st.integers(-(2**63), 2**64 - 1), st.text(st.sampled_from('x"\\\x01\u00e9'), max_size=70),
                          st.lists(st.integers(0, 300), max_size=3), st.booleans(), st.none())


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(lookup_keys, lookup_values), max_size=14), st.lists(lookup_keys, max_size=6))
def test_with_param_chains_match_a_dict_in_key_byte_order(changes, probes):
    c = ModelConfig("n", "1")
    model = {}
    for key, value in changes:
        made = c.with_param(key, value)
        model[key] = value
        assert made is not c and made.params == c.params
    expected = sorted(model.items(), key=lambda item: item[0].encode())
    assert list(c.params.items()) == expected
    assert repr(c).endswith(f"params={len(model)})")
    for key in list(model) + probes:
        got = c.param(key)
        assert got == model.get(key) and type(got) is type(model.get(key))
