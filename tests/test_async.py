"""BuildPipeline.execute_async, on the standard asyncio loop and on uvloop."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend

from helpers import SANITIZED, ended_cleanly, graph_with

NO_NODE = "Stage 'validation' failed: validation error: graph must contain at least one node"
INFO, WARN = 1, 2
TIMEOUT = 30  # seconds a test's coroutine may take at most

START, COMPLETE = "pipeline.async.start", "pipeline.async.complete"


def new_loop(kind):
    if kind == "uvloop":
        return pytest.importorskip("uvloop").new_event_loop()
    return asyncio.new_event_loop()


@pytest.fixture(params=["asyncio", "uvloop"])
def loop_kind(request):
    if request.param == "uvloop":
        pytest.importorskip("uvloop")
    return request.param


@pytest.fixture
def run(loop_kind):
    """run(coro) runs it to its end on a new loop of the kind under test, bounded in time.

    Whatever the loop reports to its exception handler lands in run.reported; a test
    that expects a report empties the list, any other report fails the test.
    """

    def run(coro, timeout=TIMEOUT):
        loop = new_loop(loop_kind)
        loop.set_exception_handler(lambda _, context: run.reported.append(context))
        try:
            return loop.run_until_complete(asyncio.wait_for(coro, timeout))
        finally:
            loop.close()

    run.reported = []
    yield run
    assert run.reported == []


def events(sink):
    return [(e.id, int(e.level), e.message) for e in sink.events()]


def ids(sink):
    return [e.id for e in sink.events()]


def standard_events(g):
    return [
        (START, INFO, "Executing async pipeline with 2 stages"),
        ("stage.validation", INFO, f"validated {len(g)} nodes"),
        ("stage.hashing", INFO, f"computed graph hash: {g.stable_hash()}"),
        (COMPLETE, INFO, "Async pipeline completed successfully (2 stages)"),
    ]


def hashing_pipeline(stages):
    p = BuildPipeline()
    for _ in range(stages):
        p = p.with_stage("hashing")
    return p


async def until(condition, what):
    """Polls `condition` on the loop until it holds; bounded in time."""
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        await asyncio.sleep(0.001)


async def settled(sink):
    """Waits until no run records into `sink` any more; returns its length then."""
    seen, quiet = len(sink), 0
    while quiet < 5:
        await asyncio.sleep(0.02)
        quiet = quiet + 1 if len(sink) == seen else 0
        seen = len(sink)
    return seen


def spin_until(condition, what):
    """Busy-waits on the calling thread, keeping the loop from running; bounded in time."""
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"


# --- the call ----------------------------------------------------------------

def test_docstring():
    method = BuildPipeline.execute_async
    assert method.__text_signature__ == "(ctx, graph)"
    assert method.__doc__.startswith("Execute the pipeline asynchronously.\n\n")
    assert all(section in method.__doc__ for section in ("\nArgs:\n", "\nReturns:\n", "\nExample:\n"))


def test_no_running_loop(ctx, sink):
    with pytest.raises(RuntimeError) as info:
        BuildPipeline.standard().execute_async(ctx, graph_with(1))
    assert str(info.value) == "no running event loop"
    assert len(sink) == 0


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((None, BuildGraph()), {}, "argument 'ctx': 'NoneType' object cannot be cast as 'BuildContext'"),
        ((None, None), {}, "argument 'ctx': 'NoneType' object cannot be cast as 'BuildContext'"),
        (("ctx",), {"graph": []}, "argument 'ctx': 'str' object cannot be cast as 'BuildContext'"),
        ((), {}, "BuildPipeline.execute_async() missing 2 required positional arguments: 'ctx' and 'graph'"),
        ((1, 2, 3), {}, "BuildPipeline.execute_async() takes 2 positional arguments but 3 were given"),
        ((1, 2), {"x": 3}, "BuildPipeline.execute_async() got an unexpected keyword argument 'x'"),
        ((1,), {"ctx": 2}, "BuildPipeline.execute_async() got multiple values for argument 'ctx'"),
    ],
)
def test_argument_errors_come_before_the_loop(args, kwargs, text):
    # Outside a loop, too: the arguments are checked before the loop is looked up.
    with pytest.raises(TypeError) as info:
        BuildPipeline.standard().execute_async(*args, **kwargs)
    assert str(info.value) == text


def test_graph_argument_errors(run, ctx, sink):
    async def main():
        with pytest.raises(TypeError) as info:
            BuildPipeline.standard().execute_async(ctx, [])
        assert str(info.value) == "argument 'graph': 'list' object cannot be cast as 'BuildGraph'"
        with pytest.raises(TypeError) as info:
            BuildPipeline.standard().execute_async(ctx=ctx)
        assert str(info.value) == "BuildPipeline.execute_async() missing 1 required positional argument: 'graph'"

    run(main())
    assert len(sink) == 0


# --- results and events --------------------------------------------------------

def test_standard_run(run, ctx, sink):
    g = graph_with(3)
    g.add_edge(g.nodes[0].id, g.nodes[2].id)

    async def main():
        future = BuildPipeline.standard().execute_async(graph=g, ctx=ctx)
        assert isinstance(future, asyncio.Future)
        return await future

    result = run(main())
    assert isinstance(result, BuildGraph) and result is not g
    assert result.stable_hash() == g.stable_hash()
    assert [(n.id, n.name) for n in result.nodes] == [(n.id, n.name) for n in g.nodes]
    assert result.edges == g.edges
    assert events(sink) == standard_events(g)
    assert all(e.span_id is None and e.trace_id is None for e in sink.events())
    result.add_node("x", ModelConfig("x", "1.0.0"))
    assert len(g) == 3


@pytest.mark.parametrize(
    "pipeline, nodes, expected",
    [
        (BuildPipeline(), 0, [(START, INFO, "Executing async pipeline with 0 stages"),
                              (COMPLETE, INFO, "Async pipeline completed successfully (0 stages)")]),
        (BuildPipeline().with_stage("x").with_stage(""), 1, [
            (START, INFO, "Executing async pipeline with 2 stages"),
            ("stage.x", WARN, "Unknown stage 'x' skipped"),
            ("stage.", WARN, "Unknown stage '' skipped"),
            (COMPLETE, INFO, "Async pipeline completed successfully (2 stages)")]),
        (BuildPipeline().with_stage("validation"), 2, [
            (START, INFO, "Executing async pipeline with 1 stages"),
            ("stage.validation", INFO, "validated 2 nodes"),
            (COMPLETE, INFO, "Async pipeline completed successfully (1 stages)")]),
    ],
)
def test_event_sequences(run, ctx, sink, pipeline, nodes, expected):
    g = graph_with(nodes)

    async def main():
        return await pipeline.execute_async(ctx, g)

    assert run(main()).stable_hash() == g.stable_hash()
    assert events(sink) == expected


def test_the_run_works_on_a_copy(run, ctx, sink):
    g = graph_with(2)
    before = g.stable_hash()

    async def main():
        future = BuildPipeline.standard().execute_async(ctx, g)
        g.add_node("late", ModelConfig("late", "1.0.0"))  # the input stays free to change
        return await future

    result = run(main())
    assert len(result) == 2 and result.stable_hash() == before
    assert len(g) == 3
    assert ("stage.validation", INFO, "validated 2 nodes") in events(sink)


@pytest.mark.parametrize(
    "pipeline, expected",
    [
        (BuildPipeline.standard(), [(START, INFO, "Executing async pipeline with 2 stages")]),
        (BuildPipeline().with_stage("x").with_stage("validation").with_stage("hashing"), [
            (START, INFO, "Executing async pipeline with 3 stages"),
            ("stage.x", WARN, "Unknown stage 'x' skipped")]),
    ],
)
def test_failing_stage(run, ctx, sink, pipeline, expected):
    async def main():
        with pytest.raises(RuntimeError) as info:
            await pipeline.execute_async(ctx, BuildGraph())
        return info.value

    error = run(main())
    assert type(error) is RuntimeError and str(error) == NO_NODE and error.args == (NO_NODE,)
    assert events(sink) == expected


def test_two_runs_together(run, ctx, sink):
    small, large = graph_with(1), graph_with(50)

    async def main():
        p = BuildPipeline.standard()
        return await asyncio.gather(p.execute_async(ctx, small), p.execute_async(ctx, large))

    a, b = run(main())
    assert (a.stable_hash(), b.stable_hash()) == (small.stable_hash(), large.stable_hash())
    recorded = events(sink)
    assert sorted(recorded) == sorted(standard_events(small) + standard_events(large))
    for g in (small, large):
        stages = standard_events(g)[1:3]  # the start and complete events read alike for both
        assert [e for e in recorded if e in stages] == stages


def test_a_future_nobody_awaits_still_gets_its_result(run, ctx, sink):
    g = graph_with(4)

    async def main():
        future = BuildPipeline.standard().execute_async(ctx, g)
        await until(future.done, "the future")
        return future

    future = run(main())
    assert not future.cancelled() and future.result().stable_hash() == g.stable_hash()
    assert events(sink) == standard_events(g)


def test_a_future_completed_by_the_caller_reports_to_the_loop(run, ctx, sink):
    async def main():
        future = BuildPipeline.standard().execute_async(ctx, graph_with(1))
        future.set_result("mine")
        await until(lambda: run.reported, "the loop's report")
        return await future

    assert run(main()) == "mine"
    assert [type(r.get("exception")) for r in run.reported] == [asyncio.InvalidStateError]
    run.reported.clear()
    assert ids(sink)[-1] == COMPLETE


def test_asynchronous_and_synchronous_runs_share_a_context(run, ctx, sink):
    g = graph_with(20)

    def sync_runs():
        for _ in range(50):
            BuildPipeline.standard().execute(ctx, g)

    async def main():
        thread = threading.Thread(target=sync_runs)
        thread.start()
        results = await asyncio.gather(*[BuildPipeline.standard().execute_async(ctx, g) for _ in range(50)])
        await asyncio.get_running_loop().run_in_executor(None, thread.join)
        return results

    assert {r.stable_hash() for r in run(main())} == {g.stable_hash()}
    counts = {i: ids(sink).count(i) for i in set(ids(sink))}
    assert counts == {START: 50, COMPLETE: 50, "pipeline.start": 50, "pipeline.complete": 50,
                      "stage.validation.start": 50, "stage.hashing.start": 50,
                      "stage.validation": 100, "stage.hashing": 100}


def test_a_thousand_concurrent_runs_on_one_context(run, ctx, sink):
    n = 1000
    g = graph_with(3)

    async def main():
        runs = [BuildPipeline().with_stage(f"{i}.a").with_stage(f"{i}.b").execute_async(ctx, g) for i in range(n)]
        return await asyncio.gather(*runs)

    results = run(main())
    assert len(results) == n and {r.stable_hash() for r in results} == {g.stable_hash()}
    recorded = ids(sink)
    assert len(recorded) == 4 * n
    # Every run's events in its own order: start, a, b, complete.
    started = completed = 0
    position = {}
    for index, event_id in enumerate(recorded):
        if event_id == START:
            started += 1
        elif event_id == COMPLETE:
            completed += 1
            assert completed <= started
        else:
            assert event_id not in position and completed < started
            position[event_id] = index
    assert started == completed == n
    assert all(position[f"stage.{i}.a"] < position[f"stage.{i}.b"] for i in range(n))


# --- cancellation ----------------------------------------------------------------

LONG_STAGES = 1000  # hashing stages of a run that lasts long enough to be cancelled


@pytest.mark.parametrize("how", ["cancel", "task", "timeout"])
def test_cancelled_between_stages(run, ctx, sink, how):
    g = graph_with(2000)

    async def awaiter(future):
        await future

    async def main():
        future = hashing_pipeline(LONG_STAGES).execute_async(ctx, g)
        assert not future.done()  # the call does not wait for the stages
        at_signal = []
        # Runs after the bridge's own done callback, which sends the signal.
        future.add_done_callback(lambda _: at_signal.append(len(sink)))
        if how == "timeout":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(future, 0.05)
        else:
            await until(lambda: len(sink) >= 3, "the first stages")
            if how == "cancel":
                assert future.cancel()
            else:
                task = asyncio.ensure_future(awaiter(future))
                await asyncio.sleep(0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
        assert future.cancelled()
        await settled(sink)
        return at_signal

    [at_signal] = run(main())
    recorded = ids(sink)
    assert COMPLETE not in recorded
    # The stage in progress when the signal arrived finishes; no later one starts.
    assert len(recorded) <= at_signal + 1 < LONG_STAGES


@pytest.mark.parametrize("moment", ["before the delivery", "before the completion"])
def test_cancelled_after_the_run_completed(run, ctx, sink, moment):
    g = graph_with(2)

    async def main():
        future = BuildPipeline.standard().execute_async(ctx, g)
        if moment == "before the delivery":
            # The delivery thread cannot take the interpreter lock while this
            # thread keeps it and the loop does not run.
            interval = sys.getswitchinterval()
            sys.setswitchinterval(TIMEOUT)
            try:
                spin_until(lambda: len(sink) == 4, "the run's end")
            finally:
                sys.setswitchinterval(interval)
        else:
            spin_until(lambda: len(sink) == 4, "the run's end")
            time.sleep(0.2)  # lock released, loop stopped: the completion gets scheduled
        assert not future.done()
        future.cancel()
        await asyncio.sleep(0.1)
        return future

    future = run(main())
    assert future.cancelled()
    assert events(sink) == standard_events(g)  # a run past its last yield completes


PRELUDE = textwrap.dedent("""
    import asyncio, json, os, sys, time
    from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend

    def new_loop(kind):
        if kind == "uvloop":
            import uvloop
            return uvloop.new_event_loop()
        return asyncio.new_event_loop()

    def graph_with(n):
        g = BuildGraph()
        for i in range(n):
            g.add_node(f"n{i}", ModelConfig(f"c{i}", "1.0.0").with_param("i", i))
        return g

    def context():
        sink = InMemoryTraceSink()
        return BuildContext(NullBackend.cpu(), sink), sink

    def hashing_pipeline(stages):
        p = BuildPipeline()
        for _ in range(stages):
            p = p.with_stage("hashing")
        return p
