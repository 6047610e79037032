"""execute_async: the cost of one await, of a burst, of runs that trickle in, and of concurrent hashing, against their peers.

Every figure is a ratio measured in this one run: the median of interleaved
repeats of the native side over the median of those of its peer, printed with
its target (and BELOW where the target is missed).
"""

import asyncio
import concurrent.futures
import hashlib
import json
import os
import statistics
import threading
import time

from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend

SEQUENTIAL = 200  # awaits per timed repeat
BURST = 256  # runs gathered at once
CONCURRENT = 64  # hashing-heavy runs at once
HEAVY_NODES = 500
HEAVY_TEXT = 8192  # characters of each heavy node's one string parameter
TRICKLE_SECONDS = 3.0  # length of one timed window of trickling runs
TRICKLE = ((1, 200e-6), (4, 250e-6))  # (event loops, each in its own thread; pause between its runs in seconds)


def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def worker_count():
    setting = os.environ.get("TESSARIL_WORKER_THREADS")
    return int(setting) if setting else available_cores()


def new_loops():
    loops = [("asyncio", asyncio.new_event_loop)]
    try:
        import uvloop
    except ImportError:
        print("uvloop is not installed: its figures are skipped")
        return loops
    return loops + [("uvloop", uvloop.new_event_loop)]


def interleaved(native, peer, repeat):
    """Median seconds of `native()` and of `peer()`, their repeats taken in turn."""
    times = {native: [], peer: []}
    for _ in range(repeat):
        for side in (native, peer):
            start = time.perf_counter()
            side()
            times[side].append(time.perf_counter() - start)
    return statistics.median(times[native]), statistics.median(times[peer])


def report(label, native, peer, target, unit=1, higher_is_better=False, peer_name="peer"):
    """One line: both medians per `unit`, their ratio, and the verdict against `target`."""
    figure = peer / native if higher_is_better else native / peer
    missed = figure < target if higher_is_better else figure > target
    sign = ">=" if higher_is_better else "<="
    verdict = f"BELOW target {sign} {target}" if missed else f"ok (target {sign} {target})"
    print(f"  {label:<58} native {native / unit * 1e6:9.1f} us  {peer_name} {peer / unit * 1e6:9.1f} us"
          f"  {figure:6.2f}x  {verdict}")
    return figure


def one_node_graph():
    g = BuildGraph()
    g.add_node("encoder", ModelConfig("encoder", "1.0.0"))
    return g


def heavy_graph():
    g = BuildGraph()
    for i in range(HEAVY_NODES):
        g.add_node(f"n{i}", ModelConfig(f"c{i}", "1.0.0").with_param("text", chr(ord("a") + i % 26) * HEAVY_TEXT))
    return g


def heavy_stream_size():
    """Bytes that the stable hash of heavy_graph() streams through SHA-256."""
    size = 0
    for i in range(HEAVY_NODES):
        config = {"name": f"c{i}", "version": "1.0.0", "params": {"text": "x" * HEAVY_TEXT}}
        size += 8 + len(f"n{i}") + len(json.dumps(config, sort_keys=True, separators=(",", ":")))
    return size


def context():
    return BuildContext(NullBackend.cpu(), InMemoryTraceSink())


def latency_and_burst(name, new_loop):
    pipeline = BuildPipeline.standard()
    graph = one_node_graph()
    loop = new_loop()
    ctx = context()

    async def sequential_async():
        for _ in range(SEQUENTIAL):
            await pipeline.execute_async(ctx, graph)

    async def sequential_executor():
        for _ in range(SEQUENTIAL):
            await loop.run_in_executor(None, pipeline.execute, ctx, graph)

    async def one_async():
        await pipeline.execute_async(ctx, graph)

    async def burst_async():
        await asyncio.gather(*[pipeline.execute_async(ctx, graph) for _ in range(BURST)])

    async def burst_executor():
        await asyncio.gather(*[loop.run_in_executor(None, pipeline.execute, ctx, graph) for _ in range(BURST)])

    def on_loop(coroutine_function):
        return lambda: loop.run_until_complete(coroutine_function())

    try:
        on_loop(sequential_async)()  # warm: threads started, caches filled
        on_loop(sequential_executor)()
        native, peer = interleaved(on_loop(sequential_async), on_loop(sequential_executor), 15)
        report(f"one await, 1 node ({name}) vs run_in_executor", native, peer, 0.6, unit=SEQUENTIAL,
               peer_name="executor")
        on_loop(burst_async)()
        on_loop(burst_executor)()
        native, peer = interleaved(on_loop(burst_async), on_loop(burst_executor), 15)
        report(f"burst of {BURST}, per run ({name}) vs run_in_executor", native, peer, 0.7, unit=BURST,
               peer_name="executor")
        idle_cpu(name, on_loop(one_async), on_loop(burst_async), on_loop(sequential_async))
    finally:
        loop.close()


def trickle_window(new_loop, loops, pause, run_once):
    """Runs on `loops` event loops, one per thread, each awaiting one run at a time with its thread paused
    `pause` seconds between runs, for TRICKLE_SECONDS. Returns (runs completed, processor seconds of the
    threads other than the loop threads and the calling one): the cost of the threads that did the runs,
    counted from the process's processor time so that threads ending in the window count too."""
    start, stop = threading.Barrier(loops + 1), threading.Barrier(loops + 1)
    counts, loop_cpu = [0] * loops, [0.0] * loops

    def serve(index):
        loop = new_loop()

        async def runs():
            for _ in range(20):  # warm: threads started, caches filled
                await run_once(loop)
            start.wait()
            begin = time.thread_time()
            deadline = time.perf_counter() + TRICKLE_SECONDS
            while time.perf_counter() < deadline:
                await run_once(loop)
                counts[index] += 1
                time.sleep(pause)
            loop_cpu[index] = time.thread_time() - begin

        try:
            loop.run_until_complete(runs())
        finally:
            stop.wait()
            loop.close()

    threads = [threading.Thread(target=serve, args=(i,)) for i in range(loops)]
    for t in threads:
        t.start()
    start.wait()
    process, own = time.process_time(), time.thread_time()
    stop.wait()
    process, own = time.process_time() - process, time.thread_time() - own
    for t in threads:
        t.join()
    return sum(counts), process - own - sum(loop_cpu)


