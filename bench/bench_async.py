"""execute_async: concurrent runs against sequential execute calls, and the cost of one run."""

import asyncio
import os

from graphs import native_graph
from harness import compare

from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend

CONCURRENT = 64


def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def new_loops():
    loops = [("asyncio", asyncio.new_event_loop())]
    try:
        import uvloop
    except ImportError:
        return loops
    return loops + [("uvloop", uvloop.new_event_loop())]


def run():
    cores = min(available_cores(), CONCURRENT)
    print(f"BuildPipeline.execute_async (ratio: peer time / native time; {cores} cores used)")
    pipeline = BuildPipeline.standard()
    ctx = BuildContext(NullBackend.cpu(), InMemoryTraceSink())
    loop = asyncio.new_event_loop()

    g = native_graph()

    async def concurrent():
        return await asyncio.gather(*[pipeline.execute_async(ctx, g) for _ in range(CONCURRENT)])

    compare(f"{CONCURRENT} concurrent execute_async vs {CONCURRENT} execute, 20,000 nodes",
            lambda: loop.run_until_complete(concurrent()),
            lambda: [pipeline.execute(ctx, g) for _ in range(CONCURRENT)],
            1, repeat=5, need=0.7 * cores)
    loop.close()

    one = BuildGraph()
    one.add_node("encoder", ModelConfig("encoder", "1.0.0"))
    for name, loop in new_loops():
        async def via_async():
            return await pipeline.execute_async(ctx, one)

        async def via_executor():
            return await loop.run_in_executor(None, pipeline.execute, ctx, one)

        compare(f"one run, 1 node ({name}): execute_async vs run_in_executor",
                lambda: loop.run_until_complete(via_async()),
                lambda: loop.run_until_complete(via_executor()),
                500, need=1.0)
        loop.close()


if __name__ == "__main__":
    run()
