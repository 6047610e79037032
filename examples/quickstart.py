"""Quick start: build a two-node graph and print its stable hash."""

import tessaril

encoder = tessaril.ModelConfig("encoder", "1.0.0").with_param("d_model", 512).with_param("dropout", 0.1)
decoder = tessaril.ModelConfig("decoder", "1.0.0")

graph = tessaril.BuildGraph()
a = graph.add_node("encoder", encoder)
b = graph.add_node("decoder", decoder)
graph.add_edge(a, b)

print(graph)
print("stable hash:", graph.stable_hash())
