// The module object: its entry point, its record and its body.
#include <atomic>
#include <cstdint>
#include <string>

// The value types of the registered classes, whose sizes the type objects need.
#include "config/model_config.hpp"
#include "diagnostics/trace.hpp"
#include "graph/graph.hpp"
#include "pipeline/pipeline.hpp"
#include "python/classes.hpp"
#include "python/frame/args.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/object.hpp"
#include "validation/composite.hpp"
#include "validation/rules.hpp"

namespace tessaril::py {

namespace {

constexpr const char* kModuleDoc =
    "Tessaril Python module - transparent, traceable AI model construction.\n"
    "\n"
    "This module provides Python bindings for the Tessaril AI framework, enabling\n"
    "deterministic model graph construction with cryptographic hashing for\n"
    "reproducibility.\n"
    "\n"
    "Quick start:\n"
    "    >>> import tessaril\n"
    "    >>> config = tessaril.ModelConfig(\"encoder\", \"1.0.0\")\n"
    "    >>> graph = tessaril.BuildGraph()\n"
    "    >>> graph.add_node(\"encoder\", config)\n"
    "    >>> print(graph.stable_hash())\n"
    "\n"
    "Module attributes:\n"
    "    __version__: The version of the tessaril module.\n"
    "    HAS_BURN: True when the Burn backend is available.\n"
    "    HAS_CUBECL: True when the CubeCL integration is available.\n"
    "    HAS_NIMBREL: True when the Nimbrel integration is available.\n"
    "    HAS_CUDA: True when CUDA support is available.\n";

PyMethodDef g_no_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "tessaril", kModuleDoc, 0, g_no_functions, nullptr, nullptr, nullptr, nullptr,
};

// The module record: which interpreter owns the module, and the module once
// made. Touched only with the interpreter lock held, and the body never
// gives the lock up, so no second thread can find a creation half done.
std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;

constexpr const char* kFlags[] = {"HAS_BURN", "HAS_CUBECL", "HAS_NIMBREL", "HAS_CUDA", "HAS_MIRKELL_ACCEL"};

}  // namespace

void register_classes(PyObject* module) {
  register_class<ModelConfigClass>(module);
  register_class<ModelConfigBuilderClass>(module);
  register_class<NodeIdClass>(module);
  register_class<GraphNodeClass>(module);
  register_class<BuildGraphClass>(module);
  register_class<NullBackendClass>(module);
  register_class<TraceLevelClass>(module);
  register_class<TraceEventClass>(module);
  register_class<InMemoryTraceSinkClass>(module);
  register_class<BuildContextClass>(module);
  register_class<BuildPipelineClass>(module);
  register_class<ValidationErrorClass>(module);
  register_class<NameValidatorClass>(module);
  register_class<VersionValidatorClass>(module);
  register_class<CompositeValidatorClass>(module);
}

namespace {

void init_module(PyObject* module) {
  register_classes(module);
  Ref version = Ref::steal(new_str("1.2.10"));
  add_module_attribute(module, "__version__", version.get());
  for (const char* flag : kFlags) add_module_attribute(module, flag, Py_False);
}

PyObject* get_or_create_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interpreter);
  if (id == -1) throw PyError::fetch();
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    throw PyError(PyExc_ImportError,
                  "tessaril does not support sub-interpreters: it can be imported only once per process, "
                  "in the interpreter that imported it first");
  }
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  watch_process_boundaries();
  Ref module = Ref::steal(PyModule_Create2(&g_definition, PYTHON_ABI_VERSION));
  if (!module) throw PyError::fetch();
  init_module(module.get());  // on failure the new module is released
  g_module = module.get();
  Py_INCREF(g_module);  // the record's own reference
  return module.release();
}

}  // namespace

}  // namespace tessaril::py

PyMODINIT_FUNC PyInit_tessaril() {
  return tessaril::py::guard<PyObject*>(nullptr, [] { return tessaril::py::get_or_create_module(); });
}
