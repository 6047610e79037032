"""Value conversion: values nested to the limit on small thread stacks,
exceptions raised by a value's own code, and the stored order of sets."""

import collections.abc
import itertools
import json
import textwrap
import traceback

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessaril import GraphNode, ModelConfig, ModelConfigBuilder, NodeId


def roundtrip(value):
    return ModelConfig("c", "1").with_param("k", value).param("k")


# --- Values nested to the limit on small thread stacks ----------------------------

SMALL_STACK = """
import threading
from tessaril import GraphNode, ModelConfig, ModelConfigBuilder, NodeId

def nest(levels, wrap):
    # `levels` containers around an empty one: its innermost level is `levels` deep.
    v = []
    for i in range(levels):
        v = wrap(v, i)
    return v

def same(a, b):
    # Compares two trees without recursing (types and key order included).
    todo = [(a, b)]
    while todo:
        x, y = todo.pop()
        assert type(x) is type(y), (type(x), type(y))
        if isinstance(x, list):
            assert len(x) == len(y)
            todo.extend(zip(x, y))
        elif isinstance(x, dict):
            assert list(x) == list(y)
            todo.extend(zip(x.values(), y.values()))
        else:
            assert x == y
    return True

SHAPES = {
    "list": lambda v, i: [v],
    "dict": lambda v, i: {"k": v},
    "mixed": lambda v, i: [v, i] if i % 2 else {"a": i, "b": v},
}
LIMIT = "Failed to convert value: nesting depth exceeds the limit of 1000 levels"
results = {}

def work():
    for name, wrap in SHAPES.items():
        # 999 levels deep is accepted, 1000 are refused.
        value = nest(999, wrap)
        c = ModelConfig("c", "1").with_param("v", value)
        built = ModelConfigBuilder().name("b").version("1").param("v", value).build()
        node = GraphNode(NodeId(1), "n", c).with_metadata("v", value)
        results[name] = (value, c.param("v"), c.params["v"], built.param("v"), built.params["v"],
                         node.metadata["v"], node.config.param("v"))
        refused = []
        for call in (lambda v: c.with_param("x", v), lambda v: ModelConfigBuilder().param("x", v),
                     lambda v: node.with_metadata("x", v)):
            try:
                call(nest(1000, wrap))
            except ValueError as e:
                refused.append(str(e))
        results[name + " refused"] = refused
        results[name + " unchanged"] = (sorted(c.params), sorted(node.metadata))

threading.stack_size(256 * 1024)
t = threading.Thread(target=work)
t.start()
t.join()
for name in SHAPES:
    value, *back = results[name]
    assert all(same(value, b) for b in back), name
    assert results[name + " refused"] == [LIMIT] * 3, results[name + " refused"]
    assert results[name + " unchanged"] == (["v"], ["v"])
print("ok")
"""


