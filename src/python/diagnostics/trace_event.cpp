// TraceEvent: one diagnostic record, stamped with the wall clock when made.
#include <optional>
#include <string>

#include "diagnostics/trace.hpp"
#include "python/classes.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

// CPython splits a docstring at the "--" line: the part before it becomes __text_signature__,
// which inspect.signature reads, and the rest becomes __doc__. That works only while the text
// opens with the type's own name. The defaults shown here are plain text, so keep them in step
// with kNew by hand.
constexpr const char* kDoc =
    "TraceEvent(id, message, level=None, span_id=None, trace_id=None)\n--\n\n"
    "Structured trace event with timestamp and metadata.\n"
    "\n"
    "An event holds an identifier, a human-readable message, a severity level\n"
    "(TraceLevel.Info when none is given), an optional span ID and an optional\n"
    "trace ID for correlating events across systems, and the wall-clock time at\n"
    "which it was made. An event never changes once made; events compare equal\n"
    "only to themselves.\n"
    "\n"
    "Example:\n"
    "    >>> event = TraceEvent(\"model.loaded\", \"Loaded encoder weights\")\n"
    "    >>> event\n"
    "    TraceEvent(id='model.loaded', message='Loaded encoder weights', level=Info)\n"
    "    >>> event.level == TraceLevel.Info\n"
    "    True\n"
    "    >>> event.span_id is None\n"
    "    True\n"
    "\n"
    "Attributes:\n"
    "    id (str): Event identifier.\n"
    "    message (str): Human-readable message.\n"
    "    level (TraceLevel): Severity level.\n"
    "    span_id (str | None): Optional span ID for distributed tracing.\n"
    "    trace_id (str | None): Optional trace ID for distributed tracing.\n"
    "    timestamp_secs (float): Unix timestamp (seconds since epoch).\n";

// The order fixes the slot numbers: construct reads a[0] to a[4] by position, so a change here
// needs the same change there. Five names fill Arguments completely, as kMaxParameters is 5.
constexpr const char* kNewParameters[] = {"id", "message", "level", "span_id", "trace_id"};
constexpr ArgumentDescription kNew{"TraceEvent", "__new__", kNewParameters, 2};

std::optional<std::string> optional_text(PyObject* obj, const char* name) {
  // A parameter left out and an explicit None both give nullopt, while an empty str stays a
  // present, empty text.
  if (is_absent(obj)) return std::nullopt;
  // Copied because the view points into memory owned by the str object, while the event outlives
  // the call.
  return std::string(extract_text(obj, name));
}

// Every argument is converted, in parameter order, before the clock is read.
TraceEvent construct(const Arguments& a) {
  // No null test is needed for the first two slots: kNew requires them, so binding fails before
  // this runs if either is missing.
  std::string id(extract_text(a[0], "id"));
  std::string message(extract_text(a[1], "message"));
  std::optional<TraceLevel> level;
  // Only a TraceLevel instance is accepted here. The plain integer 2 is refused with a TypeError,
  // even though TraceLevel.Warn == 2 holds.
  if (!is_absent(a[2])) level = extract_copy<TraceLevelClass>(a[2], "level");
  std::optional<std::string> span_id = optional_text(a[3], "span_id");
  std::optional<std::string> trace_id = optional_text(a[4], "trace_id");
  return TraceEvent::make(std::move(id), std::move(message), level, std::move(span_id), std::move(trace_id));
}

PyObject* optional_str(const std::optional<std::string>& text) { return text ? new_str(*text) : new_none(); }

PyObject* id(const TraceEvent& e) { return new_str(e.id()); }
PyObject* message(const TraceEvent& e) { return new_str(e.message()); }
PyObject* level(const TraceEvent& e) { return create_object<TraceLevelClass>(e.level()); }
PyObject* span_id(const TraceEvent& e) { return optional_str(e.span_id()); }
PyObject* trace_id(const TraceEvent& e) { return optional_str(e.trace_id()); }

PyObject* timestamp_secs(const TraceEvent& e) {
  PyObject* secs = PyFloat_FromDouble(e.timestamp_secs());
  // A null result means the interpreter has set an error; fetch moves it into the C++ exception,
  // so that it can be set again at the boundary.
  if (!secs) throw PyError::fetch();
  return secs;
}

// The texts go in as they are, quotes included; the level by its bare name.
PyObject* repr(const TraceEvent& e) {
  // The span ID, trace ID and time are left out even when set, so events that differ only in those
  // print alike.
  std::string text = "TraceEvent(id='";
  text += e.id();
  text += "', message='";
  text += e.message();
  text += "', level=";
  text += trace_level_name(e.level());
  text += ')';
  return new_str(text);
}

}  // namespace

const ClassDefinition& TraceEventClass::definition() {
  // Built on the first call and then shared, so the returned reference stays valid. With no
  // Py_tp_richcompare slot, comparison falls back to object identity.
  static const ClassDefinition def{
      .name = "TraceEvent",
      .doc = kDoc,
      .methods = {},
      .getters =
          {
              getter<TraceEventClass, id>("id", "Event identifier."),
              getter<TraceEventClass, message>("message", "Human-readable message."),
              getter<TraceEventClass, level>("level", "Severity level."),
              getter<TraceEventClass, span_id>("span_id", "Optional span ID for distributed tracing."),
              getter<TraceEventClass, trace_id>("trace_id", "Optional trace ID for distributed tracing."),
              getter<TraceEventClass, timestamp_secs>("timestamp_secs", "Unix timestamp (seconds since epoch)."),
          },
      .slots =
          {
              constructor<TraceEventClass, kNew, construct>(),
              object_slot<Py_tp_repr, TraceEventClass, repr>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
