"""InMemoryTraceSink against a Python list of small objects guarded by a threading.Lock."""

import threading

from harness import compare

from tessaril import InMemoryTraceSink, TraceEvent, TraceLevel

COUNT = 100_000


class PyEvent:
    __slots__ = ("id", "message", "level", "span_id", "trace_id", "timestamp")

    def __init__(self, id, message, level, span_id, trace_id, timestamp):
        self.id = id
        self.message = message
        self.level = level
        self.span_id = span_id
        self.trace_id = trace_id
        self.timestamp = timestamp


def run():
    print(f"Diagnostics, {COUNT:,} events (ratio: pure-Python time / native time)")
    events = [TraceEvent(f"stage.{i % 7}.start", "Starting stage", TraceLevel.Debug) for i in range(COUNT)]
    objects = [PyEvent(f"stage.{i % 7}.start", "Starting stage", 0, None, None, 0.0) for i in range(COUNT)]

    def record_native():
        record = InMemoryTraceSink().record
        for e in events:
            record(e)

    def record_peer():
        items, lock = [], threading.Lock()
        append = items.append
        for o in objects:
            with lock:
                append(o)

    compare("record into a sink / append under a Lock", record_native, record_peer, 1, need=1)

    sink = InMemoryTraceSink()
    for e in events:
        sink.record(e)
    lock = threading.Lock()

    def snapshot_peer():
        with lock:
            return [PyEvent(o.id, o.message, o.level, o.span_id, o.trace_id, o.timestamp) for o in objects]

    compare("sink.events() / field-by-field copy of a list", sink.events, snapshot_peer, 1, need=1)


if __name__ == "__main__":
    run()
