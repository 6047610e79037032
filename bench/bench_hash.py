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
    print("stable_hash (ratio: other time / native time)")
    # The large graph does not fit in the processor's caches; the small one does.
    for n, number, need in [(20_000, 1, 0.5), (500, 40, 0.6)]:
        g = native_graph(n)
        nodes, edges = python_graph(n)
        stream = assembled_stream(nodes, edges)
        print(f"  {n:,} nodes, stream {len(stream) / 1e6:.2f} MB, {len(stream) // len(nodes)} bytes per node")
        compare(f"g.stable_hash() vs hashlib.sha256(stream), {n:,} nodes", g.stable_hash,
                lambda: hashlib.sha256(stream).hexdigest(), number, repeat=21, need=need)
        if n == 20_000:
            compare("g.stable_hash() vs json.dumps + hashlib peer", g.stable_hash,
                    lambda: python_stream_hash(nodes, edges), 1, repeat=7, need=10)


if __name__ == "__main__":
    run()
