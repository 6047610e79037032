import inspect
import operator
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from tessaril import InMemoryTraceSink, TraceEvent, TraceLevel

from helpers import SANITIZED

LEVELS = [("Debug", 0), ("Info", 1), ("Warn", 2), ("Error", 3)]


class Index:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class IntOnly:
    """Has __int__ but no __index__: not an integer for comparisons."""

    def __int__(self):
        return 1


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


class MyInt(int):
    pass


class MyStr(str):
    pass


# ---- TraceLevel ----


@pytest.mark.parametrize("name, value", LEVELS)
def test_members(name, value):
    member = getattr(TraceLevel, name)
    assert type(member) is TraceLevel
    assert member is getattr(TraceLevel, name)
    assert int(member) == value and type(int(member)) is int
    assert repr(member) == str(member) == f"TraceLevel.{name}"
    assert bool(member) is True


def test_level_class():
    with pytest.raises(TypeError):
        TraceLevel()
    assert TraceLevel.__hash__ is None
    assert TraceLevel.__text_signature__ is None
    assert TraceLevel.__doc__.startswith("Severity level for trace events.\n")
    for missing in ("name", "value"):
        assert not hasattr(TraceLevel.Info, missing)


@pytest.mark.parametrize(
    "use",
    [hash, lambda m: {m}, lambda m: {m: 1}, operator.index, lambda m: [10, 20][m]],
    ids=["hash", "set", "dict", "index", "subscript"],
)
def test_members_are_unhashable_and_no_index(use):
    with pytest.raises(TypeError):
        use(TraceLevel.Info)


NS = {
    "TraceLevel": TraceLevel, "Index": Index, "IntOnly": IntOnly, "RaisingIndex": RaisingIndex, "MyInt": MyInt,
}


@pytest.mark.parametrize(
    "expression, expected",
    [
        ("TraceLevel.Warn == 2", True),
        ("2 == TraceLevel.Warn", True),
        ("TraceLevel.Warn != 2", False),
        ("2 != TraceLevel.Warn", False),
        ("TraceLevel.Warn == 3", False),
        ("TraceLevel.Warn != 3", True),
        ("TraceLevel.Debug == 0", True),
        ("TraceLevel.Info == True", True),
        ("True == TraceLevel.Info", True),
        ("TraceLevel.Debug == False", True),
        ("TraceLevel.Warn == True", False),
        ("TraceLevel.Info == MyInt(1)", True),
        ("TraceLevel.Info == Index(1)", True),
        ("Index(1) == TraceLevel.Info", True),
        ("TraceLevel.Info != Index(1)", False),
        ("TraceLevel.Info == IntOnly()", False),
        ("TraceLevel.Info == 1.0", False),
        ("1.0 == TraceLevel.Info", False),
        ("TraceLevel.Info != 1.0", True),
        ("TraceLevel.Info == 'Info'", False),
        ("TraceLevel.Info != 'Info'", True),
        ("'Info' == TraceLevel.Info", False),
        ("TraceLevel.Info == None", False),
        ("TraceLevel.Info != None", True),
        ("TraceLevel.Info == 2**70", False),
        ("2**70 != TraceLevel.Info", True),
        ("TraceLevel.Debug == -(2**63)", False),
        ("TraceLevel.Debug == 2**63", False),
        ("TraceLevel.Info == 2**64 + 1", False),
        ("TraceLevel.Debug != 2**64", True),
        ("TraceLevel.Info == Index(2**64 + 1)", False),
        ("TraceLevel.Info == Index(2**70)", False),
        ("TraceLevel.Info == Index('1')", False),
        ("TraceLevel.Info == RaisingIndex()", False),
        ("TraceLevel.Info != RaisingIndex()", True),
        ("TraceLevel.Error == TraceLevel.Error", True),
        ("TraceLevel.Error == TraceLevel.Warn", False),
        ("TraceLevel.Error != TraceLevel.Warn", True),
        ("TraceLevel.Info in [TraceLevel.Info]", True),
        ("1 in [TraceLevel.Info]", True),
        ("TraceLevel.Info in [0, 2, 3]", False),
    ],
)
def test_comparison(expression, expected):
    assert eval(expression, NS) is expected


