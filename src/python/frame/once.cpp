/*
 * Fills process-wide cells with an atomic compare-and-swap, where a losing thread drops its own
 * object and uses the stored one. The cell keeps the reference, so callers get a borrowed pointer
 * and must not release it.
 */
#include "python/frame/once.hpp"

#include "python/frame/error.hpp"

namespace tessaril::py {

PyObject* keep_first(std::atomic<PyObject*>& cell, PyObject* made) {
  PyObject* expected = nullptr;
  if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);
  return expected;
}

PyObject* imported_attribute(std::atomic<PyObject*>& cell, const char* module, const char* name) {
  if (PyObject* cached = cell.load(std::memory_order_acquire)) return cached;
  Ref imported = Ref::steal(PyImport_ImportModule(module));
  if (!imported) throw PyError::fetch();
  PyObject* made = PyObject_GetAttrString(imported.get(), name);
  if (!made) throw PyError::fetch();
  return keep_first(cell, made);
}

}  // namespace tessaril::py
