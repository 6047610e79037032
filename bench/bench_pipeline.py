"""The synchronous pipeline against a pure-Python pipeline doing the same work."""

import threading

from graphs import native_graph, python_graph, python_stream_hash
from harness import compare

from tessaril import BuildContext, BuildPipeline, InMemoryTraceSink, NullBackend


class Event:
    __slots__ = ("id", "message", "level")

    def __init__(self, id, message, level):
        self.id, self.message, self.level = id, message, level


def python_pipeline(nodes, edges, events, lock):
    nodes = [(i, name, dict(config)) for i, name, config in nodes]  # the run's own copy
    edges = list(edges)

    def record(*fields):
        with lock:
            events.append(Event(*fields))

    record("pipeline.start", "Executing pipeline with 2 stages", 1)
    record("stage.validation.start", "Starting stage 'validation' (1/2)", 0)
    if not nodes:
        raise RuntimeError("no node")
    record("stage.validation", f"validated {len(nodes)} nodes", 1)
    record("stage.hashing.start", "Starting stage 'hashing' (2/2)", 0)
    record("stage.hashing", "computed graph hash: " + python_stream_hash(nodes, edges), 1)
    record("pipeline.complete", "Pipeline completed successfully (2 stages)", 1)
    return nodes, edges


def run():
    print("BuildPipeline.execute, 20,000-node graph (ratio: pure-Python time / native time)")
    g = native_graph()
    nodes, edges = python_graph()
    ctx = BuildContext(NullBackend.cpu(), InMemoryTraceSink())
    pipeline = BuildPipeline.standard()
    events, lock = [], threading.Lock()
    compare("standard().execute(ctx, g) vs Python pipeline", lambda: pipeline.execute(ctx, g),
            lambda: python_pipeline(nodes, edges, events, lock), 1, repeat=7, need=5)


if __name__ == "__main__":
    run()
