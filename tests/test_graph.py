import collections.abc
import inspect
import threading

import pytest

from tessaril import (
    BuildContext,
    BuildGraph,
    BuildPipeline,
    GraphNode,
    ModelConfig,
    ModelConfigBuilder,
    NodeId,
)

EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
KEYS = [f"key{i:02d}" for i in range(30)]


@pytest.fixture
def cfg():
    return ModelConfig("cfg", "1.0.0").with_param("layers", 6)


@pytest.fixture
def node(cfg):
    return GraphNode(NodeId(1), "n", cfg)


class Seq(collections.abc.Sequence):
    """A one-item sequence whose __len__ runs `on_len` first."""

    def __init__(self, on_len):
        self.on_len = on_len

    def __len__(self):
        self.on_len()
        return 1

    def __getitem__(self, i):
        if i != 0:
            raise IndexError(i)
        return 1


def reentering(callback):
    """An object whose type name lookup runs `callback`.

    Refusing the object as an argument reads its type's __qualname__ for the
    error text, so `callback` runs in the middle of the refusing call.
    """

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                callback()
            return type.__getattribute__(cls, name)

    class Odd(metaclass=Meta):
        pass

    Odd.__qualname__ = "Odd"
    return Odd()


def outcome(call):
    try:
        call()
        return "ok"
    except RuntimeError as e:
        return str(e)


def with_keys(n, keys):
    for k in keys:
        n = n.with_metadata(k, 1)
    return n


def filled(n, keys=KEYS):
    """Sets every key on `n` itself and returns its listing order."""
    for k in keys:
        n.with_metadata(k, 1)
    return list(n.metadata)


# --- GraphNode: construction -------------------------------------------------


def test_node_construction(cfg):
    n = GraphNode(NodeId(0), "", cfg)
    assert n.id == NodeId(0) and n.name == "" and n.metadata == {}
    assert (n.config.name, n.config.version, n.config.params) == ("cfg", "1.0.0", {"layers": 6})
    assert repr(n) == "GraphNode(id=0, name='', config=cfg)"
    k = GraphNode(config=cfg, name="n", id=NodeId(2**64 - 1))
    assert k.id.value == 2**64 - 1 and repr(k) == "GraphNode(id=18446744073709551615, name='n', config=cfg)"


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((0, "x", None), {}, TypeError, "argument 'id': 'int' object cannot be cast as 'NodeId'"),
        ((0, 5, 5), {}, TypeError, "argument 'id': 'int' object cannot be cast as 'NodeId'"),
        ((True, "x", None), {}, TypeError, "argument 'id': 'bool' object cannot be cast as 'NodeId'"),
        (("N", 5, 5), {}, TypeError, "argument 'id': 'str' object cannot be cast as 'NodeId'"),
        ((NodeId(1), 5, 5), {}, TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        ((NodeId(1), b"n", None), {}, TypeError, "argument 'name': 'bytes' object cannot be cast as 'str'"),
        ((NodeId(1), "x", 5), {}, TypeError, "argument 'config': 'int' object cannot be cast as 'ModelConfig'"),
        ((NodeId(1), "x", ModelConfigBuilder()), {}, TypeError,
         "argument 'config': 'ModelConfigBuilder' object cannot be cast as 'ModelConfig'"),
        ((), {"id": 0, "name": "x", "config": 5}, TypeError,
         "argument 'id': 'int' object cannot be cast as 'NodeId'"),
        ((), {"config": 5, "name": 5, "id": NodeId(1)}, TypeError,
         "argument 'name': 'int' object cannot be cast as 'str'"),
        ((), {}, TypeError, "GraphNode.__new__() missing 3 required positional arguments: 'id', 'name', and 'config'"),
        ((), {"name": "n"}, TypeError, "GraphNode.__new__() missing 2 required positional arguments: 'id' and 'config'"),
        ((0, 5, 5, 5), {}, TypeError, "GraphNode.__new__() takes 3 positional arguments but 4 were given"),
        ((0, 5), {"x": 1}, TypeError, "GraphNode.__new__() got an unexpected keyword argument 'x'"),
        ((0, 5, 5), {"id": 1}, TypeError, "GraphNode.__new__() got multiple values for argument 'id'"),
    ],
)
def test_node_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        GraphNode(*args, **kwargs)
    assert str(info.value) == text


