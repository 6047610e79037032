"""Small builders shared by the tests."""

from tessaril import BuildGraph, ModelConfig


def graph_with(n):
    """A graph of n nodes n0, n1, ... with one parameter each."""
    g = BuildGraph()
    for i in range(n):
        g.add_node(f"n{i}", ModelConfig(f"c{i}", "1.0.0").with_param("i", i))
    return g
