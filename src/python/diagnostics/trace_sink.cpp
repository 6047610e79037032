// InMemoryTraceSink: Python's view of a shared trace store. The store's mutex
// is never held while the interpreter runs: events are copied before they go
// in, and Python objects are made from a snapshot after it has been taken.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/trace.hpp"
#include "python/classes.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

using Store = std::shared_ptr<TraceStore>;

constexpr const char* kDoc =
    "InMemoryTraceSink()\n--\n\n"
    "In-memory storage for trace events.\n"
    "\n"
    "Collects the events recorded during pipeline execution. A BuildContext made\n"
    "from a sink shares the sink's store, so every stage of a run records into the\n"
    "same place, and the events can be read back from the sink in recording order.\n"
    "\n"
    "Why in-memory:\n"
    "    - no files, no network and no set-up: recording appends to a list\n"
    "    - the events of a run are at hand for tests and inspection right after it\n"
    "    - every read is a snapshot, so reading never disturbs a run in progress\n"
    "\n"
    "The sink sends nothing anywhere; to feed an external observability system,\n"
    "forward the events returned by events() after a run.\n"
    "\n"
    "Example:\n"
    "    >>> sink = InMemoryTraceSink()\n"
    "    >>> sink.record(TraceEvent(\"model.loaded\", \"Loaded encoder weights\"))\n"
    "    >>> sink\n"
    "    InMemoryTraceSink(events=1)\n"
    "    >>> sink.events()[0].id\n"
    "    'model.loaded'\n";

constexpr const char* kRecordDoc =
    "record(event)\n--\n\n"
    "Record a trace event.\n"
    "\n"
    "A copy of the event is stored; it keeps the time at which the event was made.\n"
    "\n"
    "Args:\n"
    "    event (TraceEvent): The event to record.\n";

constexpr const char* kEventsDoc =
    "events($self)\n--\n\n"
    "Get all recorded events.\n"
    "\n"
    "Returns:\n"
    "    list[TraceEvent]: A new list of copies of the events recorded so far, in\n"
    "    recording order. It does not change when more events are recorded.\n";

// With no parameters, InMemoryTraceSink(1) fails with "InMemoryTraceSink.__new__() takes 0
// positional arguments but 1 was given".
constexpr ArgumentDescription kNew{"InMemoryTraceSink", "__new__", {}, 0};
constexpr const char* kRecordParameters[] = {"event"};
constexpr ArgumentDescription kRecord{"InMemoryTraceSink", "record", kRecordParameters, 1};

// Held through a shared_ptr so that another holder of the store can keep it alive after the sink
// object is gone.
Store construct(const Arguments&) { return std::make_shared<TraceStore>(); }

// Access::Shared is enough although an event is added: the sink's own value, the pointer, does not
// change, and the store guards its contents with its mutex. An exclusive borrow would make
// overlapping calls on one sink fail with "Already borrowed".
PyObject* record(const Store& store, const Arguments& a) {
  // The borrow lasts until the function returns. Any object that is not a TraceEvent ends here
  // with a TypeError that names the argument, and nothing is stored.
  Shared<TraceEventClass> event = borrow_argument<TraceEventClass>(a[0], "event");
  TraceEvent copy = *event;  // shares the event's immutable body; made before the store locks
  store->record(std::move(copy));
  return new_none();
}

PyObject* events(const Store& store) {
  std::vector<TraceEvent> snapshot = store->events();  // the mutex is released again here
  // Making Python objects can start a garbage collection, and a finalizer run by it may call back
  // into this sink. With the mutex still held, that call would wait on its own thread.
  return new_object_list<TraceEventClass>(snapshot);
}

// This also decides truth value, as the class defines no bool slot: an empty sink is false in `if
// sink:`. Test for a missing sink with `is None` instead.
std::size_t length(const Store& store) { return store->size(); }

PyObject* repr(const Store& store) {
  // The count is that of the moment; another thread may record more before the text is read.
  return new_str("InMemoryTraceSink(events=" + std::to_string(store->size()) + ")");
}

}  // namespace

const ClassDefinition& InMemoryTraceSinkClass::definition() {
  // Each entry pairs a function above with its description or slot. A new method needs its own
  // ArgumentDescription if it takes arguments, while method_noargs takes the Python name directly.
  static const ClassDefinition def{
      .name = "InMemoryTraceSink",
      .doc = kDoc,
      .methods =
          {
              method<InMemoryTraceSinkClass, Access::Shared, kRecord, record>(kRecordDoc),
              method_noargs<InMemoryTraceSinkClass, events>("events", kEventsDoc),
          },
      .getters = {},
      .slots =
          {
              constructor<InMemoryTraceSinkClass, kNew, construct>(),
              len_slot<InMemoryTraceSinkClass, length>(),
              object_slot<Py_tp_repr, InMemoryTraceSinkClass, repr>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