def test_node_text_arguments(cfg, node):
    assert GraphNode(NodeId(1), StrSub("sub"), cfg).name == "sub"
    # A lone surrogate is the interpreter's own error, unprefixed, and it is
    # found before the configuration is looked at.
    for call in (lambda: GraphNode(NodeId(1), "\udcff", 5), lambda: node.with_metadata("a\ud800", 1)):
        with pytest.raises(UnicodeEncodeError) as info:
            call()
        assert not str(info.value).startswith("argument")
    assert node.metadata == {}


# --- GraphNode: copies -------------------------------------------------------


def test_node_getters_return_new_objects(node):
    assert node.id == node.id and node.id is not node.id
    assert node.config is not node.config
    assert node.metadata is not node.metadata
    node.metadata["x"] = 1
    node.config.with_param("x", 1)
    assert node.metadata == {} and node.config.params == {"layers": 6}


def test_node_keeps_its_own_config(cfg):
    n = GraphNode(NodeId(1), "n", cfg)
    cfg.with_param("layers", 12)
    cfg.with_param("extra", True)
    assert cfg.params == {"layers": 12, "extra": True}
    assert n.config.params == {"layers": 6}


def test_node_identity_semantics(node):
    copy = node.with_metadata("k", 1)
    assert node != copy and not (node == copy) and node == node
    assert hash(node) == object.__hash__(node)
    assert str(node) == repr(node) and bool(node) is True
    with pytest.raises(TypeError):
        len(node)
    for attr, value in [("id", NodeId(1)), ("name", "x"), ("config", ModelConfig("a", "b")), ("metadata", {})]:
        with pytest.raises(AttributeError):
            setattr(node, attr, value)


@pytest.mark.parametrize(
    "name, config_name, text",
    [
        ("it's", "c", "GraphNode(id=1, name='it's', config=c)"),
        ("encoder", "transformer", "GraphNode(id=1, name='encoder', config=transformer)"),
        ("a\nb\\", "x'y \"z\"", "GraphNode(id=1, name='a\nb\\', config=x'y \"z\")"),
        ("é\x00🙂", "", "GraphNode(id=1, name='é\x00🙂', config=)"),
    ],
)
def test_node_repr_is_unescaped(name, config_name, text):
    assert repr(GraphNode(NodeId(1), name, ModelConfig(config_name, "1"))) == text


# --- GraphNode: with_metadata ------------------------------------------------


def test_with_metadata_changes_receiver_and_returns_copy(node):
    m = node.with_metadata("k", 1)
    assert m is not node and type(m) is GraphNode
    assert node.metadata == {"k": 1} and m.metadata == {"k": 1}
    assert (m.id, m.name, m.config.name, m.config.params) == (NodeId(1), "n", "cfg", {"layers": 6})
    node.with_metadata("j", 2)
    assert m.metadata == {"k": 1}
    m.with_metadata("x", 3)
    assert node.metadata == {"k": 1, "j": 2} and m.metadata == {"k": 1, "x": 3}
    assert node.with_metadata(key="kw", value=None).metadata["kw"] is None


def test_with_metadata_replaces_in_place(node):
    node.with_metadata("k", 1)
    node.with_metadata("k", 2)
    assert node.metadata == {"k": 2} and len(node.metadata) == 1
    node.with_metadata("k", [3])
    assert node.metadata == {"k": [3]}


def test_metadata_values_come_back_converted(node):
    node.with_metadata("t", (1, 2))
    node.with_metadata("nan", float("nan"))
    node.with_metadata("d", {"b": 1.5, "a": [True, None]})
    node.with_metadata("big", 2**64 - 1)
    md = node.metadata
    assert md == {"t": [1, 2], "nan": None, "d": {"a": [True, None], "b": 1.5}, "big": 2**64 - 1}
    assert type(md["t"]) is list and list(md["d"]) == ["a", "b"]


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((1, "x"), {}, TypeError, "argument 'key': 'int' object cannot be cast as 'str'"),
        ((1, b"x"), {}, TypeError, "argument 'key': 'int' object cannot be cast as 'str'"),
        (("k", b"x"), {}, ValueError, "Failed to convert value: "),
        (("k", [1, object()]), {}, ValueError, "Failed to convert value: "),
        (("k", {1: 2}), {}, ValueError, "Failed to convert value: "),
        ((), {}, TypeError, "GraphNode.with_metadata() missing 2 required positional arguments: 'key' and 'value'"),
        (("k",), {}, TypeError, "GraphNode.with_metadata() missing 1 required positional argument: 'value'"),
        (("k", 1, 2), {}, TypeError, "GraphNode.with_metadata() takes 2 positional arguments but 3 were given"),
        ((1, b"x"), {"other": 1}, TypeError, "GraphNode.with_metadata() got an unexpected keyword argument 'other'"),
        (("k",), {"key": "j", "value": 1}, TypeError,
         "GraphNode.with_metadata() got multiple values for argument 'key'"),
    ],
)
def test_with_metadata_errors_leave_receiver_unchanged(node, args, kwargs, error, text):
    node.with_metadata("before", 0)
    with pytest.raises(error) as info:
        node.with_metadata(*args, **kwargs)
    if text.endswith(": "):
        assert str(info.value).startswith(text) and len(str(info.value)) > len(text)
    else:
        assert str(info.value) == text
    assert node.metadata == {"before": 0}