@pytest.mark.parametrize(
    "expression",
    [
        "TraceLevel.Debug < TraceLevel.Info",
        "TraceLevel.Info >= 1",
        "1 <= TraceLevel.Info",
        "TraceLevel.Info > True",
        "TraceLevel.Info < 1.0",
        "TraceLevel.Info < RaisingIndex()",
        "TraceLevel.Info <= 2**70",
    ],
)
def test_ordering_is_refused(expression):
    with pytest.raises(TypeError, match="not supported between instances"):
        eval(expression, NS)


def test_index_is_consulted_for_every_operator():
    other = Index(1)
    assert TraceLevel.Info == other
    with pytest.raises(TypeError):
        TraceLevel.Info < other
    assert other.calls == 2


def test_class_attributes_can_be_rebound_without_effect_on_events():
    original = TraceLevel.Info
    try:
        TraceLevel.Info = "rebound"
        assert TraceLevel.Info == "rebound"
        event = TraceEvent("a", "b")
        assert event.level == original and repr(event.level) == "TraceLevel.Info"
    finally:
        TraceLevel.Info = original
    assert TraceLevel.Info is original


# ---- TraceEvent ----


def test_event_defaults():
    for event in (TraceEvent("a", "b"), TraceEvent("a", "b", None, None, None)):
        assert (event.id, event.message) == ("a", "b")
        assert event.level == TraceLevel.Info and repr(event.level) == "TraceLevel.Info"
        assert event.span_id is None and event.trace_id is None
        assert repr(event) == str(event) == "TraceEvent(id='a', message='b', level=Info)"


@pytest.mark.parametrize("name, value", LEVELS)
def test_event_fields(name, value):
    level = getattr(TraceLevel, name)
    event = TraceEvent(id="x.y", message="m", level=level, span_id="span", trace_id="trace")
    assert (event.id, event.message, event.span_id, event.trace_id) == ("x.y", "m", "span", "trace")
    assert event.level == level and int(event.level) == value
    assert repr(event) == f"TraceEvent(id='x.y', message='m', level={name})"


def test_keywords_mix_with_positionals():
    event = TraceEvent("a", trace_id="t", message="b", level=TraceLevel.Error)
    assert (event.id, event.message, event.span_id, event.trace_id) == ("a", "b", None, "t")
    assert event.level == TraceLevel.Error


def test_level_getter_makes_a_new_object_each_time():
    event = TraceEvent("a", "b", TraceLevel.Warn)
    first, second = event.level, event.level
    assert first is not TraceLevel.Warn and first is not second
    assert first == second == TraceLevel.Warn
    assert type(first) is TraceLevel


@pytest.mark.parametrize(
    "id_, message",
    [("", ""), ("it's", "a 'quoted' text"), ("naïve.événement", "日本語 ✓"), ("a\nb", "\\")],
)
def test_texts_are_kept_and_shown_unescaped(id_, message):
    event = TraceEvent(id_, message, span_id="", trace_id="")
    assert (event.id, event.message) == (id_, message)
    assert event.span_id == "" and event.trace_id == ""
    assert repr(event) == "TraceEvent(id='" + id_ + "', message='" + message + "', level=Info)"


