"""The stable hash against its fixed examples and an independent reference writer."""

import hashlib
import math
import os
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessaril import BuildGraph, ModelConfig, NodeId

EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


# --- A reference writer of the stream, from Python's own float repr ---------

ESCAPES = {0x22: '\\"', 0x5C: "\\\\", 0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r"}


def ref_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if code in ESCAPES:
            out.append(ESCAPES[code])
        elif code < 0x20:
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def ref_float(x):
    if x == 0.0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    text = repr(abs(x))
    mantissa, _, exp = text.partition("e")
    exponent = int(exp) if exp else 0
    whole, _, frac = mantissa.partition(".")
    digits = (whole + frac).lstrip("0")
    # Exponent of the first digit: the position of the point in the mantissa.
    if whole.strip("0"):
        e = len(whole.lstrip("0")) - 1 + exponent
    else:
        e = -(len(frac) - len(frac.lstrip("0")) + 1) + exponent
    digits = digits.rstrip("0") or "0"
    n = len(digits)
    if -5 <= e <= 15:
        if n <= e + 1:
            return sign + digits + "0" * (e + 1 - n) + ".0"
        if e < 0:
            return sign + "0." + "0" * (-e - 1) + digits
        return sign + digits[: e + 1] + "." + digits[e + 1:]
    body = digits[0] + ("." + digits[1:] if n > 1 else "")
    return sign + body + "e" + ("+" if e >= 0 else "-") + str(abs(e))


def ref_value(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return "null" if not math.isfinite(v) else ref_float(v)
    if isinstance(v, str):
        return ref_string(v)
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(ref_value(x) for x in v) + "]"
    if isinstance(v, (set, frozenset)):
        # Elements by the UTF-8 bytes of their own texts.
        return "[" + ",".join(sorted((ref_value(x) for x in v), key=lambda t: t.encode("utf-8"))) + "]"
    if isinstance(v, dict):
        # Later duplicate text keys cannot occur in a dict; order by UTF-8 bytes.
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(ref_string(k) + ":" + ref_value(x) for k, x in items) + "}"
    raise TypeError(type(v))


def ref_config(name, version, params):
    return ('{"name":' + ref_string(name) + ',"version":' + ref_string(version) + ',"params":'
            + ref_value(params) + "}").encode("utf-8")


def ref_stream(nodes, edges):
    out = bytearray()
    for i, (name, cname, version, params) in enumerate(nodes, start=1):
        out += struct.pack("<Q", i) + name.encode("utf-8") + ref_config(cname, version, params)
    for a, b in edges:
        out += struct.pack("<QQ", a, b)
    return bytes(out)


def build(nodes, edges):
    g = BuildGraph()
    for name, cname, version, params in nodes:
        c = ModelConfig(cname, version)
        for k, v in params.items():
            c.with_param(k, v)
        g.add_node(name, c)
    for a, b in edges:
        g.add_edge(NodeId(a), NodeId(b))
    return g


def canonical(params):
    """The canonical text of one configuration named c, version 1, as the module hashes it."""
    g = build([("", "c", "1", params)], [])
    return g, ref_config("c", "1", params)


# --- Fixed examples ------------------------------------------------------------

def worked_example():
    c1 = ModelConfig("encoder", "1.0.0").with_param("d_model", 512).with_param("dropout", 0.1)
    c2 = ModelConfig("decoder", "1.0.0")
    g = BuildGraph()
    a = g.add_node("encoder", c1)
    b = g.add_node("decoder", c2)
    g.add_edge(a, b)
    return g


def test_worked_example():
    g = worked_example()
    stream = (struct.pack("<Q", 1) + b"encoder"
              + b'{"name":"encoder","version":"1.0.0","params":{"d_model":512,"dropout":0.1}}'
              + struct.pack("<Q", 2) + b"decoder" + b'{"name":"decoder","version":"1.0.0","params":{}}'
              + struct.pack("<QQ", 1, 2))
    assert len(stream) == 169
    expected = "2f99e565137d46a802bc8fa427564eef7d2c9d32db6adc8b4ae5bb40bf83bc56"
    assert hashlib.sha256(stream).hexdigest() == expected
    assert g.stable_hash() == expected
    assert repr(g) == "BuildGraph(nodes=2, edges=1, hash='2f99e565')"


def test_small_graphs():
    assert BuildGraph().stable_hash() == EMPTY_HASH
    g = BuildGraph()
    g.add_node("a", ModelConfig("a", "1.0.0"))
    assert g.stable_hash() == "529a6b4868d9c7db278366ffe9bb2181a8197277dde685a4a7c5a057b0e1fafe"
    g = BuildGraph()
    g.add_edge(NodeId(1), NodeId(2))
    assert g.stable_hash() == "0c730b69905c5ef7a4ca5269f72365400bde2dd2c04eaf9bbb3d1c4a265a0131"


def test_every_change_of_the_worked_example_changes_the_hash():
    base = worked_example().stable_hash()

    def variant(first, second, edge=True, d_model=512, enc_name="encoder", cfg_name="encoder"):
        c1 = ModelConfig(cfg_name, "1.0.0").with_param("d_model", d_model).with_param("dropout", 0.1)
        c2 = ModelConfig("decoder", "1.0.0")
        g = BuildGraph()
        made = {}
        for which in (first, second):
            made[which] = g.add_node(enc_name if which == "e" else "decoder", c1 if which == "e" else c2)
        if edge:
            g.add_edge(made["e"], made["d"])
        return g.stable_hash()

    assert variant("e", "d") == base
    others = [variant("d", "e"), variant("e", "d", edge=False), variant("e", "d", d_model=512.0),
              variant("e", "d", enc_name="Encoder"), variant("e", "d", cfg_name="Encoder")]
    assert len(set(others + [base])) == 6


def test_stream_identifies_bytes_not_structure():
    c, d = ModelConfig("c", "1"), ModelConfig("d", "2")
    two = BuildGraph()
    two.add_node("a", c)
    two.add_node("b", d)
    c_text = '{"name":"c","version":"1","params":{}}'
    one = BuildGraph()
    one.add_node("a" + c_text + "\x02" + "\x00" * 7 + "b", d)
    assert one.stable_hash() == two.stable_hash()


def test_metadata_and_outside_changes_do_not_enter():
    g = worked_example()
    before = g.stable_hash()
    g.nodes[0].with_metadata("k", 1)
    assert g.stable_hash() == before == g.stable_hash()


def test_equal_sets_hash_alike_whatever_their_insertion_history():
    # 1 and 9 share a slot of a small set's table, so the two sets iterate differently.
    assert list(set([1, 9])) != list(set([9, 1]))

    def hash_of(value):
        return canonical({"s": value})[0].stable_hash()

    expected = hashlib.sha256(struct.pack("<Q", 1) + b'{"name":"c","version":"1","params":{"s":[1,9]}}').hexdigest()
    assert hash_of(set([1, 9])) == hash_of(set([9, 1])) == hash_of(frozenset([9, 1])) == expected
    assert hash_of([9, 1]) != expected  # a list keeps its order


SEEDED = """
from tessaril import BuildGraph, ModelConfig
c = ModelConfig("c", "1").with_param("s", set(WORDS)).with_param("n", [{"f": frozenset(WORDS[:5])}])
g = BuildGraph()
g.add_node("n", c)
print(g.stable_hash(), c.param("s") == sorted(WORDS), c.params["n"][0]["f"] == sorted(WORDS[:5]))
"""


def test_sets_of_strings_hash_alike_in_every_process(run_python):
    # String hashes, and so set iteration, follow PYTHONHASHSEED.
    words = [f"w{i}" for i in range(40)]
    params = {"s": set(words), "n": [{"f": frozenset(words[:5])}]}
    expected = hashlib.sha256(ref_stream([("n", "c", "1", params)], [])).hexdigest()
    code = SEEDED.replace("WORDS", repr(words))
    seen = set()
    for seed in ["0", "1", "2", "4242"]:
        out = run_python(code, env={**os.environ, "PYTHONHASHSEED": seed})
        assert out.returncode == 0, out.stderr
        seen.add(out.stdout)
    assert seen == {f"{expected} True True\n"}


@pytest.mark.parametrize("length", [55, 56, 63, 64, 119, 120, 127, 128])
def test_padding_boundaries(length):
    # Only edges: 16 bytes each, plus a node whose name fills the rest.
    name_len = length - 8 - len(b'{"name":"","version":"","params":{}}')
    g = BuildGraph()
    g.add_node("x" * name_len, ModelConfig("", ""))
    stream = struct.pack("<Q", 1) + b"x" * name_len + b'{"name":"","version":"","params":{}}'
    assert len(stream) == length
    assert g.stable_hash() == hashlib.sha256(stream).hexdigest()


@pytest.mark.parametrize("edges", [0, 1, 3, 4, 1000])
def test_edge_streams(edges):
    g = BuildGraph()
    pairs = [(i * 7919 % 2**64, (2**64 - 1) - i) for i in range(edges)]
    for a, b in pairs:
        g.add_edge(NodeId(a), NodeId(b))
    assert g.stable_hash() == hashlib.sha256(b"".join(struct.pack("<QQ", a, b) for a, b in pairs)).hexdigest()


FLOATS = [
    (0.0, "0.0"), (-0.0, "-0.0"), (1.0, "1.0"), (-2.5, "-2.5"), (0.1, "0.1"), (512.0, "512.0"),
    (123.456, "123.456"), (0.30000000000000004, "0.30000000000000004"), (1e15, "1000000000000000.0"),
    (1234567890123456.0, "1234567890123456.0"), (float(9007199254740993), "9007199254740992.0"),
    (1e16, "1e+16"), (1.5e16, "1.5e+16"), (1.2345678901234567e19, "1.2345678901234567e+19"),
    (1e-5, "0.00001"), (1.234e-5, "0.00001234"), (1.5e-5, "0.000015"), (0.000123, "0.000123"),
    (0.0001, "0.0001"), (1e-6, "1e-6"), (1e-7, "1e-7"), (1.5e-7, "1.5e-7"), (1e100, "1e+100"),
    (1e-100, "1e-100"), (5e-324, "5e-324"), (2.2250738585072014e-308, "2.2250738585072014e-308"),
    (1.7976931348623157e308, "1.7976931348623157e+308"),
]


@pytest.mark.parametrize("value, text", FLOATS)
def test_float_texts(value, text):
    assert ref_float(value) == text  # the reference writer agrees with the table
    g, _ = canonical({"f": value})
    stream = struct.pack("<Q", 1) + b'{"name":"c","version":"1","params":{"f":' + text.encode() + b"}}"
    assert g.stable_hash() == hashlib.sha256(stream).hexdigest()


@pytest.mark.parametrize(
    "params, text",
    [
        ({}, '{}'),
        ({"i": 512, "f": 512.0, "t": True, "n": None}, '{"f":512.0,"i":512,"n":null,"t":true}'),
        ({"b": 1, "B": 2, "a": 3, "_": 4}, '{"B":2,"_":4,"a":3,"b":1}'),
        ({"l": [1, -2, 2.5, True, None, "x"]}, '{"l":[1,-2,2.5,true,null,"x"]}'),
        ({"o": {"z": 1, "a": {}}, "e": []}, '{"e":[],"o":{"a":{},"z":1}}'),
        ({"s": 'a"b\\c'}, '{"s":"a\\"b\\\\c"}'),
        ({"s": "\t\n\r\x01\x1b/\x7f\u00e9\x08\x0c\x00\x0b"},
         '{"s":"\\t\\n\\r\\u0001\\u001b/\x7f\u00e9\\b\\f\\u0000\\u000b"}'),
        ({"u": 2**64 - 1, "n": -(2**63)}, '{"n":-9223372036854775808,"u":18446744073709551615}'),
        ({"nan": float("nan"), "inf": float("-inf")}, '{"inf":null,"nan":null}'),
    ],
)
def test_canonical_json_texts(params, text):
    g, ref = canonical(params)
    expected = b'{"name":"c","version":"1","params":' + text.encode("utf-8") + b"}"
    assert ref == expected
    assert g.stable_hash() == hashlib.sha256(struct.pack("<Q", 1) + expected).hexdigest()


# --- The property test -----------------------------------------------------------

texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
integers = st.one_of(st.sampled_from([0, 1, 2**63 - 1, 2**63, 2**64 - 1, -1, -(2**63)]),
                     st.integers(min_value=-(2**63), max_value=2**64 - 1))
floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
scalars = st.one_of(st.none(), st.booleans(), integers, floats, texts)
values = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                        st.dictionaries(texts, inner, max_size=4)),
                      max_leaves=12)
