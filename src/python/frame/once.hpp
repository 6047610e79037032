// Values made once and kept for the life of the process.
//
// They are made with the interpreter lock held; making one may run Python code
// (an import) and so let another thread make the same value meanwhile. The
// first value stored wins and the other is dropped, so no thread ever waits
// for another while holding the interpreter lock.
#pragma once

#include <atomic>

#include "python/frame/python.hpp"

namespace tessaril::py {

// Stores `made` (a new reference) in `cell` unless another thread stored one
// first, and returns what the cell then holds.
PyObject* keep_first(std::atomic<PyObject*>& cell, PyObject* made);

// `module.name`, imported on first use and kept in `cell`. Throws PyError.
PyObject* imported_attribute(std::atomic<PyObject*>& cell, const char* module, const char* name);

}  // namespace tessaril::py