# --- GraphNode: metadata order -----------------------------------------------


def test_metadata_order_is_neither_insertion_nor_key_order(cfg):
    # 30 keys: one given order turns up by chance with odds 1/30!.
    orders = [filled(GraphNode(NodeId(1), "n", cfg)) for _ in range(6)]
    orders += [filled(GraphNode(NodeId(1), "n", cfg), reversed(KEYS)) for _ in range(6)]
    assert all(sorted(o) == KEYS for o in orders)
    assert KEYS not in orders and KEYS[::-1] not in orders
    assert len({tuple(o) for o in orders}) >= 2


def test_copies_list_entries_in_the_order_of_their_source(node):
    order = filled(node)
    m = node.with_metadata("k", 1)
    assert list(m.metadata) == list(node.metadata)
    assert [k for k in m.metadata if k != "k"] == order
    # The copy keeps its source's hashing keys: the same further changes
    # keep the two listings the same.
    more = [f"more{i}" for i in range(20)]
    assert filled(m, more) == filled(node, more)


def test_graph_node_copies_keep_hashing_keys(cfg):
    g = BuildGraph()
    for _ in range(6):
        g.add_node("n", cfg)
    # Two copies of one node, changed alike, list alike; every node of the
    # graph has hashing keys of its own.
    assert filled(g.nodes[0]) == filled(g.nodes[0])
    assert len({tuple(filled(n)) for n in g.nodes}) >= 2
    # So does a graph copied whole by the pipeline.
    g2 = BuildPipeline().execute(BuildContext.with_null_backend(), g)
    assert [filled(n) for n in g2.nodes] == [filled(n) for n in g.nodes]


# --- GraphNode: borrow conflicts ---------------------------------------------


def test_conversion_code_meets_the_nodes_exclusive_borrow(node):
    node.with_metadata("before", 0)
    seen = {}

    def touch():
        for label, call in [
            ("name", lambda: node.name), ("id", lambda: node.id), ("config", lambda: node.config),
            ("metadata", lambda: node.metadata), ("repr", lambda: repr(node)),
            ("with_metadata", lambda: node.with_metadata("x", 1)), ("equal", lambda: node == node),
        ]:
            seen.setdefault(label, outcome(call))

    with pytest.raises(ValueError) as info:
        node.with_metadata("k", Seq(lambda: (touch(), node.name)))
    assert str(info.value) == "Failed to convert value: RuntimeError: Already mutably borrowed"
    assert seen == {"name": "Already mutably borrowed", "id": "Already mutably borrowed",
                    "config": "Already mutably borrowed", "metadata": "Already mutably borrowed",
                    "repr": "Already mutably borrowed", "with_metadata": "Already borrowed", "equal": "ok"}
    with pytest.raises(ValueError) as info:
        node.with_metadata("k", Seq(lambda: node.with_metadata("j", 2)))
    assert str(info.value) == "Failed to convert value: RuntimeError: Already borrowed"
    assert node.metadata == {"before": 0}
    assert node.with_metadata("k", Seq(lambda: None)).metadata == {"before": 0, "k": [1]}
    assert node.name == "n"


