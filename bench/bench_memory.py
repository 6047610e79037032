"""Resident memory per node of a large graph against the same graph held by plain Python objects."""

import os
import subprocess
import sys
import textwrap

NODES = 200_000

# Each side builds the graph in a fresh interpreter and prints the growth of
# its resident set, so neither sees the other's freed memory.
COMMON = textwrap.dedent("""
    import gc, os
    PAGE = os.sysconf("SC_PAGE_SIZE")

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE

    def params_of(i):
        return {"d_model": 512 + i % 7, "dropout": 0.1, "activation": "gelu"}
""")

NATIVE = COMMON + textwrap.dedent("""
    from tessaril import BuildGraph, ModelConfig
    n = NODE_COUNT
    before = resident()
    g = BuildGraph()
    for i in range(n):
        c = ModelConfig(f"block{i}", "1.0.0")
        for k, v in params_of(i).items():
            c = c.with_param(k, v)
        g.add_node(f"layer_{i}", c)
    del c
    gc.collect()
    print(resident() - before)
""")

PEER = COMMON + textwrap.dedent("""
    class Config:
        __slots__ = ("name", "version", "params")

        def __init__(self, name, version, params):
            self.name, self.version, self.params = name, version, params

    class Node:
        __slots__ = ("id", "name", "config", "metadata")

        def __init__(self, id, name, config):
            self.id, self.name, self.config, self.metadata = id, name, config, {}

    n = NODE_COUNT
    before = resident()
    nodes = []
    for i in range(n):
        nodes.append(Node(i + 1, f"layer_{i}", Config(f"block{i}", "1.0.0", params_of(i))))
    gc.collect()
    print(resident() - before)
""")


def growth(script, n):
    out = subprocess.run([sys.executable, "-c", script.replace("NODE_COUNT", str(n))], check=True, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONMALLOC="pymalloc"))
    return int(out.stdout)


def run(n=NODES, repeat=3):
    print(f"Resident memory per node, {n:,} nodes with 3 small parameters (medians of {repeat})")
    native = sorted(growth(NATIVE, n) / n for _ in range(repeat))[repeat // 2]
    peer = sorted(growth(PEER, n) / n for _ in range(repeat))[repeat // 2]
    ratio = native / peer
    print(f"{'BuildGraph':<48} {native:7.0f} B/node  target <= 250 B{'' if native <= 250 else '  BELOW'}")
    print(f"{'pure-Python objects':<48} {peer:7.0f} B/node")
    print(f"{'native / peer':<48} {ratio:7.2f}x       target <= 0.5x{'' if ratio <= 0.5 else '  BELOW'}")


if __name__ == "__main__":
    run()
