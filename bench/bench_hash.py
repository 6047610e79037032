"""The stable hash of 20,000- and 500-node graphs against hashlib and a pure-Python peer."""

import hashlib
import json
import struct

from graphs import native_graph, params_of, python_graph, python_stream_hash, ten_params_of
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
    # The large graph does not fit in the processor's caches; the small one
    # does. The targets hold on the graph of ten parameters per
    # configuration; the wider configurations (eleven parameters, eight
    # floats) are timed too, without a target against hashlib.
    cases = [(ten_params_of, "ten parameters", [(20_000, 1, 0.5), (500, 40, 0.6)]),
             (params_of, "wide configurations", [(20_000, 1, None), (500, 40, None)])]
    for params, kind, sizes in cases:
        for n, number, need in sizes:
            g = native_graph(n, params)
            nodes, edges = python_graph(n, params)
            stream = assembled_stream(nodes, edges)
            print(f"  {kind}, {n:,} nodes, stream {len(stream) / 1e6:.2f} MB, "
                  f"{len(stream) // len(nodes)} bytes per node")
            compare(f"g.stable_hash() vs hashlib.sha256(stream), {n:,} nodes", g.stable_hash,
                    lambda: hashlib.sha256(stream).hexdigest(), number, repeat=21, need=need)
            if n == 20_000 and params is params_of:
                compare("g.stable_hash() vs json.dumps + hashlib peer", g.stable_hash,
                        lambda: python_stream_hash(nodes, edges), 1, repeat=7, need=10)


if __name__ == "__main__":
    run()