""")


def run_script(run_python, body, env=None, timeout=120):
    proc = run_python(PRELUDE + textwrap.dedent(body), timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stderr
    assert ended_cleanly(proc.stderr), proc.stderr
    return proc


def test_cancelled_before_the_first_resumption(run_python, loop_kind):
    # One worker, kept busy by a run in its long last stage: the other run is
    # cancelled, and the signal sent, before the worker first resumes it.
    body = f"""
    big = graph_with(100_000)
    small = graph_with(1)

    async def attempt():
        blocker_ctx, blocker_sink = context()
        target_ctx, target_sink = context()
        blocker = BuildPipeline().with_stage("x").with_stage("hashing").execute_async(blocker_ctx, big)
        deadline = time.monotonic() + 30
        while len(blocker_sink) < 2:  # "stage.x" recorded: the hashing stage follows at once
            assert time.monotonic() < deadline
        time.sleep(0.001)
        target = BuildPipeline.standard().execute_async(target_ctx, small)
        target.cancel()
        await asyncio.sleep(0)  # the done callback runs: the signal is sent
        await asyncio.sleep(0)
        premise = len(blocker_sink) == 2  # the worker was busy all along
        await blocker
        # Queued behind the target, so the target has been resumed once this ends.
        probe_ctx, _ = context()
        await BuildPipeline().execute_async(probe_ctx, small)
        return premise, target.cancelled(), len(target_sink)

    async def main():
        for _ in range(5):
            premise, cancelled, recorded = await attempt()
            if premise:
                return cancelled, recorded
        return "the worker was never busy when the signal arrived"

    loop = new_loop({loop_kind!r})
    print(json.dumps(loop.run_until_complete(asyncio.wait_for(main(), 60))))
    """
    proc = run_script(run_python, body, env={**os.environ, "TESSARIL_WORKER_THREADS": "1"})
    assert json.loads(proc.stdout) == [True, 0]


# --- the runtime and the process -----------------------------------------------

@pytest.mark.parametrize(
    "variable, value",
    [
        ("TESSARIL_WORKER_THREADS", "0"),
        ("TESSARIL_WORKER_THREADS", "-2"),
        ("TESSARIL_WORKER_THREADS", "four"),
        ("TESSARIL_WORKER_THREADS", ""),
        ("TESSARIL_WORKER_THREADS", "18446744073709551616"),  # 2**64: past any count of threads
        ("TESSARIL_MIN_STACK", "0"),
    ],
)
def test_invalid_runtime_setting(run_python, variable, value):
    body = """
    ctx, sink = context()
    g = graph_with(1)
    outcomes = []
    try:
        BuildPipeline.standard().execute_async(ctx, g)
    except RuntimeError as e:  # no loop: fails before the runtime is made
        outcomes.append(["no loop", str(e)])

    async def call():
        try:
            BuildPipeline.standard().execute_async(ctx, g)
        except BaseException as e:
            outcomes.append([type(e).__name__, isinstance(e, Exception), list(e.args)])

    loop = asyncio.new_event_loop()
    loop.run_until_complete(call())
    loop.run_until_complete(call())  # a later call tries again, and fails again
    outcomes.append(len(sink))
    print(json.dumps(outcomes))
    """
    proc = run_script(run_python, body, env={**os.environ, variable: value})
    no_loop, first, second, recorded = json.loads(proc.stdout)
    assert no_loop == ["no loop", "no running event loop"]
    assert first == second
    name, is_exception, args = first
    assert (name, is_exception, len(args)) == ("InternalFault", False, 1)
    assert args[0].startswith(variable) and repr(value).strip("'") in args[0]
    assert recorded == 0


WORKER_COUNT_CHECK = """
import resource
ctx, sink = context()
g = graph_with(1)
if "TESSARIL_TEST_ADDRESS_SPACE" in os.environ:
    with open("/proc/self/maps") as f:
        if "san." in f.read():  # a sanitizer's runtime reserves address space of its own
            print(json.dumps("sanitizer"))
            sys.exit(0)
    # Room for Python and a few dozen thread stacks, not for all the workers.
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    limit = used + int(os.environ["TESSARIL_TEST_ADDRESS_SPACE"])
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