def trickle(name, new_loop):
    """Processor time per run when runs trickle in: threads that watch for work must not burn it for nothing."""
    pipeline = BuildPipeline.standard()
    graph = one_node_graph()
    ctx = context()

    def native(loop):
        return pipeline.execute_async(ctx, graph)

    def executor(loop):
        return loop.run_in_executor(None, pipeline.execute, ctx, graph)

    for loops, pause in TRICKLE:
        results = {native: [], executor: []}
        for _ in range(3):
            for side in (native, executor):
                results[side].append(trickle_window(new_loop, loops, pause, side))
        runs = {side: statistics.median(r for r, _ in results[side]) for side in results}
        per_run = {side: statistics.median(cpu / r for r, cpu in results[side]) for side in results}
        label = f"CPU per run, {loops} loop{'s' if loops > 1 else ''} pausing {pause * 1e6:.0f} us ({name})"
        report(label, per_run[native], per_run[executor], 2.0, peer_name="executor")
        completed = runs[native] / runs[executor]
        verdict = "BELOW target >= 0.9" if completed < 0.9 else "ok (target >= 0.9)"
        print(f"  {'':<58} runs in {TRICKLE_SECONDS:.0f} s: native {runs[native]:.0f}, executor {runs[executor]:.0f},"
              f"  {completed:.2f}x  {verdict}")


def other_threads_cpu():
    """CPU seconds spent so far by the process's threads other than the calling one."""
    before = time.thread_time()
    process = time.process_time()
    return process - (before + time.thread_time()) / 2


def idle_cpu(name, one, burst, sequential):
    """CPU time of the module's threads once the work ends: what spinning costs, and that it stops."""
    tails = {}
    for what, work in (("an await", one), ("a burst", burst)):
        soon, later = [], []
        for _ in range(10):
            work()
            start = other_threads_cpu()
            time.sleep(0.001)
            mid = other_threads_cpu()
            time.sleep(0.1)
            soon.append(mid - start)
            later.append(other_threads_cpu() - mid)
        tails[what] = (statistics.median(soon), statistics.median(later))
    cpu, wall = [], []
    for _ in range(5):
        t, c = time.perf_counter(), other_threads_cpu()
        sequential()
        cpu.append((other_threads_cpu() - c) / SEQUENTIAL)
        wall.append((time.perf_counter() - t) / SEQUENTIAL)
    print(f"  idle CPU of the module's threads ({name}), in the 1 ms after / the next 100 ms (target 0):"
          + ",".join(f" {what} {soon * 1e6:.0f} / {later * 1e6:.0f} us" for what, (soon, later) in tails.items())
          + f"; {statistics.median(cpu) * 1e6:.0f} us per sequential await of {statistics.median(wall) * 1e6:.0f} us")


def concurrent_hashing():
    cores = available_cores()
    workers = worker_count()
    pipeline = BuildPipeline.standard()
    graph = heavy_graph()
    ctx = context()
    loop = asyncio.new_event_loop()

    async def gathered():
        await asyncio.gather(*[pipeline.execute_async(ctx, graph) for _ in range(CONCURRENT)])

    def concurrent_runs():
        loop.run_until_complete(gathered())

    def sequential():
        for _ in range(CONCURRENT):
            pipeline.execute(ctx, graph)

    data = b"x" * heavy_stream_size()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)

    def hashlib_concurrent():
        list(pool.map(lambda _: hashlib.sha256(data).digest(), range(CONCURRENT)))

    def hashlib_sequential():
        for _ in range(CONCURRENT):
            hashlib.sha256(data).digest()

    try:
        sides = (concurrent_runs, sequential, hashlib_concurrent, hashlib_sequential)
        for side in sides:
            side()  # warm
        times = {side: [] for side in sides}
        for _ in range(7):
            for side in sides:
                start = time.perf_counter()
                side()
                times[side].append(time.perf_counter() - start)
        median = {side: statistics.median(t) for side, t in times.items()}
        reference = median[hashlib_sequential] / median[hashlib_concurrent]
        print(f"  {CONCURRENT} hashlib.sha256 of {len(data)} bytes: sequential {median[hashlib_sequential] * 1e3:.1f} ms,"
              f" on {workers} threads {median[hashlib_concurrent] * 1e3:.1f} ms, speedup {reference:.2f}x")
        report(f"{CONCURRENT} concurrent runs, {HEAVY_NODES} nodes x {HEAVY_TEXT} chars, vs sequential",
               median[concurrent_runs], median[sequential], round(reference, 2), unit=CONCURRENT,
               higher_is_better=True, peer_name="execute")
        print(f"  ({cores} cores available, {workers} worker threads)")
    finally:
        pool.shutdown()
        loop.close()


def run():
    print("BuildPipeline.execute_async (ratios in one run, medians of interleaved repeats)")
    for name, new_loop in new_loops():
        latency_and_burst(name, new_loop)
        trickle(name, new_loop)
    concurrent_hashing()


if __name__ == "__main__":
    run()
