"""The nodes and edges getters of BuildGraph against field-by-field copies of Python lists."""

from graphs import native_graph, python_graph
from harness import compare

NODES = 2_000


class PyNode:
    __slots__ = ("id", "name", "config", "metadata")

    def __init__(self, id, name, config, metadata):
        self.id, self.name, self.config, self.metadata = id, name, config, metadata


class PyId:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


def run():
    print(f"BuildGraph getters, {NODES:,} nodes (ratio: pure-Python time / native time)")
    g = native_graph(NODES)
    nodes, edges = python_graph(NODES)
    objects = [PyNode(PyId(i), name, config, {}) for i, name, config in nodes]
    pairs = [(PyId(a), PyId(b)) for a, b in edges]
    compare("g.nodes vs copying a list of node objects", lambda: g.nodes,
            lambda: [PyNode(PyId(o.id.value), o.name, o.config, dict(o.metadata)) for o in objects], 20)
    compare("g.edges vs copying a list of id pairs", lambda: g.edges,
            lambda: [(PyId(a.value), PyId(b.value)) for a, b in pairs], 20)


if __name__ == "__main__":
    run()