def test_constructor_meets_the_configs_exclusive_borrow(cfg):
    g = BuildGraph()
    seen = []

    def inside():
        for call in (lambda: GraphNode(NodeId(1), "n", cfg), lambda: g.add_node("n", cfg)):
            try:
                call()
                seen.append("ok")
            except RuntimeError as e:  # exactly, with no argument prefix
                seen.append(str(e))

    cfg.with_param("p", Seq(inside))
    assert set(seen) == {"Already mutably borrowed"} and len(g) == 0
    assert GraphNode(NodeId(1), "n", cfg).config.params == {"layers": 6, "p": [1]}
    assert g.add_node("n", cfg) == NodeId(1)


# --- BuildGraph --------------------------------------------------------------


def test_empty_graph():
    g = BuildGraph()
    assert (len(g), bool(g), g.node_count(), g.edge_count()) == (0, False, 0, 0)
    assert g.nodes == [] and g.edges == [] and type(g.nodes) is list and type(g.edges) is list
    assert g.stable_hash() == EMPTY_HASH
    assert repr(g) == str(g) == "BuildGraph(nodes=0, edges=0, hash='e3b0c442')"


def test_add_node_assigns_ids_by_position(cfg):
    g, other = BuildGraph(), BuildGraph()
    returned = [g.add_node(f"n{i}", cfg) for i in range(5)]
    assert other.add_node("first", cfg) == NodeId(1)
    assert returned == [NodeId(i) for i in range(1, 6)] and all(type(r) is NodeId for r in returned)
    nodes = g.nodes
    assert [n.id for n in nodes] == returned and [n.name for n in nodes] == [f"n{i}" for i in range(5)]
    assert all(n.metadata == {} and n.config.params == {"layers": 6} for n in nodes)
    assert (len(g), g.node_count(), bool(g)) == (5, 5, True)


def test_add_node_accepts_any_name_and_repeats(cfg):
    g = BuildGraph()
    assert g.add_node("", cfg) == NodeId(1)
    assert g.add_node(config=cfg, name="x") == NodeId(2)
    assert g.add_node("x", cfg) == NodeId(3)
    assert g.add_node(StrSub("s"), ModelConfig("", "not a version")) == NodeId(4)
    assert [(n.id.value, n.name) for n in g.nodes] == [(1, ""), (2, "x"), (3, "x"), (4, "s")]


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((5, "cfg"), {}, TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        ((5, 5), {}, TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        (("x", 5), {}, TypeError, "argument 'config': 'int' object cannot be cast as 'ModelConfig'"),
        (("x", None), {}, TypeError, "argument 'config': 'NoneType' object cannot be cast as 'ModelConfig'"),
        (("\udcff", 5), {}, UnicodeEncodeError, None),
        ((), {}, TypeError, "BuildGraph.add_node() missing 2 required positional arguments: 'name' and 'config'"),
        (("x",), {}, TypeError, "BuildGraph.add_node() missing 1 required positional argument: 'config'"),
        (("x", "cfg", 1), {}, TypeError, "BuildGraph.add_node() takes 2 positional arguments but 3 were given"),
        ((5,), {"cfg": 5}, TypeError, "BuildGraph.add_node() got an unexpected keyword argument 'cfg'"),
        (("x",), {"name": "y"}, TypeError, "BuildGraph.add_node() got multiple values for argument 'name'"),
    ],
)
def test_add_node_errors_add_nothing(cfg, args, kwargs, error, text):
    g = BuildGraph()
    g.add_node("a", cfg)
    before = g.stable_hash()
    args = tuple(cfg if a == "cfg" else a for a in args)
    with pytest.raises(error) as info:
        g.add_node(*args, **kwargs)
    if text is None:
        assert not str(info.value).startswith("argument")
    else:
        assert str(info.value) == text
    assert len(g) == 1 and g.stable_hash() == before
    assert g.add_node("b", cfg) == NodeId(2)


def test_graph_keeps_its_own_config(cfg):
    g = BuildGraph()
    g.add_node("a", cfg)
    before = g.stable_hash()
    cfg.with_param("layers", 12)
    g.nodes[0].config.with_param("layers", 24)
    assert g.nodes[0].config.params == {"layers": 6} and g.stable_hash() == before


def test_add_edge_checks_nothing_about_ids():
    g = BuildGraph()
    assert g.add_edge(NodeId(0), NodeId(99)) is None
    assert (g.edge_count(), len(g), bool(g), g.node_count()) == (1, 0, False, 0)
    assert g.edges == [(NodeId(0), NodeId(99))]
    a, b = NodeId(1), NodeId(2**64 - 1)
    g.add_edge(a, a)
    g.add_edge(a, b)
    g.add_edge(a, b)
    g.add_edge(to_id=a, from_id=b)
    assert g.edge_count() == 5 and len(g) == 0 and not g
    assert [(x.value, y.value) for x, y in g.edges] == [(0, 99), (1, 1), (1, 2**64 - 1), (1, 2**64 - 1),
                                                        (2**64 - 1, 1)]
    assert repr(g) == f"BuildGraph(nodes=0, edges=5, hash='{g.stable_hash()[:8]}')"


