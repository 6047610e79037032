#include "python/frame/entry.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tessaril::py {

namespace {

// References dropped by threads without the interpreter lock. Constant-
// initialised (making it allocates nothing) and never destroyed, since worker
// threads may still queue at exit.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};  // lets an entry skip the mutex
};

constinit Immortal<PendingReleases> g_pending;

PendingReleases& pending_releases() { return g_pending.value; }

// fork() keeps only the forking thread: the queue's mutex is held across it,
// so that the child never inherits it locked by a thread it does not have.
void lock_pending_before_fork() { pending_releases().mutex.lock(); }
void unlock_pending_after_fork() { pending_releases().mutex.unlock(); }

// Run by atexit, on the thread that goes on to finalize the interpreter.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  return guard<PyObject*>(nullptr, [] {
    detail::t_exit_thread = true;
    detail::g_exit_started.store(true, std::memory_order_release);
    Py_INCREF(Py_None);
    return Py_None;
  });
}

PyMethodDef g_exit_hook_def = {"tessaril_exit", &on_interpreter_exit, METH_NOARGS, nullptr};

// Touched with the interpreter lock held only.
bool g_fork_handlers_installed = false;
bool g_exit_hook_registered = false;

}  // namespace

void release_pending_references() {
  PendingReleases& p = pending_releases();
  if (!p.nonempty.load(std::memory_order_acquire) || !interpreter_reachable()) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(p.mutex);
    taken.swap(p.objects);
    p.nonempty.store(false, std::memory_order_relaxed);
  }
  for (PyObject* obj : taken) Py_DECREF(obj);
}

void release_reference(PyObject* obj) noexcept {
  if (!obj) return;
  if (lock_depth() >= 1) {
    drop_reference(obj);
    return;
  }
  PendingReleases& p = pending_releases();
  std::lock_guard lock(p.mutex);
  try {
    p.objects.push_back(obj);
  } catch (const std::bad_alloc&) {
    return;  // no memory to queue it: the object is kept alive instead
  }
  p.nonempty.store(true, std::memory_order_release);
}

void watch_process_boundaries() {
  if (!g_fork_handlers_installed) {
    if (pthread_atfork(&lock_pending_before_fork, &unlock_pending_after_fork, &unlock_pending_after_fork) != 0) {
      throw PyError::no_memory();  // its only failure
    }
    g_fork_handlers_installed = true;
  }
  if (!g_exit_hook_registered) {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) throw PyError::fetch();
    Ref hook = Ref::steal(PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr));
    if (!hook) throw PyError::fetch();
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done) throw PyError::fetch();
    g_exit_hook_registered = true;
  }
}

void boundary_fault() noexcept {
  std::fputs("tessaril: fatal: an internal failure escaped at the boundary between the module and the interpreter\n",
             stderr);
  std::abort();
}

void raise_current_exception() {
  try {
    try {
      throw;
    } catch (PyError& e) {
      std::move(e).restore();
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_internal_fault(e.what());
    } catch (...) {
      raise_internal_fault("an internal failure occurred in the tessaril module");
    }
  } catch (abi::__forced_unwind&) {
    note_forced_unwind();
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // no memory to build the error itself
  } catch (...) {
    boundary_fault();
  }
}

}  // namespace tessaril::py
