"""The module at the process's boundaries: interpreter exit while a thread is
inside a call, allocation failures during import, running out of memory."""

import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from helpers import SANITIZED, ended_cleanly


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
        assert ended_cleanly(proc.stderr), (args, proc.stderr[-2000:])


FORKS_DURING_RUNS = textwrap.dedent("""
    import asyncio, os, signal, threading, warnings
    from tessaril import BuildContext, BuildGraph, BuildPipeline, InMemoryTraceSink, ModelConfig, NullBackend

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    g = BuildGraph()
    for i in range(50):
        g.add_node(f"n{i}", ModelConfig(f"c{i}", "1.0.0"))
    started = threading.Event()

    async def runs():
        ctx = BuildContext(NullBackend.cpu(), InMemoryTraceSink())
        while True:
            futures = [BuildPipeline.standard().execute_async(ctx, g) for _ in range(16)]
            for f in futures[::2]:
                f.cancel()
            started.set()
            await asyncio.gather(*futures, return_exceptions=True)

    threading.Thread(target=lambda: asyncio.run(runs()), daemon=True).start()
    started.wait(30)

    def child():
        signal.alarm(5)
        sink = InMemoryTraceSink()
        ctx = BuildContext(NullBackend.cpu(), sink)
        BuildPipeline.standard().execute(ctx, g)

        async def run():
            return await BuildPipeline.standard().execute_async(ctx, g)

        assert asyncio.run(run()).stable_hash() == g.stable_hash()
        assert len(sink) == 10, len(sink)

    statuses = []
    for _ in range(40):
        pid = os.fork()
        if pid == 0:
            try:
                child()
                os._exit(0)
            except BaseException:
                import traceback
                traceback.print_exc()
                os._exit(1)
        statuses.append(os.waitpid(pid, 0)[1])
    print(statuses)
""")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocator can be inherited locked by a child of fork()")
def test_fork_while_runs_go_on():
    # Only the forking thread lives on in a child: every lock that the
    # module's own threads take must still be usable there.
    proc = subprocess.run([sys.executable, "-c", FORKS_DURING_RUNS], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == str([0] * 40)

# --- allocation failures during the import ------------------------------------

SHIM_SOURCE = r"""
#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

/* Set from Python through ctypes: while armed, allocations are counted, and
   the one numbered fail_at (from 1) fails. */
volatile long shim_armed, shim_fail_at, shim_count;

static int fails(void) {
  if (!shim_armed) return 0;
  if (__atomic_add_fetch(&shim_count, 1, __ATOMIC_RELAXED) != shim_fail_at) return 0;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) { return fails() ? NULL : __libc_malloc(n); }
void *calloc(size_t n, size_t size) { return fails() ? NULL : __libc_calloc(n, size); }
void *realloc(void *p, size_t n) { return fails() ? NULL : __libc_realloc(p, n); }
void *aligned_alloc(size_t align, size_t n) { return fails() ? NULL : __libc_memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) {
  void *p = fails() ? NULL : __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
"""


@pytest.fixture(scope="module")
def allocation_shim(tmp_path_factory):
    if SANITIZED:
        pytest.skip("the sanitizer's allocator cannot be replaced by a shim")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the allocation shim")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM_SOURCE)
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(folder / "shim.so"), str(folder / "shim.c")],
                   check=True, timeout=120)
    return folder / "shim.so"