def test_edges_hold_new_node_ids(cfg):
    g = BuildGraph()
    a, b = g.add_node("a", cfg), g.add_node("b", cfg)
    g.add_edge(a, b)
    ((x, y),) = g.edges
    assert (x, y) == (a, b) and x is not a and y is not b
    assert type(g.edges[0]) is tuple and all(type(i) is NodeId for i in g.edges[0])
    assert g.edges[0][0] is not g.edges[0][0]
    g.edges.append((b, a))
    assert g.edge_count() == 1


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1, 2), {}, "argument 'from_id': 'int' object cannot be cast as 'NodeId'"),
        ((1, NodeId(2)), {}, "argument 'from_id': 'int' object cannot be cast as 'NodeId'"),
        ((NodeId(1), 2), {}, "argument 'to_id': 'int' object cannot be cast as 'NodeId'"),
        ((NodeId(1), (1, 2)), {}, "argument 'to_id': 'tuple' object cannot be cast as 'NodeId'"),
        ((), {"to_id": NodeId(1), "from_id": "1"}, "argument 'from_id': 'str' object cannot be cast as 'NodeId'"),
        ((), {}, "BuildGraph.add_edge() missing 2 required positional arguments: 'from_id' and 'to_id'"),
        ((NodeId(1),), {}, "BuildGraph.add_edge() missing 1 required positional argument: 'to_id'"),
        ((1, 2, 3), {}, "BuildGraph.add_edge() takes 2 positional arguments but 3 were given"),
        ((1, 2), {"to": 3}, "BuildGraph.add_edge() got an unexpected keyword argument 'to'"),
    ],
)
def test_add_edge_errors_add_nothing(args, kwargs, text):
    g = BuildGraph()
    g.add_edge(NodeId(5), NodeId(6))
    before = g.stable_hash()
    with pytest.raises(TypeError) as info:
        g.add_edge(*args, **kwargs)
    assert str(info.value) == text
    assert g.edge_count() == 1 and g.stable_hash() == before


def test_nodes_are_copies(cfg):
    g = BuildGraph()
    g.add_node("a", cfg)
    before = g.stable_hash()
    assert g.nodes is not g.nodes and g.nodes[0] is not g.nodes[0]
    got = g.nodes[0].with_metadata("k", 1)
    assert got.metadata == {"k": 1} and g.nodes[0].metadata == {}
    nodes = g.nodes
    nodes.append(GraphNode(NodeId(2), "b", cfg))
    nodes.clear()
    assert len(g) == 1 and g.stable_hash() == before


def test_repr_hash_part_follows_the_graph(cfg):
    g = BuildGraph()
    seen = set()
    for step in (lambda: None, lambda: g.add_node("a", cfg), lambda: g.add_edge(NodeId(1), NodeId(1)),
                 lambda: g.add_node("a", cfg), lambda: g.add_edge(NodeId(1), NodeId(1))):
        step()
        h = g.stable_hash()
        assert repr(g) == f"BuildGraph(nodes={len(g)}, edges={g.edge_count()}, hash='{h[:8]}')"
        seen.add(h[:8])
    assert len(seen) == 5


