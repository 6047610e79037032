#include "python/frame/entry.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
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

// Threads of the module's own making or destroying their thread state (see
// OwnThreadState); the finalization waits until there is none.
constinit std::atomic<std::int64_t> g_thread_states_changing{0};

void end_thread_state_change() noexcept {
  if (g_thread_states_changing.fetch_sub(1) == 1) g_thread_states_changing.notify_all();
}

// Counts the caller in, unless the finalization has begun. Sequentially
// consistent, as is the finalization's store of its flag followed by its
// look at the count: of the two, whichever comes second sees the other.
bool begin_thread_state_change() noexcept {
  g_thread_states_changing.fetch_add(1);
  if (!detail::g_finalization_begun.load()) return true;
  end_thread_state_change();  // the finalization may be waiting for this count
  return false;
}

// fork() keeps only the forking thread: the queue's mutex is held across it,
// so that the child never inherits it locked by a thread it does not have,
// and the child has none of the parent's threads that change a thread state.
void lock_pending_before_fork() { pending_releases().mutex.lock(); }
void unlock_pending_in_parent() { pending_releases().mutex.unlock(); }
void reset_in_child() {
  g_thread_states_changing.store(0);
  pending_releases().mutex.unlock();
}

// Touched with the interpreter lock held only.
bool g_fork_handlers_installed = false;
bool g_exit_hook_registered = false;

// Whether the atexit module frees its hooks because the interpreter exits,
// rather than because other code called atexit._clear() or
// atexit._run_exitfuncs() while the program goes on. The interpreter frees
// them after its last hook, with no Python code running on the exiting thread,
// and after the threading module's shutdown, which every exit runs first (the
// shutdown of a program that imported it). A call of the program's own comes
// from Python code, and before that shutdown unless a hook makes it during
// the exit. The error in flight, if any, is kept as it is.
bool interpreter_exiting() {
  if (PyEval_GetFrame() == nullptr) return true;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  int shutting_down = 0;
  if (Ref name = Ref::steal(PyUnicode_FromString("threading"))) {
    if (Ref threading = Ref::steal(PyImport_GetModule(name.get()))) {
      if (Ref flag = Ref::steal(PyObject_GetAttrString(threading.get(), "_SHUTTING_DOWN"))) {
        shutting_down = PyObject_IsTrue(flag.get());
      }
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return shutting_down == 1;
}

void register_exit_hook();

// A pending call on the main thread: the hook, freed while the program goes
// on, is registered again. A failure is reported, and the next call that
// needs the watch tries again.
int register_exit_hook_again(void*) {
  if (!guard<bool>(false, [] {
        register_exit_hook();
        return true;
      })) {
    PyErr_WriteUnraisable(nullptr);
  }
  return 0;
}

// The destructor of the capsule held by the hook below, which the atexit
// module frees after its last hook has run, whatever the order in which they
// were registered. When the interpreter exits, its finalization begins as soon
// as this returns, on this same thread: from now on the module's own threads
// leave the interpreter alone, and this waits, with the interpreter lock given
// up, for those making or destroying their thread state. When other code
// freed the hooks early, the hook is registered again, from the main thread's
// next pending call (which the exit, too, makes before it runs the hooks): it
// cannot be registered while the atexit module frees its hooks.
void on_exit_hooks_freed(PyObject*) {
  if (!interpreter_exiting()) {
    g_exit_hook_registered = false;
    Py_AddPendingCall(&register_exit_hook_again, nullptr);  // when the queue is full, left to the next call
    return;
  }
  detail::t_exit_thread = true;
  detail::g_finalization_begun.store(true);
  if (g_thread_states_changing.load() == 0) return;
  PyThreadState* thread = PyEval_SaveThread();
  for (std::int64_t n = g_thread_states_changing.load(); n != 0; n = g_thread_states_changing.load()) {
    g_thread_states_changing.wait(n);
  }
  PyEval_RestoreThread(thread);
}

// The hook registered with atexit: it holds the capsule, and does nothing
// when called.
PyObject* exit_hook(PyObject*, PyObject*) {
  Py_INCREF(Py_None);
  return Py_None;
}

PyMethodDef g_exit_hook_def = {"tessaril_exit", &exit_hook, METH_NOARGS, nullptr};

constexpr const char* kExitCapsule = "tessaril.exit";

// Registers the hook that holds the exit capsule, unless it is registered.
void register_exit_hook() {
  if (g_exit_hook_registered) return;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) throw PyError::fetch();
  // Nothing of the module keeps a reference to the hook or its capsule: the
  // atexit module's is the last.
  Ref capsule = Ref::steal(PyCapsule_New(&g_exit_hook_def, kExitCapsule, &on_exit_hooks_freed));
  if (!capsule) throw PyError::fetch();
  Ref hook = Ref::steal(PyCFunction_NewEx(&g_exit_hook_def, capsule.get(), nullptr));
  if (!hook) throw PyError::fetch();
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) throw PyError::fetch();
  g_exit_hook_registered = true;
}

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

void release_reference(PyObject* obj) {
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
    if (pthread_atfork(&lock_pending_before_fork, &unlock_pending_in_parent, &reset_in_child) != 0) {
      throw PyError::no_memory();  // its only failure
    }
    g_fork_handlers_installed = true;
  }
  register_exit_hook();
}

bool OwnThreadState::lock() {
  if (saved_) {
    if (finalization_begun()) return false;
    try {
      PyEval_RestoreThread(std::exchange(saved_, nullptr));
    } catch (...) {  // only the forced unwind that ends this thread
      note_forced_unwind();
      throw;
    }
    return true;
  }
  if (!begin_thread_state_change()) return false;
  gil_state_ = PyGILState_Ensure();  // makes the thread state
  end_thread_state_change();
  return true;
}

void OwnThreadState::unlock() { saved_ = PyEval_SaveThread(); }

void OwnThreadState::abandon() {
  PyEval_SaveThread();
  saved_ = nullptr;  // the destructor leaves the thread state alone
}

OwnThreadState::~OwnThreadState() {
  if (!saved_ || !begin_thread_state_change()) return;
  PyEval_RestoreThread(saved_);
  PyGILState_Release(gil_state_);
  end_thread_state_change();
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
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // no memory to build the error itself
  } catch (const std::exception&) {
    boundary_fault();
  } catch (const PyError&) {
    boundary_fault();
  }
  // No catch-all here: this runs in a catch handler, where catching a forced
  // unwind would end the process; one passes on as it came.
}

}  // namespace tessaril::py