IMPORT_RETRY = textwrap.dedent("""
    import ctypes, importlib.util, json, os, sys
    # The C++ runtime is loaded first: the dynamic loader ends the process
    # when it runs out of memory while mapping a library, before any code of
    # the module runs.
    ctypes.CDLL("libstdc++.so.6", ctypes.RTLD_GLOBAL)
    ctypes.CDLL("libgcc_s.so.1", ctypes.RTLD_GLOBAL)
    shim = ctypes.CDLL(None)
    armed, fail_at, count = (ctypes.c_long.in_dll(shim, n) for n in ("shim_armed", "shim_fail_at", "shim_count"))
    CLASSES = ["ModelConfig", "ModelConfigBuilder", "NodeId", "GraphNode", "BuildGraph", "NullBackend",
               "TraceLevel", "TraceEvent", "InMemoryTraceSink", "BuildContext", "BuildPipeline",
               "ValidationError", "NameValidator", "VersionValidator", "CompositeValidator"]

    def check():
        import tessaril as t
        assert t.__all__ == CLASSES + ["__version__", "HAS_BURN", "HAS_CUBECL", "HAS_NIMBREL", "HAS_CUDA",
                                       "HAS_MIRKELL_ACCEL"], t.__all__
        assert [getattr(t, n).__qualname__ for n in CLASSES] == CLASSES
        assert t.__version__ == "1.2.10" and t.HAS_MIRKELL_ACCEL is False
        assert [repr(getattr(t.TraceLevel, n)) for n in ("Debug", "Info", "Warn", "Error")] == [
            "TraceLevel.Debug", "TraceLevel.Info", "TraceLevel.Warn", "TraceLevel.Error"]
        assert t.TraceLevel.Warn == 2 and int(t.TraceLevel.Error) == 3
        cfg = t.ModelConfig("encoder", "1.0.0").with_param("k", [1, {"a": None}])
        assert cfg.param("k") == [1, {"a": None}] and cfg.params == {"k": [1, {"a": None}]}
        built = t.ModelConfigBuilder().name("b").version("1.0.0").param("x", 1.5).build()
        g = t.BuildGraph()
        g.add_edge(g.add_node("encoder", cfg), g.add_node("decoder", built))
        node = t.GraphNode(t.NodeId(7), "n", cfg).with_metadata("m", True)
        assert (node.id.value, node.name, node.config.name, node.metadata) == (7, "n", "encoder", {"m": True})
        assert [n.name for n in g.nodes] == ["encoder", "decoder"] and len(g.edges) == g.edge_count() == 1
        event = t.TraceEvent("e", "m", t.TraceLevel.Debug, "s", "tr")
        assert (event.id, event.message, event.level, event.span_id, event.trace_id) == (
            "e", "m", t.TraceLevel.Debug, "s", "tr") and event.timestamp_secs > 0
        sink = t.InMemoryTraceSink()
        sink.record(event)
        result = t.BuildPipeline.standard().with_stage("extra").execute(t.BuildContext(t.NullBackend("cpu"), sink), g)
        assert result.stable_hash() == g.stable_hash() and len(sink) > 3 and sink.events()[0].id == "e"
        assert repr(t.NullBackend.cpu()) and repr(t.BuildContext.with_null_backend())
        assert t.CompositeValidator().with_name_validator().with_version_validator().validate(cfg) == []
        assert [e.field for e in t.NameValidator().validate(t.ModelConfig("", "1.0.0"))] == ["name"]
        assert t.VersionValidator().validate(t.ModelConfig("a", "x"))[0].field == "version"
        assert str(t.ValidationError("f", "m")) and t.ModelConfig.__doc__.startswith("Type-safe")

    # Found before the shim is armed: what is counted is the loading of the
    # module and its initialisation, not the search of the import path.
    FOUND = importlib.util.find_spec("tessaril")

    def load():
        module = importlib.util.module_from_spec(FOUND)
        sys.modules["tessaril"] = module
        return module

    def attempt(k):
        # The k-th allocation of the import fails; the next import must work.
        count.value, fail_at.value, armed.value = 0, k, 1
        try:
            load()
            first = "imported"
        except BaseException as e:
            armed.value = 0
            first = type(e).__name__
        armed.value = 0
        sys.modules.pop("tessaril", None)
        check()
        return first

    def in_child(work):
        # Runs work() in a forked child; returns (pid, read end of its report).
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                report, status = str(work()), 0
            except BaseException as e:
                import traceback
                report, status = "".join(traceback.format_exception(e))[-1500:], 1
            os.write(w, report.encode())
            os._exit(status)
        os.close(w)
        return pid, r

    def finish(pid, r):
        with os.fdopen(r) as f:
            report = f.read()
        return os.waitpid(pid, 0)[1], report

    def count_allocations():
        count.value, fail_at.value, armed.value = 0, 0, 1
        load()
        armed.value = 0
        return count.value

    status, report = finish(*in_child(count_allocations))
    assert status == 0, report
    total = int(report)
    outcomes, failures, running = {}, [], []
    for k in range(1, total + 2):
        running.append((k, in_child(lambda: attempt(k))))
        if len(running) >= 4 or k == total + 1:
            for k_done, child in running:
                status, report = finish(*child)
                if status:
                    failures.append((k_done, status, report))
                else:
                    outcomes[report] = outcomes.get(report, 0) + 1
            running = []
    print(json.dumps({"total": total, "outcomes": outcomes, "failures": failures}))
""")


