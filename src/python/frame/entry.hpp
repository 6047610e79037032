// The entry guard around every call from the interpreter into the module.
//
// A forced unwind (abi::__forced_unwind: the interpreter ends a thread with
// pthread_exit when it asks for the lock while the interpreter exits) passes
// through every guard and catch-all of the module at once, and nothing on its
// way touches the interpreter. Any call into the interpreter can start one,
// since any of them may run a finalizer, so three things hold wherever such a
// call is made:
//   - no function between it and the thread's start is noexcept (a forced
//     unwind leaving one ends the process), destructors that drop references
//     included;
//   - it is not made while a C++ exception unwinds the stack (from a
//     destructor run by that unwinding), which would end the process too;
//   - no handler that catches a forced unwind stands between it and an
//     enclosing catch handler: a forced unwind may pass a catch handler, but
//     catching one while another exception is caught ends the process.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "python/frame/error.hpp"
#include "python/frame/python.hpp"
#include "runtime/forced_unwind.hpp"

namespace tessaril::py {

// Storage for a process-wide object that is constant-initialised and never
// destroyed: threads may still use it while the process exits.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

// Number of module entries active on this thread; 1 or more means the thread
// holds the interpreter lock. Initial-exec TLS: read on every entry, so it
// must not go through the dynamic TLS lookup.
inline thread_local std::int64_t t_lock_depth [[gnu::tls_model("initial-exec")]] = 0;

inline std::int64_t& lock_depth() { return t_lock_depth; }

// Marks this thread as being ended by the interpreter: from now on it leaves
// the interpreter alone (see interpreter_reachable).
inline void note_forced_unwind() { detail::t_forced_unwind = true; }

// Called in a catch-all handler: when what it caught is a forced unwind, marks
// this thread as being ended and rethrows it at once.
inline void rethrow_forced_unwind() {
  if (!runtime::caught_forced_unwind()) return;
  note_forced_unwind();
  throw;
}

// Releases a reference now when this thread holds the interpreter lock,
// otherwise queues it for the next entry on any thread. Throws nothing but a
// forced unwind (from a finalizer the release runs): without memory to queue
// it, the reference is kept (leaked) instead.
void release_reference(PyObject* obj);

// Releases the references queued by `release_reference` (cheap when none is).
void release_pending_references();

// Sets up what the module needs around the process's own boundaries: the
// handlers that keep the queue of releases usable in a child made by fork(),
// and the watch for the interpreter's finalization, which begins once its last
// atexit hook has run, whenever that hook was registered. Cheap once done; the
// watch is set up again should other code clear or run the atexit hooks while
// the program goes on. Throws PyError, and a later call tries again.
void watch_process_boundaries();

// The interpreter's thread state of a thread that the module started itself
// (a delivery thread of asynchronous runs): made at its first lock() and kept
// until the thread ends, since making and destroying one costs more than a
// short delivery. Once the interpreter's finalization has begun, lock() takes
// nothing, and the thread leaves the interpreter alone. The finalization waits
// for a thread state being made or destroyed, since either, done while the
// interpreter is torn down, would use freed memory; it waits for nothing else.
class OwnThreadState {
 public:
  OwnThreadState() = default;
  OwnThreadState(const OwnThreadState&) = delete;
  OwnThreadState& operator=(const OwnThreadState&) = delete;
  ~OwnThreadState();

  // Takes the interpreter lock; false, having taken nothing, once the
  // interpreter's finalization has begun. Should it begin while this thread
  // waits for the lock, the interpreter ends the thread (a forced unwind).
  bool lock();

  // Gives the lock back, keeping the thread state.
  void unlock();

  // On a thread that fork() copied into a child, with the lock held: gives
  // the lock back and leaves the thread state alone for good, so that the
  // thread can end without touching the interpreter again.
  void abandon();

 private:
  PyThreadState* saved_ = nullptr;
  PyGILState_STATE gil_state_{};
};

// Marks one entry on this thread: raises `lock_depth` and releases queued
// references on the way in, lowers it on the way out.
class EntryScope {
 public:
  EntryScope() {
    ++t_lock_depth;
    release_pending_references();
  }
  ~EntryScope() { --t_lock_depth; }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Ends the process: a fault escaped while an outcome was handed back.
[[noreturn]] void boundary_fault() noexcept;

// Makes the exception in flight the interpreter's current exception. Called
// from a catch handler; a forced unwind is let through.
void raise_current_exception();

// Runs `body` as one entry and returns its value, or `failure` with the
// Python exception set when it threw.
template <class R, class F>
R guard(R failure, F&& body) {
  EntryScope scope;
  try {
    return body();
  } catch (...) {
    rethrow_forced_unwind();
    raise_current_exception();
    return failure;
  }
}

}  // namespace tessaril::py
