// NullBackend and BuildContext.
#include "backend/backend.hpp"

#include "diagnostics/trace.hpp"
#include "pipeline/pipeline.hpp"
#include "python/classes.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

// --- NullBackend -------------------------------------------------------------

constexpr const char* kBackendDoc =
    "NullBackend(device)\n--\n\n"
    "Reference backend for testing and development.\n"
    "\n"
    "The null backend performs no computation. It serves to:\n"
    "- run pipelines without any hardware;\n"
    "- test graph construction, hashing and tracing;\n"
    "- stand in for a real backend during development.\n"
    "\n"
    "Production backends for real hardware targets implement the same interface.\n"
    "\n"
    "Example:\n"
    "    >>> backend = NullBackend.cpu()\n"
    "    >>> backend.device\n"
    "    'cpu'\n"
    "\n"
    "Attributes:\n"
    "    name (str): Backend name, always \"null\".\n"
    "    device (str): Device identifier.\n";

constexpr const char* kCpuDoc =
    "cpu()\n--\n\n"
    "Create a CPU-targeted NullBackend.\n"
    "\n"
    "Returns:\n"
    "    NullBackend: A backend whose device is \"cpu\".\n"
    "\n"
    "Example:\n"
    "    >>> NullBackend.cpu()\n"
    "    NullBackend(name='null', device='cpu')\n";

constexpr const char* kDevice[] = {"device"};
// The single name belongs to `a[0]` in `construct_backend`, and the count of 1 has to match the
// table.
constexpr ArgumentDescription kBackendNewArgs{"NullBackend", "__new__", kDevice, 1};

// Copies the device text into a string that is moved into the backend. The text is not compared
// with a list of known devices here, so it acts as a free label.
NullBackend construct_backend(const Arguments& a) { return NullBackend(std::string(extract_text(a[0], "device"))); }
// Gives the same result as `NullBackend("cpu")` in Python. Each call makes a new object; there is
// no shared instance.
PyObject* cpu() { return create_object<NullBackendClass>(NullBackend("cpu")); }
PyObject* backend_name(const NullBackend& b) { return new_str(b.name()); }
PyObject* backend_device(const NullBackend& b) { return new_str(b.device()); }

PyObject* backend_repr(const NullBackend& b) {
  return new_str("NullBackend(name='" + std::string(b.name()) + "', device='" + std::string(b.device()) + "')");
}

// --- BuildContext ------------------------------------------------------------

constexpr const char* kContextDoc =
    "BuildContext(backend, trace)\n--\n\n"
    "Execution context holding backend and trace sink.\n"
    "\n"
    "A context binds together:\n"
    "- backend: the target the pipeline builds for (its own copy);\n"
    "- trace: the sink whose store receives every event of a run.\n"
    "\n"
    "Why this exists:\n"
    "    Pipelines need both a target and a place to record what they did; the\n"
    "    context carries them as one value, and shares the sink's store so that\n"
    "    the events of a run can be read back through the sink.\n"
    "\n"
    "Example:\n"
    "    >>> sink = InMemoryTraceSink()\n"
    "    >>> ctx = BuildContext(NullBackend.cpu(), sink)\n";

// The warning about reading back is a consequence of how `with_null_backend` makes the store, so
// it has to change if the class ever gains a way to reach the trace.
constexpr const char* kWithNullBackendDoc =
    "with_null_backend()\n--\n\n"
    "Create a context with NullBackend and in-memory trace sink.\n"
    "\n"
    "Its events go to a store of its own that cannot be read back.\n"
    "\n"
    "Returns:\n"
    "    BuildContext: A context for the CPU null backend.\n"
    "\n"
    "Example:\n"
    "    >>> ctx = BuildContext.with_null_backend()\n";

// `construct_context` reads the arguments by position, so the backend has to stay first and the
// trace second.
constexpr const char* kContextNew[] = {"backend", "trace"};
constexpr ArgumentDescription kContextNewArgs{"BuildContext", "__new__", kContextNew, 2};

// Both borrows are held until the context is built, and an error on `trace` gives back the one on
// `backend`.
BuildContext construct_context(const Arguments& a) {
  Shared<NullBackendClass> backend = borrow_argument<NullBackendClass>(a[0], "backend");
  Shared<InMemoryTraceSinkClass> sink = borrow_argument<InMemoryTraceSinkClass>(a[1], "trace");
  // The two members are treated differently. The backend is copied, so the context has its own.
  // From the sink it takes shared ownership of the store, so events recorded through the context
  // show up in the sink, and the store stays alive while either of them exists.
  return BuildContext{*backend, *sink};
}

// The new store has the context as its owner and no sink object is made for it. Since the class
// has no getters, Python code has no handle to the events; callers who want them should build the
// context from their own InMemoryTraceSink. Each call makes a separate store, so two such contexts
// do not mix their events.
PyObject* with_null_backend() {
  return create_object<BuildContextClass>(BuildContext{NullBackend("cpu"), std::make_shared<TraceStore>()});
}

// Shows the backend's name but neither its device nor the trace, so contexts for different devices
// print alike.
PyObject* context_repr(const BuildContext& c) {
  return new_str("BuildContext(backend='" + std::string(c.backend.name()) + "')");
}

}  // namespace

// `cpu` is registered as a static method because it takes no receiver and works as a second way to
// construct the object, next to the constructor slot.
const ClassDefinition& NullBackendClass::definition() {
  static const ClassDefinition def{
      .name = "NullBackend",
      .doc = kBackendDoc,
      .methods = {static_method<cpu>("cpu", kCpuDoc)},
      .getters =
          {
              getter<NullBackendClass, backend_name>("name", "Backend name."),
              getter<NullBackendClass, backend_device>("device", "Device identifier."),
          },
      .slots =
          {
              constructor<NullBackendClass, kBackendNewArgs, construct_backend>(),
              object_slot<Py_tp_repr, NullBackendClass, backend_repr>(),
          },
      .attributes = {},
  };
  return def;
}

// Without getters, a context cannot be taken apart again from Python. Whoever passes in a sink
// should keep a reference to it, as that is the way to read the events after a run.
const ClassDefinition& BuildContextClass::definition() {
  static const ClassDefinition def{
      .name = "BuildContext",
      .doc = kContextDoc,
      .methods = {static_method<with_null_backend>("with_null_backend", kWithNullBackendDoc)},
      .getters = {},
      .slots =
          {
              constructor<BuildContextClass, kContextNewArgs, construct_context>(),
              object_slot<Py_tp_repr, BuildContextClass, context_repr>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
