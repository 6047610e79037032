"""The benchmark graphs: 20,000 nodes with realistic configurations.

Two kinds of configuration: `params_of` (eleven parameters with nested
lists and objects and eight floats, about 400 B of canonical text) and
`ten_params_of` (ten parameters, about 320 B: ints, short strings, three
floats, a bool and a nested list), the graph on which the hash's ratio to
hashlib is defined.
"""

import hashlib
import json
import struct

from tessaril import BuildGraph, ModelConfig

NODES = 20_000


def params_of(i):
    """A few hundred bytes of canonical JSON: ints, floats, strings, nested lists and dicts."""
    return {
        "d_model": 512 + i % 7,
        "n_heads": 8,
        "dropout": 0.1 + (i % 10) / 100,
        "activation": "gelu" if i % 2 else "relu",
        "layer_norm_eps": 1e-5,
        "vocab": ["<pad>", "<bos>", "<eos>", f"tok{i}"],
        "shape": [i % 5 + 1, 128, 64],
        "init": {"kind": "xavier", "gain": 1.0, "seed": i, "scale": [0.5, 0.25]},
        "optimizer": {"name": "adamw", "betas": [0.9, 0.999], "weight_decay": 0.01, "schedule": "cosine"},
        "tags": ["encoder", "block", f"layer-{i % 24}"],
        "enabled": i % 3 != 0,
    }


def ten_params_of(i):
    """Ten parameters, about 320 B of canonical JSON with the name and version."""
    return {
        "hidden_size": 512 + 64 * (i % 4),
        "num_attention_heads": 8,
        "intermediate_size": 2048,
        "max_position_embeddings": 1024 * (1 + i % 2),
        "hidden_dropout": 0.1 + (i % 10) / 100,
        "layer_norm_eps": 1e-5,
        "initializer_range": 0.02,
        "hidden_act": "gelu" if i % 2 else "relu",
        "tie_embeddings": i % 3 != 0,
        "layer_types": ["attention", "mlp", f"block-{i % 24}", [i % 5 + 1, 128, 64]],
    }


def python_graph(n=NODES, params=params_of):
    """The graph as plain Python data: (id, name, config dict) per node, and edges."""
    nodes = [(i + 1, f"layer_{i}", {"name": f"block{i}", "version": "1.0.0", "params": params(i)})
             for i in range(n)]
    edges = [(i, i + 1) for i in range(1, n)]
    return nodes, edges


def native_graph(n=NODES, params=params_of):
    g = BuildGraph()
    for node_id, name, config in python_graph(n, params)[0]:
        c = ModelConfig(config["name"], config["version"])
        for k, v in config["params"].items():
            c = c.with_param(k, v)
        g.add_node(name, c)
    ids = [node.id for node in g.nodes]
    for a, b in zip(ids, ids[1:]):
        g.add_edge(a, b)
    return g


def python_stream_hash(nodes, edges):
    """The peer: json.dumps per configuration, fed with the ids, names and edges into hashlib."""
    h = hashlib.sha256()
    for node_id, name, config in nodes:
        h.update(struct.pack("<Q", node_id))
        h.update(name.encode())
        h.update(json.dumps(config, sort_keys=True, separators=(",", ":")).encode())
    for a, b in edges:
        h.update(struct.pack("<QQ", a, b))
    return h.hexdigest()
