"""The stable hash of a 20,000-node graph against hashlib and a pure-Python peer."""

import hashlib
import json
import struct

from graphs import native_graph, python_graph, python_stream_hash
from harness import compare


def assembled_stream(nodes, edges):
    """The whole stream as one bytes object, made before timing starts."""
    parts = []
    for node_id, name, config in nodes:
        parts.append(struct.pack("<Q", node_id))
        parts.append(name.encode())
        parts.append(json.dumps(config, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode())
    for a, b in edges:
        parts.append(struct.pack("<QQ", a, b))
    return b"".join(parts)


def run():
    print("stable_hash, 20,000-node graph (ratio: other time / native time)")
    g = native_graph()
    nodes, edges = python_graph()
    stream = assembled_stream(nodes, edges)
    print(f"  stream: {len(stream) / 1e6:.1f} MB, {len(stream) // len(nodes)} bytes per node")
    compare("g.stable_hash() vs hashlib.sha256(stream) alone", g.stable_hash,
            lambda: hashlib.sha256(stream).hexdigest(), 1, repeat=15, need=0.5)
    compare("g.stable_hash() vs json.dumps + hashlib peer", g.stable_hash,
            lambda: python_stream_hash(nodes, edges), 1, repeat=7, need=10)


if __name__ == "__main__":
    run()