def test_values_at_the_nesting_limit_convert_both_ways_on_a_small_stack(run_python):
    out = run_python(SMALL_STACK, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


# --- Exceptions raised by the value's own code ---------------------------------


def on_call(k, boom, result=None):
    """A function that returns `result` except at its k-th call, where it calls `boom`."""
    calls = itertools.count(1)

    def f(*args):
        if next(calls) == k:
            boom()
        return result(*args) if callable(result) else result

    return f


class ScriptedSeq(collections.abc.Sequence):
    def __init__(self, length, item):
        self.length, self.item = length, item

    def __len__(self):
        return self.length()

    def __getitem__(self, i):
        return self.item(i)


class ClassHook:
    """An object whose __class__ (read by isinstance) runs `hook`."""

    def __init__(self, hook):
        self.hook = hook

    @property
    def __class__(self):
        self.hook()
        return type(self)


class SeqClassHook(ClassHook, collections.abc.Sequence):
    def __len__(self):
        return 1

    def __getitem__(self, i):
        return i


class SetClassHook(set):
    def __init__(self, hook):
        super().__init__([1])
        self.hook = hook

    __class__ = ClassHook.__dict__["__class__"]


class ScriptedMap(collections.abc.Mapping):
    def __init__(self, it, item):
        self.it, self.item = it, item

    def __iter__(self):
        return self.it()

    def __getitem__(self, key):
        return self.item(key)

    def __len__(self):
        return 1


def subclass(base, **methods):
    return type(f"Scripted{base.__name__.title()}", (base,), methods)


def gen_then(boom):
    yield 1
    boom()


class Accepted(list):
    """The stored value when an Exception there is absorbed (an isinstance test counts as false)."""


BOOM = "Failed to convert value: RuntimeError: boom"

# Every place where the conversion runs code of the value: (label, make value
# from boom, the ValueError text when boom raises RuntimeError("boom"), or
# what is stored when the conversion's rules absorb such an Exception).
PLACES = [
    ("Sequence first __len__", lambda b: ScriptedSeq(on_call(1, b, 1), lambda i: i), BOOM),
    ("Sequence second __len__", lambda b: ScriptedSeq(on_call(2, b, 1), lambda i: i), BOOM),
    ("Sequence __getitem__", lambda b: ScriptedSeq(lambda: 1, on_call(1, b)), BOOM),
    ("list subclass __len__", lambda b: subclass(list, __len__=lambda s: b())([1]), BOOM),
    ("tuple subclass __getitem__", lambda b: subclass(tuple, __getitem__=lambda s, i: b())((1,)), BOOM),
    ("dict subclass keys()", lambda b: subclass(dict, keys=lambda s: b())(a=1), BOOM),
    ("dict subclass values()", lambda b: subclass(dict, values=lambda s: b())(a=1), BOOM),
    ("dict subclass __len__", lambda b: subclass(dict, __len__=lambda s: b())(a=1), BOOM),
    ("Mapping iteration for keys()", lambda b: ScriptedMap(on_call(1, b), lambda k: 1), BOOM),
    ("Mapping __getitem__ for values()", lambda b: ScriptedMap(lambda: iter(["a"]), on_call(1, b)), BOOM),
    ("set subclass __iter__", lambda b: subclass(set, __iter__=lambda s: b())([1]), BOOM),
    ("set iteration __next__", lambda b: subclass(set, __iter__=lambda s: gen_then(b))([1]), BOOM),
    ("isinstance Sequence test", lambda b: ClassHook(on_call(1, b)), "Failed to convert value: unsupported type ClassHook"),
    ("isinstance Mapping test", lambda b: ClassHook(on_call(2, b)), "Failed to convert value: unsupported type ClassHook"),
    ("isinstance Sequence re-test", lambda b: SeqClassHook(on_call(2, b)), Accepted([0])),
    ("isinstance test of a set", lambda b: SetClassHook(on_call(1, b)), Accepted([1])),
    ("deep inside containers", lambda b: [1, {"a": (2, [ScriptedSeq(on_call(1, b, 1), lambda i: i)])}], BOOM),
]


def node():
    return GraphNode(NodeId(1), "n", ModelConfig("c", "1"))


# Each entry: (make receiver, convert through it giving the object that holds
# the value, read an object's stored values).
ENTRIES = {
    "with_param": (lambda: ModelConfig("c", "1").with_param("keep", 1),
                   lambda r, v: r.with_param("k", v), lambda r: r.params),
    "builder param": (lambda: ModelConfigBuilder().name("b").version("1").param("keep", 1),
                      lambda r, v: r.param("k", v), lambda r: r.build().params),
    "with_metadata": (lambda: node().with_metadata("keep", 1),
                      lambda r, v: r.with_metadata("k", v), lambda r: r.metadata),
}


@pytest.fixture(params=list(ENTRIES), ids=list(ENTRIES))
def entry(request):
    return ENTRIES[request.param]


@pytest.mark.parametrize("make", [p[1] for p in PLACES], ids=[p[0] for p in PLACES])
@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate_as_themselves(entry, make, raised):
    new_receiver, convert, stored = entry
    receiver = new_receiver()
    exc = raised("stop")

    def boom():
        raise exc

    with pytest.raises(raised) as info:
        convert(receiver, make(boom))
    assert info.value is exc
    assert "boom" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    # The receiver is unchanged and its borrow released.
    assert stored(receiver) == {"keep": 1}
    assert stored(convert(receiver, 2)) == {"keep": 1, "k": 2}


@pytest.mark.parametrize("label, make, outcome", PLACES, ids=[p[0] for p in PLACES])
def test_exceptions_keep_their_conversion_text(entry, label, make, outcome, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: unraisable.append(str(u.exc_value)))
    new_receiver, convert, stored = entry
    receiver = new_receiver()

    def boom():
        raise RuntimeError("boom")

    if isinstance(outcome, Accepted):
        assert stored(convert(receiver, make(boom))) == {"keep": 1, "k": list(outcome)}
    else:
        with pytest.raises(ValueError) as info:
            convert(receiver, make(boom))
        assert type(info.value) is ValueError and str(info.value) == outcome
        assert stored(receiver) == {"keep": 1}
    # An exception of an isinstance test goes to the unraisable hook, as before.
    assert unraisable == (["boom"] if label.startswith("isinstance") else [])


@pytest.mark.parametrize("raised", [GeneratorExit, type("Stop", (BaseException,), {})])
def test_every_base_exception_that_is_no_exception_propagates(raised):
    exc = raised()

    def boom():
        raise exc

    with pytest.raises(raised) as info:
        roundtrip([ScriptedSeq(lambda: 1, on_call(1, boom))])
    assert info.value is exc


def test_exception_subclasses_are_consumed_however_deep_their_base():
    class Deep(LookupError):
        pass

    def boom():
        raise Deep("gone")

    with pytest.raises(ValueError, match="^Failed to convert value: .*Deep: gone$"):
        roundtrip(ScriptedSeq(lambda: 1, on_call(1, boom)))


def test_interrupt_while_importing_the_abstract_classes(run_python):
    # The first conversion that needs collections.abc looks its classes up.
    out = run_python(textwrap.dedent("""
        import sys, types
        from tessaril import ModelConfig

        class Interrupting(types.ModuleType):
            def __getattr__(self, name):
                raise KeyboardInterrupt(name)

        import collections.abc as real
        sys.modules["collections.abc"] = Interrupting("collections.abc")
        c = ModelConfig("c", "1")
        try:
            c.with_param("k", range(2))
        except KeyboardInterrupt as e:
            print("interrupted", e)
        sys.modules["collections.abc"] = real
        print(c.with_param("k", range(2)).param("k"))
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["interrupted Sequence", "[0, 1]"]


# --- Sets and frozensets are stored in one canonical order ---------------------


def text_order(items):
    """Items sorted by the UTF-8 bytes of their JSON text (ints and texts only)."""
    return sorted(items, key=lambda v: json.dumps(v, ensure_ascii=False).encode("utf-8"))



class Same(collections.abc.Mapping):
    """Distinct (identity-hashed) objects that all convert to {"a": 1}."""

    def __getitem__(self, key):
        return {"a": 1}[key]

    def __iter__(self):
        return iter(["a"])

    def __len__(self):
        return 1

    __hash__ = object.__hash__


class PositionalSet(set):
    """A set that is also a registered Sequence, read by position in its own order."""

    def __init__(self, items):
        super().__init__(items)
        self.order = list(items)

    def __getitem__(self, i):
        return self.order[i]


collections.abc.Sequence.register(PositionalSet)


@pytest.mark.parametrize(
    "value, expected",
    [
        (set([1, 9]), [1, 9]),
        (set([9, 1]), [1, 9]),
        (frozenset([9, 1]), [1, 9]),
        ({10, 9, -1, 100}, [-1, 10, 100, 9]),  # text bytes, not numeric order
        ({"z", "é", "Z", "", "a\x00"}, ["", "Z", "a\x00", "z", "é"]),  # unsigned bytes: é after z
        ({2, "a", None, False, 2.5, (1, 2), frozenset({3})}, ["a", 2, 2.5, [1, 2], [3], False, None]),
        ({0.0, -1.5, 1e-5}, [-1.5, 0.0, 1e-5]),  # "-1.5" < "0.0" < "0.00001"
        (frozenset({frozenset({2, 1}), frozenset({0})}), [[0], [1, 2]]),
        ([{"b", "a"}, {"x": frozenset({"z", "y"})}, ("t", {"q", "p"})],
         [["a", "b"], {"x": ["y", "z"]}, ["t", ["p", "q"]]]),
        ({Same(), Same(), Same()}, [{"a": 1}] * 3),
        (PositionalSet(["c", "a", "b"]), ["a", "b", "c"]),
        (set(), []),
        ([3, 1, 2], [3, 1, 2]),  # sequences keep their order
        ((3, 1, 2), [3, 1, 2]),
    ],
)
def test_sets_are_stored_in_text_byte_order(value, expected):
    assert roundtrip(value) == expected


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(st.integers(-(2**63), 2**64 - 1),
                          st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)), max_size=12))
def test_equal_sets_store_alike_whatever_their_history(items):
    expected = text_order(set(items))
    assert roundtrip(set(items)) == expected
    assert roundtrip(set(reversed(items))) == expected
    assert roundtrip(frozenset(items)) == expected


def test_sets_read_back_in_canonical_order_everywhere():
    strings = {"delta", "alpha", "charlie", "bravo"}
    ordered = ["alpha", "bravo", "charlie", "delta"]
    c = ModelConfig("c", "1").with_param("s", strings).with_param("n", {"in": frozenset({3, 2, 1})})
    assert c.param("s") == ordered and c.params == {"n": {"in": [1, 2, 3]}, "s": ordered}
    built = ModelConfigBuilder().name("b").version("1").param("s", strings).build()
    assert built.param("s") == ordered
    node = GraphNode(NodeId(1), "n", c).with_metadata("s", strings)
    assert node.metadata == {"s": ordered}


def test_elements_convert_in_iteration_order_before_sorting():
    class A:
        pass

    class B:
        pass

    s = {A(), B()}
    first = type(next(iter(s))).__qualname__.rpartition(".")[2]
    with pytest.raises(ValueError) as info:
        roundtrip(s)
    assert str(info.value).endswith("." + first)