def test_graph_surface():
    g = BuildGraph()
    assert BuildGraph() != BuildGraph() and g == g and hash(g) == object.__hash__(g)
    for attr in ("nodes", "edges"):
        with pytest.raises(AttributeError):
            setattr(g, attr, [])
    for call in (lambda: iter(g), lambda: g[0], lambda: NodeId(1) in g):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: BuildGraph(1), "BuildGraph.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: BuildGraph(1, 2), "BuildGraph.__new__() takes 0 positional arguments but 2 were given"),
        (lambda: BuildGraph(x=1), "BuildGraph.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_graph_binding_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("method", ["node_count", "edge_count", "stable_hash"])
def test_methods_without_parameters_refuse_arguments(method):
    # The interpreter's own refusal for a method declared without parameters.
    bound = getattr(BuildGraph(), method)
    for call in (lambda: bound(1), lambda: bound(x=1)):
        with pytest.raises(TypeError, match=r"takes no (keyword )?arguments"):
            call()


def test_calls_meet_the_graphs_exclusive_borrow(cfg):
    # Refusing an argument reads its type's name, which here runs Python code
    # while add_node / add_edge hold the graph exclusively.
    g = BuildGraph()
    g.add_node("a", cfg)
    g.add_edge(NodeId(1), NodeId(1))
    before = g.stable_hash()
    calls = {
        "len": lambda: len(g), "bool": lambda: bool(g), "node_count": g.node_count, "edge_count": g.edge_count,
        "stable_hash": g.stable_hash, "nodes": lambda: g.nodes, "edges": lambda: g.edges, "repr": lambda: repr(g),
        "add_node": lambda: g.add_node("x", cfg), "add_edge": lambda: g.add_edge(NodeId(1), NodeId(2)),
        "execute": lambda: BuildPipeline().execute(BuildContext.with_null_backend(), g),
        "equal": lambda: g == g,
    }
    expected = dict.fromkeys(calls, "Already mutably borrowed")
    expected.update(add_node="Already borrowed", add_edge="Already borrowed", equal="ok")
    for refused, arg in [
        (lambda odd: g.add_node(odd, cfg), "argument 'name': 'Odd' object cannot be cast as 'str'"),
        (lambda odd: g.add_node("x", odd), "argument 'config': 'Odd' object cannot be cast as 'ModelConfig'"),
        (lambda odd: g.add_edge(NodeId(1), odd), "argument 'to_id': 'Odd' object cannot be cast as 'NodeId'"),
    ]:
        seen = {}
        odd = reentering(lambda: seen.update((k, outcome(c)) for k, c in calls.items() if k not in seen))
        with pytest.raises(TypeError) as info:
            refused(odd)
        assert str(info.value) == arg
        assert seen == expected
        assert (len(g), g.edge_count(), g.stable_hash()) == (1, 1, before)
    assert g.add_node("b", cfg) == NodeId(2)


def test_other_thread_meets_the_graphs_exclusive_borrow(cfg):
    g = BuildGraph()
    inside, done = threading.Event(), threading.Event()
    seen = []

    def other():
        assert inside.wait(10)
        seen.append(outcome(g.node_count))
        seen.append(outcome(lambda: g.add_edge(NodeId(1), NodeId(2))))
        done.set()

    def wait_for_other():
        inside.set()
        assert done.wait(10)

    t = threading.Thread(target=other)
    t.start()
    with pytest.raises(TypeError):
        g.add_node(reentering(wait_for_other), cfg)
    t.join(10)
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert (len(g), g.edge_count()) == (0, 0)


# --- Docstrings ----------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, signature, summary",
    [
        (GraphNode, "(id, name, config)", "A node in the build graph representing a model component."),
        (GraphNode.with_metadata, "(key, value)", "Add metadata to this node."),
        (BuildGraph, "()", "Directed acyclic graph representing model architecture."),
        (BuildGraph.add_node, "(name, config)", "Add a node to the graph."),
        (BuildGraph.add_edge, "(from_id, to_id)", "Add a directed edge between nodes."),
        (BuildGraph.node_count, "($self)", "Number of nodes in the graph."),
        (BuildGraph.edge_count, "($self)", "Number of edges in the graph."),
        (BuildGraph.stable_hash, "($self)", "Compute deterministic SHA-256 hash of the graph."),
    ],
)
def test_docstrings(obj, signature, summary):
    assert obj.__text_signature__ == signature
    assert obj.__doc__.splitlines()[0] == summary


@pytest.mark.parametrize(
    "descriptor, doc",
    [
        (GraphNode.id, "Node identifier."), (GraphNode.name, "Human-readable component name."),
        (GraphNode.config, "Model configuration for this component."),
        (GraphNode.metadata, "Custom metadata as a dictionary."),
        (BuildGraph.nodes, "All nodes in the graph."), (BuildGraph.edges, "All edges as (source, target) pairs."),
    ],
)
def test_getter_docstrings(descriptor, doc):
    assert descriptor.__doc__ == doc


def test_signatures():
    assert str(inspect.signature(GraphNode)) == "(id, name, config)"
    assert str(inspect.signature(BuildGraph.add_edge)) == "(from_id, to_id)"
