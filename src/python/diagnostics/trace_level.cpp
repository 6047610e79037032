// TraceLevel: the four severities of a trace event. The class cannot be
// called; its members are class attributes made with the type object.
#include <string>

#include "diagnostics/trace.hpp"
#include "python/classes.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

constexpr const char* kDoc =
    "Severity level for trace events.\n"
    "\n"
    "Levels:\n"
    "    Debug: fine-grained progress, such as the start of each pipeline stage.\n"
    "    Info: normal progress, such as a pipeline's start and completion; the default.\n"
    "    Warn: something unexpected that did not stop the work, such as an unknown stage.\n"
    "    Error: a failure worth reporting.\n"
    "\n"
    "Members compare equal to each other by level and to their integer values\n"
    "(TraceLevel.Warn == 2); they have no ordering and are not hashable.\n"
    "\n"
    "Example:\n"
    "    >>> event = TraceEvent(\"model.loaded\", \"Loaded encoder weights\", TraceLevel.Debug)\n"
    "    >>> event.level == TraceLevel.Debug\n"
    "    True\n"
    "    >>> int(TraceLevel.Warn)\n"
    "    2\n";

PyObject* to_int(const TraceLevel& level) { return new_u64(static_cast<std::uint64_t>(level)); }

PyObject* repr(const TraceLevel& level) { return new_str("TraceLevel." + std::string(trace_level_name(level))); }

// `obj` as a signed 64-bit integer: an int (or int subclass) as it is, any
// other object through __index__, never through __int__. False, with no
// error left set, when it is none of these or out of range.
bool as_i64(PyObject* obj, long long& out) {
  Ref index;
  if (!PyLong_Check(obj)) {
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    obj = index.get();
  }
  out = PyLong_AsLongLong(obj);
  if (out == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// == and != against another level or an integer; never an ordering, and
// never an error: anything not comparable answers NotImplemented, so the
// interpreter goes on to the reflected operation and then identity.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Object<TraceLevelClass>* mine = nullptr;
    if (!try_borrow(self, mine)) return not_implemented();
    Shared<TraceLevelClass> level(mine);
    if (op < Py_LT || op > Py_GE) return not_implemented();

    long long value;
    Object<TraceLevelClass>* theirs = nullptr;
    if (try_borrow(other, theirs)) {
      Shared<TraceLevelClass> other_level(theirs);
      value = static_cast<long long>(*other_level);
    } else if (!as_i64(other, value)) {
      // Converted even for an ordering: __index__ runs for every operator.
      return not_implemented();
    }
    bool equal = value == static_cast<long long>(*level);
    switch (op) {
      case Py_EQ: return new_bool(equal);
      case Py_NE: return new_bool(!equal);
      default: return not_implemented();
    }
  });
}

template <TraceLevel L>
PyObject* member() {
  return create_object<TraceLevelClass>(L);
}

}  // namespace

const ClassDefinition& TraceLevelClass::definition() {
  static const ClassDefinition def{
      .name = "TraceLevel",
      .doc = kDoc,
      .methods = {},
      .getters = {},
      .slots =
          {
              object_slot<Py_nb_int, TraceLevelClass, to_int>(),
              {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
              object_slot<Py_tp_repr, TraceLevelClass, repr>(),
          },
      .attributes =
          {
              {"Debug", &member<TraceLevel::Debug>},
              {"Info", &member<TraceLevel::Info>},
              {"Warn", &member<TraceLevel::Warn>},
              {"Error", &member<TraceLevel::Error>},
          },
  };
  return def;
}

}  // namespace tessaril::py
