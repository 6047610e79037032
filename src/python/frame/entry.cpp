/*
 * Carries dropped references and C++ failures over to the interpreter. A reference dropped where
 * lock_depth() is 0 goes into one process-wide queue, which the next EntryScope on any thread
 * empties. When a guarded body throws, guard calls raise_current_exception to set the matching
 * Python exception; a failure that escapes this conversion ends the process.
 */
#include "python/frame/entry.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tessaril::py {

namespace {

// References dropped by threads without the interpreter lock. Made on first
// use and never destroyed, since worker threads may still queue at exit.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};  // lets an entry skip the mutex
};

std::atomic<PendingReleases*> g_pending{nullptr};

PendingReleases& pending_releases() {
  if (PendingReleases* p = g_pending.load(std::memory_order_acquire)) return *p;
  auto* made = new PendingReleases();
  PendingReleases* expected = nullptr;
  // Two threads may both build a queue. The loser deletes its own and uses the winner's, which the
  // failed exchange has put into `expected`.
  if (!g_pending.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return *expected;
  }
  return *made;
}

}  // namespace

void release_pending_references() noexcept {
  PendingReleases* p = g_pending.load(std::memory_order_acquire);
  if (!p || !p->nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(p->mutex);
    taken.swap(p->objects);
    p->nonempty.store(false, std::memory_order_relaxed);
  }
  // Runs after the mutex is released, because a finalizer may enter the module again and need the
  // same queue.
  for (PyObject* obj : taken) Py_DECREF(obj);
}

void release_reference(PyObject* obj) noexcept {
  if (!obj) return;
  if (lock_depth() >= 1) {
    Py_DECREF(obj);
    return;
  }
  PendingReleases& p = pending_releases();
  std::lock_guard lock(p.mutex);
  p.objects.push_back(obj);
  p.nonempty.store(true, std::memory_order_release);
}


void boundary_fault() noexcept {
  std::fputs("tessaril: fatal: an internal failure escaped at the boundary between the module and the interpreter\n",
             stderr);
  std::abort();
}

void raise_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (PyError& e) {
      std::move(e).restore();
    } catch (const std::exception& e) {
      raise_internal_fault(e.what());
    } catch (...) {
      raise_internal_fault("an internal failure occurred in the tessaril module");
    }
  } catch (...) {
    boundary_fault();
  }
}

}  // namespace tessaril::py