def test_str_subclasses_give_plain_str():
    event = TraceEvent(MyStr("a"), MyStr("b"), span_id=MyStr("s"))
    for text in (event.id, event.message, event.span_id):
        assert type(text) is str
    assert (event.id, event.message, event.span_id) == ("a", "b", "s")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", "b", 2), {}, "argument 'level': 'int' object cannot be cast as 'TraceLevel'"),
        (("a", "b"), {"level": 2}, "argument 'level': 'int' object cannot be cast as 'TraceLevel'"),
        (("a", "b", True), {}, "argument 'level': 'bool' object cannot be cast as 'TraceLevel'"),
        (("a", "b", "Info"), {}, "argument 'level': 'str' object cannot be cast as 'TraceLevel'"),
        (("a", "b", TraceEvent("c", "d")), {}, "argument 'level': 'TraceEvent' object cannot be cast as 'TraceLevel'"),
        ((1, "b"), {}, "argument 'id': 'int' object cannot be cast as 'str'"),
        ((1, 2), {}, "argument 'id': 'int' object cannot be cast as 'str'"),
        ((1, "b", 2), {}, "argument 'id': 'int' object cannot be cast as 'str'"),
        ((), {"id": b"a", "message": "b"}, "argument 'id': 'bytes' object cannot be cast as 'str'"),
        (("a", None), {}, "argument 'message': 'NoneType' object cannot be cast as 'str'"),
        (("a", 2, 2), {}, "argument 'message': 'int' object cannot be cast as 'str'"),
        (("a", "b", None, 1), {}, "argument 'span_id': 'int' object cannot be cast as 'str'"),
        (("a", "b", TraceLevel.Info, 1, 2), {}, "argument 'span_id': 'int' object cannot be cast as 'str'"),
        (("a", "b"), {"trace_id": 1.5}, "argument 'trace_id': 'float' object cannot be cast as 'str'"),
        (("a",), {}, "TraceEvent.__new__() missing 1 required positional argument: 'message'"),
        ((), {}, "TraceEvent.__new__() missing 2 required positional arguments: 'id' and 'message'"),
        ((), {"message": "b"}, "TraceEvent.__new__() missing 1 required positional argument: 'id'"),
        (("a", "b", None, None, None, None), {},
         "TraceEvent.__new__() takes from 2 to 5 positional arguments but 6 were given"),
        (("a", "b"), {"severity": 1}, "TraceEvent.__new__() got an unexpected keyword argument 'severity'"),
        (("a", "b"), {"id": "c"}, "TraceEvent.__new__() got multiple values for argument 'id'"),
    ],
)
def test_constructor_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        TraceEvent(*args, **kwargs)
    assert str(info.value) == message


def test_events_are_compared_and_hashed_by_identity():
    a, b = TraceEvent("a", "b"), TraceEvent("a", "b")
    assert a != b and not (a == b) and a == a
    assert {a: 1, b: 2}[a] == 1
    with pytest.raises(AttributeError):
        a.message = "c"
    with pytest.raises(AttributeError):
        a.extra = 1


def test_timestamp_is_the_wall_clock_at_creation():
    before = time.time()
    event = TraceEvent("a", "b")
    after = time.time()
    assert before - 1e-3 <= event.timestamp_secs <= after + 1e-3
    assert event.timestamp_secs == event.timestamp_secs


def test_event_docs():
    assert str(inspect.signature(TraceEvent)) == "(id, message, level=None, span_id=None, trace_id=None)"
    assert TraceEvent.__doc__.startswith("Structured trace event with timestamp and metadata.\n")
    docs = {name: getattr(TraceEvent, name).__doc__ for name in
            ("id", "message", "level", "span_id", "trace_id", "timestamp_secs")}
    assert docs == {
        "id": "Event identifier.",
        "message": "Human-readable message.",
        "level": "Severity level.",
        "span_id": "Optional span ID for distributed tracing.",
        "trace_id": "Optional trace ID for distributed tracing.",
        "timestamp_secs": "Unix timestamp (seconds since epoch).",
    }


FAKE_CLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

/* CLOCK_REALTIME reads FAKE_REALTIME ("secs nanos"); other clocks are real. */
int clock_gettime(clockid_t id, struct timespec* ts) {
  const char* fake = getenv("FAKE_REALTIME");
  if (id == CLOCK_REALTIME && fake) {
    char* end;
    ts->tv_sec = strtoll(fake, &end, 10);
    ts->tv_nsec = strtol(end, NULL, 10);
    return 0;
  }
  int (*real)(clockid_t, struct timespec*) = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  return real(id, ts);
}
"""


@pytest.fixture(scope="module")
def fake_clock(tmp_path_factory):
    """A shared object that makes the process's wall clock read FAKE_REALTIME."""
    if SANITIZED:
        pytest.skip("the sanitizer's runtime must be preloaded alone")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler or not sys.platform.startswith("linux"):
        pytest.skip("needs a C compiler on Linux")
    folder = tmp_path_factory.mktemp("clock")
    (folder / "clock.c").write_text(FAKE_CLOCK)
    library = folder / "clock.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(folder / "clock.c"), "-ldl"],
                   check=True, capture_output=True, timeout=120)
    return library