@pytest.mark.skipif(
    sys.version_info >= (3, 13),
    reason="CPython 3.13 itself crashes after some of these failures (in its extension cache and type creation)",
)
def test_import_after_a_failed_allocation(allocation_shim):
    env = {**os.environ, "LD_PRELOAD": str(allocation_shim), "PYTHONMALLOC": "malloc"}
    proc = subprocess.run([sys.executable, "-c", IMPORT_RETRY], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout)
    assert report["failures"] == []
    assert report["total"] > 100  # the import was counted
    outcomes = report["outcomes"]  # the first import's outcome: most fail, some steps tolerate a failure
    assert sum(outcomes.values()) == report["total"] + 1
    assert outcomes["MemoryError"] > report["total"] // 2 and outcomes["RuntimeError"] > 0, outcomes


# --- out of memory ------------------------------------------------------------

OUT_OF_MEMORY = textwrap.dedent("""
import json, resource
from tessaril import BuildGraph, GraphNode, InMemoryTraceSink, ModelConfig, NodeId, TraceEvent

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
KEYS = [f"k{i}" for i in range(1_000_000)]
kept = [None] * len(KEYS)

def exhaust(step, margin=8 << 20):
    # Calls step(i), keeping each result, with little memory left until it
    # raises; returns the error's type name and the number of calls that returned.
    done = 0
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + margin, HARD))
    try:
        for done, key in enumerate(KEYS):
            kept[done] = step(key)
    except BaseException as e:
        error = e
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
        kept[:] = [None] * len(KEYS)
    return type(error).__name__, done

report = {}
sink, event = InMemoryTraceSink(), TraceEvent("e", "m")
name, done = exhaust(lambda key: sink.record(event))
report["record"] = [name, len(sink) == done, len(sink.events()) == done]
name, _ = exhaust(lambda key: sink.events())
report["events"] = [name, len(sink) == done]

graph, config, one = BuildGraph(), ModelConfig("c", "1.0.0"), NodeId(1)
name, done = exhaust(lambda key: graph.add_node(key, config))
report["add_node"] = [name, graph.node_count() == done, [n.name for n in graph.nodes] == KEYS[:done]]
name, done = exhaust(lambda key: graph.add_edge(one, one))
report["add_edge"] = [name, graph.edge_count() == done]

big = list(range(200_000))
cfg = ModelConfig("c", "1.0.0").with_param("big", big)
name, done = exhaust(lambda key: cfg.with_param(key, 1))
report["with_param"] = [name, sorted(cfg.params) == sorted(["big"] + KEYS[:done])]
name, _ = exhaust(lambda key: cfg.param("big"))
report["param"] = [name, cfg.param("big") == big]
cfg = ModelConfig("c", "1.0.0")
name, done = exhaust(lambda key: cfg.with_param(key, big), margin=64 << 20)
report["conversion"] = [name, sorted(cfg.params) == sorted(KEYS[:done])]

node = GraphNode(NodeId(1), "n", ModelConfig("c", "1.0.0")).with_metadata("big", big)
name, done = exhaust(lambda key: node.with_metadata(key, 1))
report["with_metadata"] = [name, sorted(node.metadata) == sorted(["big"] + KEYS[:done])]
print(json.dumps(report))
""")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any limit leaves")
def test_out_of_memory_is_memory_error_and_leaves_the_receiver_unchanged():
    proc = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout)
    # Reading a parameter back is a conversion, whose failures are ValueError.
    expected = {step: ["ValueError" if step == "param" else "MemoryError"] for step in report}
    assert {step: outcome[:1] for step, outcome in report.items()} == expected
    assert all(all(outcome[1:]) for outcome in report.values()), report