nodes = st.lists(st.tuples(texts, texts, texts, st.dictionaries(texts, values, max_size=5)), max_size=6)
edges = st.lists(st.tuples(st.integers(0, 2**64 - 1), st.integers(0, 2**64 - 1)), max_size=5)


@settings(max_examples=400, deadline=None)
@given(nodes, edges)
def test_stable_hash_matches_reference(node_list, edge_list):
    g = build(node_list, edge_list)
    assert g.stable_hash() == hashlib.sha256(ref_stream(node_list, edge_list)).hexdigest()


hashables = st.one_of(scalars, st.frozensets(scalars, max_size=3))
set_values = st.recursive(st.one_of(st.sets(hashables, max_size=6), st.frozensets(hashables, max_size=6)),
                          lambda inner: st.one_of(st.lists(inner, max_size=3),
                                                  st.dictionaries(texts, inner, max_size=3)),
                          max_leaves=4)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(texts, set_values, max_size=3))
def test_sets_hash_as_their_elements_in_text_byte_order(params):
    g, ref = canonical(params)
    assert g.stable_hash() == hashlib.sha256(struct.pack("<Q", 1) + ref).hexdigest()


# Texts over a small alphabet share long prefixes, hold bytes that need
# escapes and multi-byte characters, and run past the lengths that the writer
# and the stored form treat apart (16, 32 and 63 bytes).
long_texts = st.text(st.sampled_from('ab"\\\x00\x1f\x7f\u00e9\u20ac'), max_size=80)
long_values = st.recursive(st.one_of(scalars, long_texts),
                           lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                   st.dictionaries(long_texts, inner, max_size=4)),
                           max_leaves=10)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(long_texts, long_texts, long_texts, st.dictionaries(long_texts, long_values, max_size=6)),
                max_size=4))
