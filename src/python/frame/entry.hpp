// The entry guard around every call from the interpreter into the module.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "python/frame/error.hpp"
#include "python/frame/python.hpp"

namespace tessaril::py {

// Number of module entries active on this thread; 1 or more means the thread
// holds the interpreter lock. Initial-exec TLS: read on every entry, so it
// must not go through the dynamic TLS lookup.
inline thread_local std::int64_t t_lock_depth [[gnu::tls_model("initial-exec")]] = 0;

inline std::int64_t& lock_depth() { return t_lock_depth; }

// Releases a reference now when this thread holds the interpreter lock,
// otherwise queues it for the next entry on any thread.
void release_reference(PyObject* obj) noexcept;

// Releases the references queued by `release_reference` (cheap when none is).
void release_pending_references() noexcept;

// Marks one entry on this thread: raises `lock_depth` and releases queued
// references on the way in, lowers it on the way out.
class EntryScope {
 public:
  EntryScope() noexcept {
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
// from a catch handler.
void raise_current_exception() noexcept;

// Runs `body` as one entry and returns its value, or `failure` with the
// Python exception set when it threw.
template <class R, class F>
R guard(R failure, F&& body) noexcept {
  EntryScope scope;
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return failure;
  }
}

}  // namespace tessaril::py
