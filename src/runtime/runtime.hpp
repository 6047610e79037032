// The asynchronous runtime: worker threads that resume tasks, and a pool of
// threads, started on demand, for work that may block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace tessaril::runtime {

// A resumable unit of work. The runtime resumes a task on one worker thread at
// a time, though not always the same one, until it ends.
class Task {
 public:
  virtual ~Task() = default;

  // Runs the task up to its next yield (returns false: the task is queued again
  // at once, behind the tasks already waiting) or to its end (returns true: the
  // runtime destroys it).
  virtual bool resume() = 0;

  // Called instead of a normal end when resume() threw; `what` is the
  // exception's text. The task is destroyed afterwards.
  virtual void failed(std::string_view what) noexcept = 0;
};

// Whether the calling thread, one of the runtime's own, is a copy that fork()
// made in a child process. The runtime it served stayed in the parent: such a
// thread touches none of it, and ends.
bool copied_by_fork();

// Ends the calling thread (a forced unwind to its start).
[[noreturn]] void end_this_thread();

// The process-wide runtime. A worker or pool thread that runs out of work
// watches its queue for up to 100 us (one of each at a time) before it parks,
// but only while its pool's recent idle spells (from a thread finding the
// queue empty to the next item queued) mostly ended within those 100 us: work
// handed over back to back finds a thread awake, and work that trickles in
// finds the threads parked and costs no watching (but for one common window of
// 1 ms in every 16 ms, in which every pool tries watching again, since a
// pool's spells are long while the other one parks). The 100 us is fixed, from
// measurements on a 15-core machine: a park and wake costs 8 to 20 us of
// latency and 4 to 8 us of processor time on each side, and a client awaiting
// one run after another leaves the pools idle 20 to 85 us between runs, which
// a watch of one park and wake's length would not reach (runtime.cpp).
// Its settings come from the environment:
//   TESSARIL_WORKER_THREADS  number of worker threads (default: the number of
//                            processors available to the process)
//   TESSARIL_MIN_STACK       stack size of every runtime thread in bytes
//                            (default: 2 MiB)
class Runtime {
 public:
  // Idle threads of the blocking pool end after this long without work.
  static constexpr int kBlockingIdleSeconds = 10;
  // Upper bound on the threads of the blocking pool; beyond it work queues.
  static constexpr std::size_t kMaxBlockingThreads = 512;

  // The runtime, created on the first call and never destroyed: its threads
  // keep running until the process ends, so the process can exit with tasks
  // pending. Throws std::runtime_error when a setting is invalid or the
  // worker threads cannot be started; a later call tries again. A child
  // process made by fork() starts without a runtime and creates its own.
  static Runtime& get();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task for the workers; callable from any thread, the runtime's own
  // included. The task runs detached: nobody waits for it.
  void spawn(std::unique_ptr<Task> task);

  // Runs `work` on a thread of the blocking pool. An exception escaping it is
  // reported on stderr and otherwise ignored. Throws std::system_error only
  // when the pool has no thread at all and none can be started.
  void spawn_blocking(std::function<void()> work);

  std::size_t worker_count() const { return worker_count_; }

 private:
  class Scheduler;
  class BlockingPool;

  Runtime(std::size_t worker_count, std::size_t stack_size);
  ~Runtime();

  std::size_t worker_count_;
  std::shared_ptr<Scheduler> scheduler_;
  std::unique_ptr<BlockingPool> pool_;
};

}  // namespace tessaril::runtime