@pytest.mark.parametrize(
    "secs, nanos, expected",
    [
        (-1, 900_000_000, 0.0),  # 0.1 s before the epoch
        (-86400, 0, 0.0),
        (0, 0, 0.0),
        (2, 500_000_000, 2.5),
        (1, 1, 1.000000001),
        (1_700_000_000, 999_999_999, 1_700_000_000.999_999_999),
    ],
)
def test_timestamp_secs_for_a_given_clock(run_python, fake_clock, secs, nanos, expected):
    env = dict(os.environ, LD_PRELOAD=str(fake_clock), FAKE_REALTIME=f"{secs} {nanos}")
    code = (
        "import tessaril\n"
        "e = tessaril.TraceEvent('a', 'b')\n"
        "s = tessaril.InMemoryTraceSink(); s.record(e)\n"
        "print(repr(e.timestamp_secs), repr(s.events()[0].timestamp_secs))\n"
    )
    out = run_python(code, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [repr(expected)] * 2


# ---- InMemoryTraceSink ----


def test_new_sink_is_empty():
    sink = InMemoryTraceSink()
    assert len(sink) == 0 and not sink
    assert repr(sink) == str(sink) == "InMemoryTraceSink(events=0)"
    assert sink.events() == []


def test_record_keeps_order_and_counts():
    sink = InMemoryTraceSink()
    for i, level in enumerate([TraceLevel.Debug, TraceLevel.Warn, TraceLevel.Error]):
        assert sink.record(TraceEvent(f"e{i}", f"m{i}", level)) is None
    assert len(sink) == 3 and sink
    assert repr(sink) == "InMemoryTraceSink(events=3)"
    assert [(e.id, e.message, int(e.level)) for e in sink.events()] == [("e0", "m0", 0), ("e1", "m1", 2), ("e2", "m2", 3)]


def test_recorded_events_are_copies_with_the_creation_time():
    sink = InMemoryTraceSink()
    event = TraceEvent("a", "it's", TraceLevel.Warn, span_id="", trace_id="t")
    time.sleep(0.02)
    sink.record(event)
    sink.record(event=event)
    first, second = sink.events()
    assert first is not event and second is not first and first != event
    for stored in (first, second):
        assert (stored.id, stored.message, stored.span_id, stored.trace_id) == ("a", "it's", "", "t")
        assert stored.level == TraceLevel.Warn
        assert stored.timestamp_secs == event.timestamp_secs
        assert repr(stored) == repr(event)


def test_events_returns_snapshots():
    sink = InMemoryTraceSink()
    sink.record(TraceEvent("a", "b"))
    one, two = sink.events(), sink.events()
    assert one is not two and one[0] is not two[0]
    sink.record(TraceEvent("c", "d"))
    one.clear()
    assert len(two) == 1 and len(sink) == 2
    assert [e.id for e in sink.events()] == ["a", "c"]


def test_sinks_do_not_share_and_compare_by_identity():
    a, b = InMemoryTraceSink(), InMemoryTraceSink()
    a.record(TraceEvent("a", "b"))
    assert (len(a), len(b)) == (1, 0)
    assert a != b and a == a and {a: 1, b: 2}[b] == 2


@pytest.mark.parametrize(
    "bad, type_name",
    [("x", "str"), (TraceLevel.Info, "TraceLevel"), (None, "NoneType"), (InMemoryTraceSink(), "InMemoryTraceSink")],
)
def test_record_refuses_non_events(bad, type_name):
    sink = InMemoryTraceSink()
    with pytest.raises(TypeError) as info:
        sink.record(bad)
    assert str(info.value) == f"argument 'event': '{type_name}' object cannot be cast as 'TraceEvent'"
    assert len(sink) == 0 and sink.events() == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, e: s.record(), "InMemoryTraceSink.record() missing 1 required positional argument: 'event'"),
        (lambda s, e: s.record(e, e), "InMemoryTraceSink.record() takes 1 positional arguments but 2 were given"),
        (lambda s, e: s.record(evt=e), "InMemoryTraceSink.record() got an unexpected keyword argument 'evt'"),
        (lambda s, e: s.record(e, event=e), "InMemoryTraceSink.record() got multiple values for argument 'event'"),
        (lambda s, e: InMemoryTraceSink(1), "InMemoryTraceSink.__new__() takes 0 positional arguments but 1 was given"),
        (lambda s, e: InMemoryTraceSink(store=1),
         "InMemoryTraceSink.__new__() got an unexpected keyword argument 'store'"),
    ],
)
def test_binding_errors(call, message):
    sink = InMemoryTraceSink()
    with pytest.raises(TypeError) as info:
        call(sink, TraceEvent("a", "b"))
    assert str(info.value) == message
    assert len(sink) == 0


