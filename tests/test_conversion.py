"""Value conversion: values nested to the limit on small thread stacks."""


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
