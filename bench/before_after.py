"""Before/after figures of two builds: python bench/before_after.py OLD.so NEW.so [...]

Each build of the module is loaded side by side in this one process and the
cases are timed in turn, build by build, repeat by repeat; the figures are
medians, and the last column is the last build's time over the first's.
"""
import importlib.util
import pathlib
import statistics
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import graphs  # noqa: E402


def load(path):
    found = importlib.util.spec_from_file_location("tessaril", path)
    m = importlib.util.module_from_spec(found)
    found.loader.exec_module(m)
    return m


if len(sys.argv) < 3:
    sys.exit(__doc__)
mods = [load(p) for p in sys.argv[1:]]
VALUES = {f"p{i:02d}": v for i, v in enumerate([512, 0.1, "gelu", True, None] * 4)}


def setup(m):
    graphs.BuildGraph, graphs.ModelConfig = m.BuildGraph, m.ModelConfig
    def chain():
        c = m.ModelConfig("encoder", "1.0.0")
        for k, v in VALUES.items():
            c = c.with_param(k, v)
        return c
    cfg = chain()
    g2k = graphs.native_graph(2000)
    g500 = graphs.native_graph(500)
    g20k = graphs.native_graph(20000)
    t500 = graphs.native_graph(500, graphs.ten_params_of)
    t20k = graphs.native_graph(20000, graphs.ten_params_of)
    NodeId, MC = m.NodeId, m.ModelConfig
    return {
        "NodeId(5)": (lambda: NodeId(5), 20000),
        "ModelConfig(name, version)": (lambda: MC("encoder", "1.0.0"), 20000),
        "20 x with_param": (chain, 500),
        "param() int": (lambda: cfg.param("p00"), 20000),
        "param() float": (lambda: cfg.param("p01"), 20000),
        "param() str": (lambda: cfg.param("p02"), 20000),
        "params (20 scalars)": (lambda: cfg.params, 2000),
        "nodes, 2,000 nodes": (lambda: g2k.nodes, 5),
        "edges, 2,000 nodes": (lambda: g2k.edges, 5),
        "stable_hash, 500 nodes": (g500.stable_hash, 10),
        "stable_hash, 20,000 nodes": (g20k.stable_hash, 1),
        "stable_hash, 500 nodes, ten": (t500.stable_hash, 10),
        "stable_hash, 20,000 nodes, ten": (t20k.stable_hash, 1),
    }


cases = [setup(m) for m in mods]
print(f"{'':32}" + "".join(f"{'module ' + str(i):>14}" for i in range(len(mods))) + "   after/before")
for name in cases[0]:
    times = [[] for _ in mods]
    for _ in range(21):
        for i, c in enumerate(cases):
            fn, num = c[name]
            times[i].append(timeit.timeit(fn, number=num) / num)
    med = [statistics.median(t) for t in times]
    print(f"{name:32}" + "".join(f"{x * 1e9:>11.0f} ns" for x in med) + f"   {med[-1] / med[0]:.2f}")