@pytest.mark.parametrize(
    "use",
    [lambda s: s.events(1), lambda s: iter(s), lambda s: list(s), lambda s: s[0]],
    ids=["events-arg", "iter", "list", "index"],
)
def test_sink_has_no_sequence_protocol(use):
    sink = InMemoryTraceSink()
    sink.record(TraceEvent("a", "b"))
    with pytest.raises(TypeError):
        use(sink)


def test_sink_docs():
    assert str(inspect.signature(InMemoryTraceSink)) == "()"
    assert InMemoryTraceSink.__doc__.startswith("In-memory storage for trace events.\n")
    assert InMemoryTraceSink.record.__text_signature__ == "(event)"
    assert InMemoryTraceSink.record.__doc__.startswith("Record a trace event.\n")
    assert InMemoryTraceSink.events.__text_signature__ == "($self)"
    assert InMemoryTraceSink.events.__doc__.startswith("Get all recorded events.\n")


# ---- Concurrency ----


@pytest.fixture
def busy_switching():
    """Makes the interpreter switch threads as often as it can."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def start_writers(sink, threads, per_thread, barrier):
    def write(t):
        events = [TraceEvent(f"{t}:{i}", "m") for i in range(per_thread)]
        barrier.wait(timeout=30)
        for e in events:
            sink.record(e)

    workers = [threading.Thread(target=write, args=(t,), daemon=True) for t in range(threads)]
    for w in workers:
        w.start()
    return workers


def join_all(workers, deadline):
    for w in workers:
        w.join(max(0.0, deadline - time.monotonic()))
    assert not any(w.is_alive() for w in workers), "threads did not finish in time"


def check_per_thread_order(ids, threads, per_thread):
    seen = {t: [] for t in range(threads)}
    for i in ids:
        t, n = i.split(":")
        seen[int(t)].append(int(n))
    assert all(seen[t] == list(range(per_thread)) for t in range(threads))


def test_concurrent_records_lose_nothing_and_keep_each_threads_order(busy_switching):
    threads, per_thread = 8, 2000
    sink = InMemoryTraceSink()
    barrier = threading.Barrier(threads)
    join_all(start_writers(sink, threads, per_thread, barrier), time.monotonic() + 60)
    assert len(sink) == threads * per_thread
    check_per_thread_order([e.id for e in sink.events()], threads, per_thread)


def test_snapshots_during_recording_are_prefixes(busy_switching):
    threads, per_thread = 4, 2000
    sink = InMemoryTraceSink()
    barrier = threading.Barrier(threads + 1)
    workers = start_writers(sink, threads, per_thread, barrier)
    deadline = time.monotonic() + 60
    snapshots = []
    barrier.wait(timeout=30)
    while any(w.is_alive() for w in workers) and len(snapshots) < 200 and time.monotonic() < deadline:
        snapshots.append([e.id for e in sink.events()])
        snapshots.append(len(sink))
    join_all(workers, deadline)
    final = [e.id for e in sink.events()]
    assert len(final) == threads * per_thread
    check_per_thread_order(final, threads, per_thread)
    lengths = [len(s) if isinstance(s, list) else s for s in snapshots]
    assert lengths == sorted(lengths)
    for s in snapshots:
        if isinstance(s, list):
            assert s == final[: len(s)]
