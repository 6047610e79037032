"""Values nested 999 levels deep on small stacks: hashed, copied, read back and run.

Each case runs in a fresh interpreter with a timeout, since exhausting a
thread's stack ends the process. The values are made on the main thread,
whose stack is large; everything after that runs on a small one.
"""

import os
import textwrap

import pytest

from helpers import SANITIZED

DEPTH = 999

# The expected texts and hash are assembled from plain strings, so no
# recursive writer of the test's own gets in the way.
PRELUDE = textwrap.dedent(f"""
    import asyncio, hashlib, struct, sys, threading
    from tessaril import (BuildContext, BuildGraph, BuildPipeline, GraphNode, InMemoryTraceSink,
                          ModelConfig, NodeId, NullBackend)

    DEPTH = {DEPTH}

    def deep_list():
        v = 1
        for _ in range(DEPTH):
            v = [v]
        return v

    def deep_dict():
        v = 1
        for _ in range(DEPTH):
            v = {{"k": v}}
        return v

    LIST_TEXT = "[" * DEPTH + "1" + "]" * DEPTH
    DICT_TEXT = '{{"k":' * DEPTH + "1" + "}}" * DEPTH

    def graph():
        g = BuildGraph()
        g.add_node("a", ModelConfig("c", "1").with_param("deep", deep_list()))
        g.add_node("b", ModelConfig("c", "1").with_param("deep", deep_dict()).with_param("z", 0))
        return g

    def expected_hash():
        texts = ['{{"name":"c","version":"1","params":{{"deep":' + LIST_TEXT + '}}}}',
                 '{{"name":"c","version":"1","params":{{"deep":' + DICT_TEXT + ',"z":0}}}}']
        stream = b"".join(struct.pack("<Q", i + 1) + name + t.encode() for i, (name, t) in
                          enumerate(zip([b"a", b"b"], texts)))
        return hashlib.sha256(stream).hexdigest()

    def depth_of(v):
        n = 0
        while isinstance(v, (list, dict)):
            v = v[0] if isinstance(v, list) else v["k"]
            n += 1
        assert v == 1
        return n
""")


def run_case(run_python, body, env=None):
    proc = run_python(PRELUDE + textwrap.dedent(body), timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().endswith("done"), proc.stdout[-2000:]


@pytest.mark.parametrize("stack", [256 * 1024, 64 * 1024])
def test_deep_values_on_a_small_python_thread(run_python, stack):
    run_case(run_python, """
        g = graph()
        deep_node = GraphNode(NodeId(7), "m", ModelConfig("c", "1")).with_metadata("deep", deep_list())
        failures = []

        def work():
            try:
                want = expected_hash()
                assert g.stable_hash() == want
                # Copies of the graph, its nodes and their configurations.
                copy = BuildPipeline().execute(BuildContext.with_null_backend(), g)
                assert copy.stable_hash() == want
                nodes = g.nodes
                configs = [n.config for n in nodes]
                h = BuildGraph()
                for c in configs:
                    h.add_node("x", c)
                assert len(h) == 2
                # Read back through the stored form.
                assert depth_of(configs[0].param("deep")) == DEPTH
                assert depth_of(configs[1].params["deep"]) == DEPTH
                # Changing a configuration copies its record; the metadata of
                # a node is copied with the node, and each copy is dropped here.
                bigger = configs[1].with_param("y", 1).with_param("deep", 2)
                assert bigger.params == {"deep": 2, "y": 1, "z": 0}
                more = deep_node.with_metadata("x", 1)
                del copy, nodes, configs, h, bigger, more
            except BaseException as e:
                failures.append(repr(e))

        threading.stack_size(STACK)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert not failures, failures
        print("done")
    """.replace("STACK", str(stack)))


@pytest.mark.parametrize("stack", [
    # A build with AddressSanitizer needs far more stack per call than 16 KiB
    # leave, whatever the value.
    pytest.param("16384", marks=pytest.mark.skipif(SANITIZED, reason="sanitizer frames do not fit 16 KiB")),
    "131072",
])
def test_deep_values_through_execute_async_on_small_worker_stacks(run_python, stack):
    env = dict(os.environ, TESSARIL_MIN_STACK=stack, TESSARIL_WORKER_THREADS="2")
    run_case(run_python, """
        g = graph()
        sink = InMemoryTraceSink()
        ctx = BuildContext(NullBackend.cpu(), sink)

        async def main():
            results = await asyncio.gather(*[BuildPipeline.standard().execute_async(ctx, g) for _ in range(4)])
            return results

        results = asyncio.run(main())
        want = expected_hash()
        assert all(r.stable_hash() == want for r in results)
        assert sum(e.message == "computed graph hash: " + want for e in sink.events()) == 4
        del results
        print("done")
    """, env=env)