def test_stable_hash_matches_reference_for_long_and_escaped_texts(node_list):
    g = build(node_list, [])
    assert g.stable_hash() == hashlib.sha256(ref_stream(node_list, [])).hexdigest()


@settings(max_examples=1500, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False, width=64))
def test_float_text_matches_reference(value):
    g, ref = canonical({"f": value})
    assert g.stable_hash() == hashlib.sha256(struct.pack("<Q", 1) + ref).hexdigest()


def test_random_bit_patterns():
    import random

    rng = random.Random(1234)
    for _ in range(2000):
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if not math.isfinite(value):
            continue
        g, ref = canonical({"f": value})
        assert g.stable_hash() == hashlib.sha256(struct.pack("<Q", 1) + ref).hexdigest(), value


def test_short_decimals_and_their_neighbours():
    # Values read from decimal texts of 1 to 17 significant digits over the
    # exponents where fixed and scientific forms meet and where the writer's
    # short-decimal path applies, and the doubles next to each: the short ones
    # take the exact fast path, their neighbours and the long ones the general
    # one, and every text must equal the repr-based reference.
    import random

    rng = random.Random(20261229)
    values = []
    for _ in range(6000):
        digits = rng.randint(1, 17)
        mantissa = rng.randrange(10 ** (digits - 1), 10**digits)
        value = float(f"{mantissa}e{rng.randint(-30, 25)}")
        values += [value, math.nextafter(value, math.inf), math.nextafter(value, 0.0)]
    values += [float(f"{a}e{e}") for a in (1, 5, 9, 15, 25, 999999999999999) for e in range(-22, 23)]
    for start in range(0, len(values), 1000):
        chunk = values[start:start + 1000]
        g, ref = canonical({"f": chunk})
        assert g.stable_hash() == hashlib.sha256(struct.pack("<Q", 1) + ref).hexdigest(), chunk
