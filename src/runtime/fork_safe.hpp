// Process-wide objects whose locks are held across fork().
#pragma once

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace tessaril::runtime {

// The one `T` of the process, made on first use and never destroyed (threads
// may still use it while the process exits), with fork handlers that call
// its `lock_before_fork()` in the forking thread before the fork, and its
// `unlock_in_parent()` or `reset_in_child()` after it.
//
// A handler acts on what the prepare handler of the same fork found: the
// handlers of one fork run on one thread, and the object may be made by
// another thread while the fork is under way.
template <class T>
class ForkSafe {
 public:
  // Throws std::system_error when the fork handlers cannot be installed; a
  // later call tries again.
  static T& get() {
    if (T* made = made_.load(std::memory_order_acquire)) return *made;
    static T* const made = [] {
      const int rc = pthread_atfork(&before_fork, &in_parent, &in_child);
      if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot install fork handlers");
      T* object = new T;
      made_.store(object, std::memory_order_release);
      return object;
    }();
    return *made;
  }

 private:
  static void before_fork() noexcept {
    T* object = made_.load(std::memory_order_acquire);
    t_locked_ = object;
    if (object) object->lock_before_fork();
  }

  static void in_parent() noexcept {
    if (T* object = std::exchange(t_locked_, nullptr)) object->unlock_in_parent();
  }

  static void in_child() noexcept {
    if (T* object = std::exchange(t_locked_, nullptr)) object->reset_in_child();
  }

  static inline std::atomic<T*> made_{nullptr};
  static inline thread_local T* t_locked_ = nullptr;
};

}  // namespace tessaril::runtime
