"""The module at the process's boundaries: interpreter exit while a thread is
inside a call, allocation failures during import, running out of memory."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest


def run_many(scripts, timeout=120, env=None, workers=8):
    """Runs each (script, argv) in its own interpreter, a few at a time; returns the processes."""

    def one(job):
        code, args = job
        return subprocess.run(
            [sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout, env=env
        )

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, scripts))


# --- interpreter exit while a daemon thread is inside a call --------------------

DAEMON_LOOP = textwrap.dedent("""
    import asyncio, sys, threading, time
    from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend

    kind, sleepy, delay = sys.argv[1], sys.argv[2] == "sleepy", float(sys.argv[3])
    g = BuildGraph()
    for i in range(20):
        g.add_node(f"n{i}", ModelConfig(f"c{i}", "1.0.0").with_param("i", {"k": [i, "x"]}))
    ctx = BuildContext(NullBackend.cpu(), InMemoryTraceSink())
    pipeline = BuildPipeline.standard()

    if kind == "uvloop":
        import uvloop
        base = uvloop.Loop
    else:
        base = asyncio.SelectorEventLoop

    class Loop(base):
        def create_future(self):
            if sleepy:
                time.sleep(0.0005)  # gives the interpreter lock up inside execute_async
            return super().create_future()

    started = threading.Event()

    async def forever():
        while True:
            futures = [pipeline.execute_async(ctx, g) for _ in range(8)]
            for f in futures[::3]:
                f.cancel()
            started.set()
            await asyncio.gather(*futures, return_exceptions=True)

    threading.Thread(target=lambda: Loop().run_until_complete(forever()), daemon=True).start()
    started.wait(30)
    time.sleep(delay)
""")


def test_exit_while_a_daemon_thread_runs_calls():
    # The interpreter ends the daemon thread with a forced unwind when it asks
    # for the lock again; every process must still exit normally.
    pytest.importorskip("uvloop")
    kinds = ("asyncio", "uvloop")
    jobs = [(DAEMON_LOOP, [kind, "plain", f"{0.005 * (i % 10):.3f}"]) for i in range(20) for kind in kinds]
    jobs += [(DAEMON_LOOP, [kind, "sleepy", f"{0.01 * i:.3f}"]) for i in range(4) for kind in kinds]
    for proc, (_, args) in zip(run_many(jobs), jobs):
        assert proc.returncode == 0, (args, proc.returncode, proc.stderr[-2000:])
        assert "Fatal" not in proc.stderr and "terminate" not in proc.stderr, (args, proc.stderr[-2000:])