async def call():
    try:
        return ["ok", (await BuildPipeline.standard().execute_async(ctx, g)).stable_hash() == g.stable_hash()]
    except BaseException as e:
        return [type(e).__name__, str(e)]

loop = asyncio.new_event_loop()
print(json.dumps([loop.run_until_complete(call()), loop.run_until_complete(call())]))
"""


def test_a_worker_count_whose_threads_cannot_start(run_python):
    # Any positive count is accepted; one that the process cannot start fails
    # the call with InternalFault, and so does the next call, without a crash.
    env = {**os.environ, "TESSARIL_WORKER_THREADS": "1000000000000", "TESSARIL_TEST_ADDRESS_SPACE": str(256 << 20)}
    proc = run_script(run_python, WORKER_COUNT_CHECK, env=env, timeout=120)
    outcomes = json.loads(proc.stdout)
    if outcomes == "sanitizer":
        pytest.skip("an address-space limit does not combine with a sanitizer's runtime")
    for name, text in outcomes:
        assert name == "InternalFault" and "cannot start runtime worker thread" in text, text


def test_five_thousand_workers(run_python):
    env = {**os.environ, "TESSARIL_WORKER_THREADS": "5000", "TESSARIL_MIN_STACK": "65536"}
    proc = run_script(run_python, WORKER_COUNT_CHECK, env=env, timeout=120)
    first, second = json.loads(proc.stdout)
    if first[0] == "InternalFault" and "cannot start runtime worker thread" in first[1]:
        pytest.skip(f"this machine does not start 5000 threads: {first[1]}")
    assert first == second == ["ok", True]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine keeps freed memory resident")
def test_no_leak_over_ten_thousand_runs(run_python, loop_kind):
    body = f"""
    import gc, tracemalloc

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    g = graph_with(10)
    empty = BuildGraph()
    standard = BuildPipeline.standard()

    async def runs(n):
        for _ in range(n // 100):
            contexts = [context()[0] for _ in range(100)]  # each store goes with its runs
            futures = [standard.execute_async(c, empty if i % 10 == 0 else g) for i, c in enumerate(contexts)]
            for f in futures[5::10]:
                f.cancel()
            await asyncio.gather(*futures, return_exceptions=True)

    loop = new_loop({loop_kind!r})
    loop.run_until_complete(runs(2_000))
    time.sleep(0.2)  # cancelled runs end on the workers
    gc.collect()
    tracemalloc.start()
    rss = resident()
    python = tracemalloc.get_traced_memory()[0]
    loop.run_until_complete(runs(10_000))
    time.sleep(0.2)
    gc.collect()
    print(json.dumps([resident() - rss, tracemalloc.get_traced_memory()[0] - python]))
    """
    proc = run_script(run_python, body, timeout=300)
    rss_growth, python_growth = json.loads(proc.stdout)
    assert rss_growth < 16 << 20
    assert python_growth < 256 << 10  # well under one leaked object per run


@pytest.mark.parametrize("loop_state", ["open", "closed"])
def test_clean_exit_with_runs_pending(run_python, loop_kind, loop_state):
    # The interpreter exits while runs go on and deliveries are under way;
    # with the loop closed, each delivery fails and is printed instead.
    body = f"""
    ctx, sink = context()
    g = graph_with(2000)
    p = hashing_pipeline(30)

    async def start():
        return [p.execute_async(ctx, g) for _ in range(100)]

    loop = new_loop({loop_kind!r})
    futures = loop.run_until_complete(start())
    if {loop_state!r} == "closed":
        loop.close()
    print("exiting", flush=True)
    """
    proc = run_script(run_python, body, timeout=60)
    assert proc.stdout == "exiting\n"


def test_a_custom_future_whose_cancelled_fails(monkeypatch):
    # The delivery thread's cancelled() call raises: it is printed through the
    # standard report and counts as false, so the result still arrives.
    hooked = []
    monkeypatch.setattr(sys, "excepthook", lambda *info: hooked.append(info[1]))
    monkeypatch.setattr(sys, "last_value", None, raising=False)
    monkeypatch.setattr(sys, "last_type", None, raising=False)
    monkeypatch.setattr(sys, "last_traceback", None, raising=False)
    if hasattr(sys, "last_exc"):
        monkeypatch.setattr(sys, "last_exc", None)

    class Future(asyncio.Future):
        def cancelled(self):
            if threading.current_thread() is not threading.main_thread():
                raise ValueError("cancelled() failed")
            return super().cancelled()

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return Future(loop=self)

    sink = InMemoryTraceSink()
    g = graph_with(1)

    async def main():
        return await BuildPipeline.standard().execute_async(BuildContext(NullBackend.cpu(), sink), g)

    loop = Loop()
    try:
        result = loop.run_until_complete(asyncio.wait_for(main(), TIMEOUT))
    finally:
        loop.close()
    assert result.stable_hash() == g.stable_hash()
    assert [str(e) for e in hooked] == ["cancelled() failed"]
    assert sys.last_value is hooked[0]


def test_outcomes_arrive_in_the_order_the_runs_finished(run_python, loop_kind):
    # One worker: the runs finish one after another, in the order of their
    # complete events; their futures must be completed in that same order.
    body = f"""
    ctx, sink = context()
    g = graph_with(1)

    async def main():
        done = []
        futures = []
        for n in range(300):
            p = BuildPipeline()
            for _ in range(n % 37):
                p = p.with_stage("x")
            future = p.execute_async(ctx, g)
            future.add_done_callback(lambda _, n=n: done.append(n % 37))
            futures.append(future)
        await asyncio.gather(*futures)
        return done

    loop = new_loop({loop_kind!r})
    done = loop.run_until_complete(asyncio.wait_for(main(), 60))
    finished = [int(e.message.split("(")[1].split()[0]) for e in sink.events() if e.id == "pipeline.async.complete"]
    print(json.dumps([done, finished]))
    """
    proc = run_script(run_python, body, env={**os.environ, "TESSARIL_WORKER_THREADS": "1"})
    done, finished = json.loads(proc.stdout)
    assert len(done) == 300 and done == finished


def test_an_idle_process_uses_no_processor_time(run_python, loop_kind):
    # Threads may watch for work briefly after their last work, never longer.
    body = f"""
    ctx, sink = context()
    g = graph_with(3)

    async def work():
        for _ in range(50):
            await BuildPipeline.standard().execute_async(ctx, g)
        await asyncio.gather(*[BuildPipeline.standard().execute_async(ctx, g) for _ in range(500)])

    def other_threads():
        return time.process_time() - time.thread_time()

    loop = new_loop({loop_kind!r})
    loop.run_until_complete(work())
    time.sleep(0.05)
    before = other_threads()
    time.sleep(1)
    print(json.dumps(other_threads() - before))
    """
    proc = run_script(run_python, body)
    assert json.loads(proc.stdout) < 0.05  # seconds of processor time in one second of idling


@pytest.mark.parametrize("blocking", ["call_soon_threadsafe", "cancelled"])
def test_a_blocked_loop_holds_up_no_other_loop(run_python, loop_kind, blocking):
    # Loop A blocks the thread that delivers to it until the other loop, on the
    # main thread, has received its own result: delivering to the other loop
    # must not wait for A, or neither would ever complete.
    body = f"""
    import threading
    blocking = {blocking!r}
    released = threading.Event()
    blocked = threading.Event()
    owner = []

    def block_off_the_loop_thread(what):
        if what == blocking and threading.current_thread() is not owner[0]:
            blocked.set()
            released.wait(10)

    class Future(asyncio.Future):
        def cancelled(self):
            block_off_the_loop_thread("cancelled")
            return super().cancelled()

    class Blocking(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            block_off_the_loop_thread("call_soon_threadsafe")
            return super().call_soon_threadsafe(*args, **kwargs)

        def create_future(self):
            return Future(loop=self)

    ctx, sink = context()
    g = graph_with(1)

    async def one_run():
        return (await BuildPipeline.standard().execute_async(ctx, g)).stable_hash() == g.stable_hash()

    def run_a(results):
        owner.append(threading.current_thread())
        loop = Blocking()
        results.append(loop.run_until_complete(asyncio.wait_for(one_run(), 30)))
        loop.close()

    a_results = []
    a = threading.Thread(target=run_a, args=(a_results,))
    a.start()
    assert blocked.wait(30), "loop A was never delivered to"
    loop = new_loop({loop_kind!r})
    start = time.monotonic()
    try:
        other = loop.run_until_complete(asyncio.wait_for(one_run(), 3))
    except asyncio.TimeoutError:
        other = "no result within 3 s"
    waited = time.monotonic() - start
    released.set()
    a.join(30)
    print(json.dumps([other, a_results, waited < 3]))
    """
    proc = run_script(run_python, body, timeout=60)
    assert json.loads(proc.stdout) == [True, [True], True]


ATEXIT_RUN = textwrap.dedent("""
    import asyncio, atexit, sys
    where = sys.argv[1]

    def hook():
        async def one_run():
            return await BuildPipeline.standard().execute_async(ctx, g)

        result = asyncio.run(asyncio.wait_for(one_run(), 5))
        print("delivered", result.stable_hash() == g.stable_hash(), flush=True)

    if where == "before the import":
        atexit.register(hook)
    from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend
    if where == "before the first run":
        atexit.register(hook)
    ctx = BuildContext(NullBackend.cpu(), InMemoryTraceSink())
    g = BuildGraph()
    g.add_node("encoder", ModelConfig("encoder", "1.0.0"))

    async def first_run():
        return await BuildPipeline.standard().execute_async(ctx, g)

    asyncio.run(first_run())
    if where == "after the first run":
        atexit.register(hook)
""")


@pytest.mark.parametrize("where", ["before the import", "before the first run", "after the first run"])
def test_a_run_awaited_in_an_atexit_hook_completes(where):
    # Python code still runs in every atexit hook, whenever it was registered:
    # deliveries stop only once the last hook has run.
    proc = subprocess.run([sys.executable, "-c", ATEXIT_RUN, where], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "delivered True\n", proc.stderr
    assert ended_cleanly(proc.stderr), proc.stderr


ATEXIT_TIDIED = textwrap.dedent("""
    import asyncio, atexit, sys, threading
    from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend
    how, where = sys.argv[1:]
    ctx = BuildContext(NullBackend.cpu(), InMemoryTraceSink())
    g = BuildGraph()
    g.add_node("encoder", ModelConfig("encoder", "1.0.0"))

    async def one_run():
        return await asyncio.wait_for(BuildPipeline.standard().execute_async(ctx, g), 5)

    def delivered():
        return asyncio.run(one_run()).stable_hash() == g.stable_hash()

    assert delivered()
    if where == "main thread":
        getattr(atexit, how)()
    else:
        tidy = threading.Thread(target=getattr(atexit, how))
        tidy.start()
        tidy.join()
    print("after", delivered(), flush=True)

    # Loops on daemon threads await runs until the interpreter ends them.
    counts = [0, 0]

    def serve(i):
        async def forever():
            while True:
                await BuildPipeline.standard().execute_async(ctx, g)
                counts[i] += 1
        asyncio.run(forever())

    for i in range(2):
        threading.Thread(target=serve, args=(i,), daemon=True).start()
    while min(counts) < 50:
        pass

    def hook():
        print("hook", delivered(), flush=True)

    atexit.register(hook)
""")


@pytest.mark.parametrize("how", ["_clear", "_run_exitfuncs"])
@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_deliveries_go_on_after_the_atexit_hooks_are_cleared_or_run(how, where):
    # Other code tidying the atexit hooks while the program goes on is no
    # exit: later runs are delivered, a hook registered afterwards gets its
    # run at the real exit, and the exit with daemon loops awaiting runs is
    # clean.
    proc = subprocess.run([sys.executable, "-c", ATEXIT_TIDIED, how, where], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "after True\nhook True\n", proc.stderr
    assert ended_cleanly(proc.stderr), proc.stderr


@pytest.mark.parametrize("busy", ["pure Python", "with_param"])
def test_exit_with_runs_in_flight_and_a_busy_thread(loop_kind, busy):
    # Every run's loop is closed when the interpreter exits: each delivery fails
    # and is reported, and each report must win the interpreter lock from the
    # busy thread. The exit waits for none of them.
    body = f"""
    import threading

    def busy():
        if {busy!r} == "pure Python":
            while True:
                pass
        config = ModelConfig("encoder", "1.0.0")
        while True:
            config.with_param("k", 1)

    threading.Thread(target=busy, daemon=True).start()
    ctx, sink = context()
    g = graph_with(1)

    async def start():
        return [BuildPipeline.standard().execute_async(ctx, g) for _ in range(20_000)]

    loop = new_loop({loop_kind!r})
    futures = loop.run_until_complete(start())
    loop.close()
    print(time.monotonic(), flush=True)
    """
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    exited = time.monotonic()
    assert proc.returncode == 0, err[-2000:]
    assert ended_cleanly(err), err[-2000:]
    assert exited - float(out) < 10


def test_exit_while_a_delivery_thread_runs_a_finalizer(run_python, loop_kind):
    # The loop is closed before the outcomes arrive, so each delivery gives up
    # and drops the last reference to its future, whose payload's __del__ runs
    # on the delivery thread. The program ends while it runs: the interpreter
    # ends that thread in the middle of the finalizer, and the process must
    # exit normally.
    body = f"""
    import threading
    in_finalizer = threading.Event()

    class Payload:
        def __del__(self):
            in_finalizer.set()
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                pass

    ctx, sink = context()
    g = graph_with(1)

    async def start():
        futures = [BuildPipeline.standard().execute_async(ctx, g) for _ in range(3)]
        for future in futures:
            future.payload = Payload()
        return futures

    loop = new_loop({loop_kind!r})
    futures = loop.run_until_complete(start())
    loop.close()
    del futures
    assert in_finalizer.wait(30), "no finalizer ran on a delivery thread"
    print("exiting", flush=True)
    """
    proc = run_script(run_python, body, timeout=60)
    assert proc.stdout == "exiting\n"


def test_runs_that_trickle_in_find_the_threads_parked(run_python, loop_kind):
    # Between runs that come 2 ms apart, the threads that ran out of work park
    # rather than watch their queues: they use a small part of the time between
    # runs (watching each queue for a quarter of a millisecond after every run
    # would take more than the bound).
    body = f"""
    ctx, sink = context()
    g = graph_with(1)
    pipeline = BuildPipeline.standard()
    runs = 150

    async def work():
        for _ in range(runs):
            await pipeline.execute_async(ctx, g)
            time.sleep(0.002)

    loop = new_loop({loop_kind!r})
    loop.run_until_complete(work())  # the threads started, their recent spells known
    process, own = time.process_time(), time.thread_time()
    loop.run_until_complete(work())
    print(json.dumps((time.process_time() - process - (time.thread_time() - own)) / runs))
    """
    proc = run_script(run_python, body)
    assert json.loads(proc.stdout) < 0.0004  # seconds of the other threads' processor time per run


# --- failures the module cannot raise to anybody --------------------------------

@pytest.mark.parametrize(
    "where, error",
    [
        ("call_soon_threadsafe", "SystemExit(3)"),
        ("call_soon_threadsafe", "RuntimeError('no')"),
        # Other exceptions of cancelled() are printed as unhandled ones (see
        # test_a_custom_future_whose_cancelled_fails); printing a SystemExit
        # would act on it.
        ("cancelled", "SystemExit(3)"),
    ],
)
def test_an_exception_at_delivery_goes_to_the_unraisable_hook(run_python, loop_kind, where, error):
    # Raised on the delivery thread, it is reported and never acted on: a
    # SystemExit there starts no shutdown, and the process goes on normally.
    body = f"""
    import threading
    seen = []
    sys.unraisablehook = lambda u: seen.append(repr(u.exc_value))
    raising = [True]

    def fail():
        if raising[0] and threading.current_thread() is not threading.main_thread():
            raising[0] = False
            raise {error}

    base = type(new_loop({loop_kind!r}))

    class Loop(base):
        def call_soon_threadsafe(self, *args, **kwargs):
            if {where!r} == "call_soon_threadsafe":
                fail()
            return super().call_soon_threadsafe(*args, **kwargs)

        def create_future(self):
            future = super().create_future()
            if {where!r} == "cancelled":
                return Future(future)
            return future

    class Future:
        # Forwards to a real future; cancelled() fails once on another thread.
        def __init__(self, future):
            self._future = future

        def cancelled(self):
            fail()
            return self._future.cancelled()

        def __getattr__(self, name):
            return getattr(self._future, name)

        def __await__(self):
            return self._future.__await__()

    ctx, sink = context()
    g = graph_with(2)

    async def main():
        future = BuildPipeline.standard().execute_async(ctx, g)
        deadline = time.monotonic() + 30
        while not seen:
            assert time.monotonic() < deadline, "nothing reported"
            await asyncio.sleep(0.001)
        if {where!r} == "cancelled":  # counts as not cancelled: the result arrives
            assert (await future).stable_hash() == g.stable_hash()
        else:  # dropped: the future stays pending
            await asyncio.sleep(0.05)
            assert not future.done()
        return await BuildPipeline.standard().execute_async(ctx, g)

    loop = Loop()
    result = loop.run_until_complete(asyncio.wait_for(main(), 60))
    loop.close()
    print(json.dumps([seen, result.stable_hash() == g.stable_hash()]))
    """
    proc = run_script(run_python, body, timeout=60)
    assert json.loads(proc.stdout) == [[repr(eval(error))], True]


# --- fork() ------------------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocator can be inherited locked by a child of fork()")
def test_fork_while_runs_record(run_python, loop_kind):
    # Every fork happens while a wave of runs records into the one sink; each
    # child reads the inherited sink, runs a pipeline synchronously and
    # asynchronously on a fresh loop (its own runtime), and exits within 5 s.
    body = f"""
    import signal
    FORKS, WAVE = 120, 25
    ctx, sink = context()
    g = graph_with(5)
    busy = BuildPipeline()
    for _ in range(30):
        busy = busy.with_stage("x")  # one warning event each
    standard = BuildPipeline.standard()

    async def wave():
        return [busy.execute_async(ctx, g) for _ in range(WAVE)]

    async def one_run():
        return await standard.execute_async(ctx, g)

    def child():
        signal.alarm(5)
        try:
            before = len(sink)
            events = sink.events()
            assert len(events) >= before and str(sink).startswith("InMemoryTraceSink(events=")
            assert standard.execute(ctx, g).stable_hash() == g.stable_hash()
            child_loop = new_loop({loop_kind!r})
            assert child_loop.run_until_complete(one_run()).stable_hash() == g.stable_hash()
            child_loop.close()
            assert len(sink) >= before + 10
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(1)
        os._exit(0)

    loop = new_loop({loop_kind!r})
    futures, statuses, recording = [], [], 0
    for _ in range(FORKS):
        futures += loop.run_until_complete(wave())
        seen = len(sink)
        pid = os.fork()
        if pid == 0:
            child()
        recording += len(sink) > seen  # the runs went on recording across the fork
        statuses.append(os.waitpid(pid, 0)[1])
    results = loop.run_until_complete(asyncio.gather(*futures))
    print(json.dumps([sorted(set(statuses)), len(results), len(sink), recording]))
    """
    proc = run_script(run_python, body, timeout=240, env={**os.environ, "TESSARIL_WORKER_THREADS": "2"})
    statuses, runs, recorded, recording = json.loads(proc.stdout)
    assert statuses == [0]
    assert runs == 3000 and recorded == 3000 * 32
    assert recording > 0


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocator can be inherited locked by a child of fork()")
def test_fork_from_a_finalizer_on_a_delivery_thread(run_python, loop_kind):
    # One worker: a cancelled future is dropped while its run waits behind
    # others, and its payload forks when the delivery thread frees it. The
    # child's copy of that thread comes back into the module with the parent's
    # deliveries in hand: it must leave them alone and end, and with it the
    # child, by itself. The parent's runs all complete.
    body = f"""
    import signal
    children = []

    class Forker:
        def __del__(self):
            pid = os.fork()
            if pid == 0:
                os.write(1, b"child back in the module\\n")
                return
            children.append(pid)

    ctx, sink = context()
    g = graph_with(2000)
    slow = hashing_pipeline(20)

    async def main():
        blockers = [slow.execute_async(ctx, g) for _ in range(3)]
        cancelled = BuildPipeline.standard().execute_async(ctx, g)
        cancelled.payload = Forker()
        cancelled.cancel()
        del cancelled
        results = await asyncio.gather(*blockers)
        await BuildPipeline.standard().execute_async(ctx, g)  # delivered after the fork
        return all(r.stable_hash() == g.stable_hash() for r in results)

    loop = new_loop({loop_kind!r})
    same = loop.run_until_complete(asyncio.wait_for(main(), 60))
    deadline = time.monotonic() + 20
    while not children and time.monotonic() < deadline:
        time.sleep(0.01)
    statuses = []
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses.append("signal" if os.WIFSIGNALED(status) else os.WEXITSTATUS(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                statuses.append("no exit within 20 s")
                break
            time.sleep(0.01)
    print(json.dumps([same, statuses]))
    """
    proc = run_script(run_python, body, env={**os.environ, "TESSARIL_WORKER_THREADS": "1"})
    lines = proc.stdout.splitlines()
    assert lines[0] == "child back in the module"
    assert json.loads(lines[-1]) == [True, [0]]
