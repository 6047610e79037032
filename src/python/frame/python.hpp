// The one place that includes the interpreter's headers. The build defines
// Py_LIMITED_API, so only the stable interface of CPython 3.10 is visible.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace tessaril::py {

// Whether this thread may still touch the interpreter. Not so once the thread
// is being ended by the interpreter (a forced unwind, which the entry guard
// notes), nor on any thread but the finalizing one once the interpreter's
// finalization has begun (after its last atexit hook): from then on the
// interpreter ends every other thread that asks for its lock, and none of them
// holds it. On those paths owned references are left as they are instead of
// released.
namespace detail {
inline thread_local bool t_forced_unwind [[gnu::tls_model("initial-exec")]] = false;
inline thread_local bool t_exit_thread [[gnu::tls_model("initial-exec")]] = false;
inline std::atomic<bool> g_finalization_begun{false};
}  // namespace detail

// Whether the interpreter has run its last atexit hook and is finalizing.
inline bool finalization_begun() { return detail::g_finalization_begun.load(std::memory_order_acquire); }

inline bool interpreter_reachable() {
  if (detail::t_forced_unwind) return false;
  return !finalization_begun() || detail::t_exit_thread;
}

// Drops one reference unless this thread may no longer touch the interpreter.
//
// A drop may run any finalizer, and so any Python code, during which the
// interpreter may end this thread (a forced unwind; see entry.hpp). So neither
// this nor anything that drops a reference is noexcept: the unwind must pass
// every frame on its way to the thread's start.
inline void drop_reference(PyObject* o) {
  if (o && interpreter_reachable()) Py_DECREF(o);
}

// An owned (strong) reference, released when the holder goes. Its destructor
// and its move assignment drop a reference, and so are not noexcept.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) {
    if (this != &other) {
      drop_reference(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() noexcept(false) { drop_reference(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace tessaril::py
