#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/forced_unwind.hpp"

namespace tessaril::runtime {
namespace {

constexpr const char* kWorkerThreadsVariable = "TESSARIL_WORKER_THREADS";
constexpr const char* kStackSizeVariable = "TESSARIL_MIN_STACK";

// A setting without a bound of its own. The worker count has none: a count
// whose threads cannot be started fails when they are started.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;  // 2 MiB
constexpr std::size_t kMaxStackSize = std::size_t{1} << 30;      // 1 GiB

// ---------------------------------------------------------------------------
// Settings

struct Settings {
  std::size_t worker_count;
  std::size_t stack_size;
};

// The value of a decimal positive integer no greater than `max`: digits only,
// no sign, no spaces. 0 for any other text.
std::size_t parse_positive(std::string_view text, std::size_t max) {
  if (text.empty()) return 0;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (max - digit) / 10) return 0;  // value * 10 + digit would pass `max`
    value = value * 10 + digit;
  }
  return value;
}

// `text` in double quotes, bytes outside printable ASCII written as \xNN, so an
// error message shows exactly what the environment holds.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  out += '"';
  return out;
}

// The positive integer held by environment variable `name`, `fallback` when the
// variable is not set. Throws std::runtime_error for any other value.
// `what` names the kind of value expected, for the error message.
std::size_t positive_setting(const char* name, const char* what, std::size_t max, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const std::size_t parsed = parse_positive(value, max);
  if (parsed == 0) {
    const std::string range = max == kUnbounded ? "a decimal integer of at least 1"
                                                 : "a decimal integer from 1 to " + std::to_string(max);
    throw std::runtime_error(std::string(name) + " must be " + what + " (" + range + "), got " + quoted(value));
  }
  return parsed;
}

// The number of processors this process may run on; 1 when unknown.
std::size_t available_processors() {
#if defined(__linux__)
  // The affinity mask can be larger than the default cpu_set_t on big machines:
  // grow it while the kernel reports it too small.
  for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (count > 0) return static_cast<std::size_t>(count);
    if (rc == 0 || error != EINVAL) break;
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

// `requested` raised to the platform's minimum thread stack and rounded up to
// whole pages.
std::size_t usable_stack_size(std::size_t requested) {
  std::size_t size = requested;
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = static_cast<long>(PTHREAD_STACK_MIN);
  if (size < static_cast<std::size_t>(minimum)) size = static_cast<std::size_t>(minimum);
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    const std::size_t page_size = static_cast<std::size_t>(page);
    size = (size + page_size - 1) / page_size * page_size;
  }
  return size;
}

Settings settings_from_environment() {
  Settings settings{};
  settings.worker_count = positive_setting(kWorkerThreadsVariable, "a positive number of threads", kUnbounded, 0);
  if (settings.worker_count == 0) settings.worker_count = available_processors();
  settings.stack_size =
      usable_stack_size(positive_setting(kStackSizeVariable, "a positive number of bytes", kMaxStackSize, kDefaultStackSize));
  return settings;
}

// ---------------------------------------------------------------------------
// Threads

// Starts a detached thread running entry(arg). Returns 0 or an error number.
//
// The thread starts with asynchronous signals blocked, so that they go to the
// application's own threads (an interrupt must wake the main thread, not a
// worker). Signals raised by a fault stay unblocked.
int start_detached_thread(void* (*entry)(void*), void* arg, std::size_t stack_size) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, entry, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  pthread_attr_destroy(&attr);
  return rc;
}

// The number of fork()s between the process that started the runtime's
// threads and this one: each child's fork handler counts one.
std::atomic<std::uint64_t> g_forks{0};

// For a thread of the runtime, 1 + the count of fork()s when it started; 0 on
// every other thread.
thread_local std::uint64_t t_started_after_forks [[gnu::tls_model("initial-exec")]] = 0;

// Names the calling thread, one of the runtime's, for debuggers and /proc (at
// most 15 characters), and notes in which process it started.
void begin_runtime_thread(const char* name) {
  t_started_after_forks = g_forks.load(std::memory_order_relaxed) + 1;
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

// Resumes `task` once. True when it is finished: it ended, or it threw and has
// been told so through failed(). A forced unwind (the thread being ended)
// passes through every catch-all at once; so these functions are not noexcept.
bool resume_once(Task& task) {
  try {
    return task.resume();
  } catch (const std::exception& e) {
    task.failed(e.what());
  } catch (...) {
    if (caught_forced_unwind()) throw;
    task.failed("unknown exception");
  }
  return true;
}

// Runs one closure of blocking work; nothing escapes.
void run_blocking(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessaril: exception escaped blocking work and was ignored: %s\n", e.what());
  } catch (...) {
    if (caught_forced_unwind()) throw;
    std::fprintf(stderr, "tessaril: exception escaped blocking work and was ignored\n");
  }
}

// A thread waiting for work, linked into a stack of such threads: work goes to
// the thread that became idle last, whose processor and caches are still warm,
// rather than to the one idle longest. Guarded by the owner's mutex.
struct IdleThread {
  std::condition_variable wake;
  bool woken = false;  // handed work (taken off the stack) by a producer
  IdleThread* below = nullptr;
};

class IdleStack {
 public:
  void push(IdleThread& t) {
    t.woken = false;
    t.below = top_;
    top_ = &t;
  }

  // The thread that became idle last, taken off the stack and marked woken; null
  // when none waits.
  IdleThread* pop() {
    IdleThread* t = top_;
    if (t) {
      top_ = t->below;
      t->woken = true;
    }
    return t;
  }

  // Takes `t` off the stack, wherever it is (it stopped waiting on its own).
  void remove(IdleThread& t) {
    for (IdleThread** p = &top_; *p; p = &(*p)->below) {
      if (*p == &t) {
        *p = t.below;
        return;
      }
    }
  }

  template <class F>
  void for_each(F f) {
    for (IdleThread* t = top_; t; t = t->below) f(*t);
  }

 private:
  IdleThread* top_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// The longest a thread that ran out of work watches its queue before it parks,
// and so the bound of an idle spell short enough to watch through.
//
// A fixed value, from measurements on a 15-core virtual machine: a parked
// thread runs 8 to 20 us after it is signalled (45 us at the 99th percentile),
// and the park and the signal take 4 to 8 us of processor time on each side.
// A client that awaits one run after another leaves each pool idle between
// its runs for its event loop's own wake and turn and the other pool's
// hand-over: 17 to 45 us at the median (65 us at the 90th percentile) while
// the threads watch, 22 to 67 us (85 us) while they park. Watching through
// those spells takes a wake off every hand-over, a quarter to nearly a half of
// such an await; a watch only as long as one park and wake would end just
// before the work came, and a budget shorter than the spells seen while the
// threads park could never bring a pool that parked back to watching. Where
// work comes further apart, the forecast below keeps threads from watching.
constexpr Clock::duration kSpinBudget = std::chrono::microseconds(100);

// A thread watches only when at least kShortSpellsNeeded of its pool's last
// kRecentSpells idle spells ended within kSpinBudget.
constexpr int kRecentSpells = 8;
constexpr int kShortSpellsNeeded = 7;

// The forecast of one pool depends on the other: a client that awaits one run
// after another leaves each pool idle while the other hands over, and a parked
// thread makes that hand-over a wake longer. Once both pools park, each one's
// spells can stay just too long for watching to pay on its own, though
// watching would pay if both did (seen on two loaded cores). So every thread
// also watches in one common window of kProbeWindow in every kProbePeriod,
// whatever its pool's forecast: the pools try watching together, and
// keep to it when their spells come out short. Where work trickles in, a probe
// costs at most kSpinBudget after the runs that end inside the window.
constexpr Clock::duration kProbePeriod = std::chrono::milliseconds(16);
constexpr Clock::duration kProbeWindow = std::chrono::milliseconds(1);

// Whether `t` lies in the common probe window.
bool in_probe_window(Clock::time_point t) {
  return t.time_since_epoch() % kProbePeriod < kProbeWindow;
}

// Watches `available` (a count kept beside a queue) until it is non-zero or
// kSpinBudget has passed. Between looks it offers its processor to any other
// thread that is ready to run there, so that on a machine with more ready
// threads than processors the watching costs the threads doing work nothing.
void spin_for_work(const std::atomic<std::size_t>& available) noexcept {
  const auto deadline = Clock::now() + kSpinBudget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (available.load(std::memory_order_relaxed) != 0) return;
    }
    if (Clock::now() >= deadline) return;
    sched_yield();
  }
}

// The one thread of a pool (workers, or blocking-pool threads) allowed to
// watch its queue instead of parking, and the forecast of whether watching
// pays. Guarded by the owner's mutex.
//
// The forecast is the pool's recent idle spells: from a thread finding the
// queue empty to the next item queued, whether that thread watched or parked.
// A thread that finds the queue empty watches only when most recent spells
// ended within kSpinBudget, so that a pool whose work trickles in parks at
// once and one whose work comes back to back keeps a thread awake for it. One
// thread per pool watches, for at most kSpinBudget after its last work, so an
// idle process soon uses no processor time at all.
//
// A producer that finds the spinner unclaimed leaves its item to it instead of
// waking a parked thread; any further item wakes a parked thread as usual. The
// spinner takes the owner's mutex and looks at the queue once more before it
// parks, so an item left to it is never stranded.
class SpinSlot {
 public:
  // Called by a thread that found its queue empty, once per idle spell: true
  // when it is to watch the queue now (through watch()).
  bool try_begin() {
    idle_since_ = Clock::now();  // the latest thread to run out of work is the one whose wait counts
    if (spinning_) return false;
    if (std::popcount(short_spells_ & kRecentMask) < kShortSpellsNeeded && !in_probe_window(idle_since_)) {
      return false;
    }
    spinning_ = true;
    claimed_ = false;
    return true;
  }

  // Watches the queue whose count is `available`, with `lock` (the owner's,
  // held) released meanwhile, until work appears or kSpinBudget has passed.
  void watch(std::unique_lock<std::mutex>& lock, const std::atomic<std::size_t>& available) {
    lock.unlock();
    spin_for_work(available);
    lock.lock();
    spinning_ = false;
  }

  // Called by a producer that queued one item: true when the spinner takes it.
  bool claim() {
    end_spell();
    if (!spinning_ || claimed_) return false;
    claimed_ = true;
    return true;
  }

 private:
  static constexpr std::uint32_t kRecentMask = (std::uint32_t{1} << kRecentSpells) - 1;

  void end_spell() {
    if (idle_since_ == Clock::time_point{}) return;  // no spell under way: the threads are busy
    short_spells_ = (short_spells_ << 1) | (Clock::now() - idle_since_ <= kSpinBudget ? 1u : 0u);
    idle_since_ = {};
  }

  bool spinning_ = false;
  bool claimed_ = false;
  Clock::time_point idle_since_{};    // start of the idle spell under way; none when zero
  std::uint32_t short_spells_ = ~0u;  // newest spell lowest; 1 when it ended within kSpinBudget
                                      // (a new pool takes its spells for short)
};

}  // namespace

// ---------------------------------------------------------------------------
// Scheduler: one run queue, served by every worker.
//
// A worker takes the task at the front, resumes it, and when it yields puts it
// at the back (or, when nothing else is waiting, resumes it again at once).
// A worker that finds the queue empty first watches it for a moment when no
// other worker does and recent idle spells were short (SpinSlot), then waits
// on the idle stack; a spawn leaves its task to the watching worker, or wakes
// the one that became idle last, if any waits, which is safe because a busy
// worker looks at the queue, under the same mutex, before it waits.
//
// Each worker holds a counted reference to the scheduler, so that the workers
// of a runtime that failed to start can be stopped and outlive it safely.
class Runtime::Scheduler {
 public:
  // Starts one worker thread. Returns 0 or an error number.
  static int start_worker(const std::shared_ptr<Scheduler>& scheduler, std::size_t stack_size) {
    auto* arg = new std::shared_ptr<Scheduler>(scheduler);
    const int rc = start_detached_thread(&worker_main, arg, stack_size);
    if (rc != 0) delete arg;
    return rc;
  }

  void push(std::unique_ptr<Task> task) {
    IdleThread* idle = nullptr;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      queued_.store(queue_.size(), std::memory_order_relaxed);
      if (!spinner_.claim()) idle = idle_.pop();
    }
    // A worker's IdleThread lives as long as the worker, so the late signal
    // is safe; at worst it wakes the worker spuriously in a later wait.
    if (idle) idle->wake.notify_one();
  }

  // Makes every worker end once the queue is empty. Used only when a runtime
  // could not start all its workers, before any task exists.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    idle_.for_each([](IdleThread& t) { t.wake.notify_one(); });
  }

 private:
  static void* worker_main(void* arg) {
    begin_runtime_thread("tessaril-worker");
    const std::unique_ptr<std::shared_ptr<Scheduler>> scheduler(static_cast<std::shared_ptr<Scheduler>*>(arg));
    (*scheduler)->work();
    return nullptr;
  }

  void work() {
    IdleThread idle;
    std::unique_ptr<Task> task;
    for (;;) {
      next(task, idle);
      if (!task) return;
      if (resume_once(*task)) task.reset();  // destroyed here, outside the lock
    }
  }

  // On entry `current` is the task that just yielded, or empty; on return it
  // is the task to resume next, or empty when the worker is to end.
  void next(std::unique_ptr<Task>& current, IdleThread& idle) noexcept {
    std::unique_lock lock(mutex_);
    if (current) {
      if (queue_.empty()) return;  // nothing else waiting: resume it at once
      try {
        queue_.push_back(std::move(current));
        queued_.store(queue_.size(), std::memory_order_relaxed);
      } catch (...) {
        // No memory to queue it again; the queue and `current` are unchanged.
        lock.unlock();
        current->failed("out of memory while rescheduling the task");
        current.reset();
        lock.lock();
      }
    }
    bool idle_begun = false;  // the idle spell noted, right after the last work
    while (queue_.empty() && !stopping_) {
      if (!idle_begun) {
        idle_begun = true;
        if (spinner_.try_begin()) {
          spinner_.watch(lock, queued_);
          continue;  // the queue, looked at under the lock
        }
      }
      idle_.push(idle);
      idle.wake.wait(lock, [&] { return idle.woken || stopping_; });
      if (!idle.woken) idle_.remove(idle);  // stopping
      // Woken, the queue may be empty again: another worker took the task.
    }
    if (queue_.empty()) return;  // stopping
    current = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spinning worker
  IdleStack idle_;                      // workers waiting for a task
  SpinSlot spinner_;                    // the worker watching the queue, if any, and whether one may
  bool stopping_ = false;
};

// ---------------------------------------------------------------------------
// Blocking pool: threads started as work arrives, up to kMaxBlockingThreads.
//
// Work goes to the thread watching the queue (SpinSlot), else to the idle
// thread that became idle last when one waits; otherwise a new thread is
// started, or, at the cap, the work waits in the queue for the next thread
// that becomes free. An idle thread ends after kBlockingIdleSeconds without
// work. The pool lives as long as the runtime, that is until the process ends.
class Runtime::BlockingPool {
 public:
  explicit BlockingPool(std::size_t stack_size) : stack_size_(stack_size) {}

  void submit(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    if (spinner_.claim()) return;
    // Each woken thread takes one closure; start a thread when none waits.
    // Signalled under the lock: an idle thread may end once it stops waiting.
    if (IdleThread* idle = idle_.pop()) {
      idle->wake.notify_one();
      return;
    }
    if (threads_ >= kMaxBlockingThreads) return;
    // The new thread waits for the lock held here, then takes work at once.
    ++threads_;
    const int rc = start_detached_thread(&thread_main, this, stack_size_);
    if (rc == 0) return;
    --threads_;
    // Without any thread nobody would ever run the work: fail the call. With
    // some, the work waits for one of them to become free.
    if (threads_ == 0) {
      queue_.pop_back();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      throw std::system_error(rc, std::generic_category(), "tessaril: cannot start a blocking pool thread");
    }
  }

 private:
  static void* thread_main(void* arg) {
    begin_runtime_thread("tessaril-block");
    static_cast<BlockingPool*>(arg)->serve();
    return nullptr;
  }

  void serve() {
    IdleThread idle;
    std::unique_lock lock(mutex_);
    bool idle_begun = false;  // the idle spell noted, right after the last work
    for (;;) {
      if (queue_.empty() && !idle_begun) {
        idle_begun = true;
        if (spinner_.try_begin()) spinner_.watch(lock, queued_);
      }
      if (queue_.empty()) {
        idle_.push(idle);
        const auto deadline = Clock::now() + std::chrono::seconds(kBlockingIdleSeconds);
        if (!idle.wake.wait_until(lock, deadline, [&] { return idle.woken; })) {
          idle_.remove(idle);
          --threads_;
          return;
        }
        if (queue_.empty()) continue;  // another thread took the closure
      }
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      run_blocking(work);
      work = nullptr;  // its captures are released outside the lock too
      lock.lock();
      idle_begun = false;
    }
  }

  const std::size_t stack_size_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spinning thread
  std::size_t threads_ = 0;             // running pool threads, idle or busy
  IdleStack idle_;                      // threads waiting for a closure
  SpinSlot spinner_;                    // the thread watching the queue, if any, and whether one may
};

// ---------------------------------------------------------------------------
// Runtime

namespace {

// Neither is ever destroyed, so a thread may still call Runtime::get() while
// the process exits.
std::atomic<Runtime*> g_instance{nullptr};

std::mutex& creation_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// A child process made by fork() has none of the parent's threads: it starts
// without a runtime and creates its own on first use. Holding the creation
// lock across fork() keeps the child from inheriting it locked.
void lock_before_fork() { creation_mutex().lock(); }
void unlock_in_parent() { creation_mutex().unlock(); }
void reset_in_child() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
  g_instance.store(nullptr, std::memory_order_relaxed);  // the parent's runtime is left behind
  creation_mutex().unlock();
}

}  // namespace

bool copied_by_fork() {
  const std::uint64_t started = t_started_after_forks;
  return started != 0 && started != g_forks.load(std::memory_order_relaxed) + 1;
}

void end_this_thread() { pthread_exit(nullptr); }

Runtime& Runtime::get() {
  if (Runtime* existing = g_instance.load(std::memory_order_acquire)) return *existing;

  std::lock_guard lock(creation_mutex());
  if (Runtime* existing = g_instance.load(std::memory_order_relaxed)) return *existing;

  static bool fork_handlers_installed = false;
  if (!fork_handlers_installed) {
    const int rc = pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "tessaril: cannot install fork handlers");
    fork_handlers_installed = true;
  }

  const Settings settings = settings_from_environment();
  Runtime* created = new Runtime(settings.worker_count, settings.stack_size);
  g_instance.store(created, std::memory_order_release);
  return *created;
}

Runtime::Runtime(std::size_t worker_count, std::size_t stack_size)
    : worker_count_(worker_count),
      scheduler_(std::make_shared<Scheduler>()),
      pool_(std::make_unique<BlockingPool>(stack_size)) {
  std::size_t started = 0;
  try {
    for (; started < worker_count; ++started) {
      const int rc = Scheduler::start_worker(scheduler_, stack_size);
      if (rc != 0) {
        throw std::system_error(rc, std::generic_category(),
                                "tessaril: cannot start runtime worker thread " + std::to_string(started + 1) +
                                    " of " + std::to_string(worker_count));
      }
    }
  } catch (...) {
    // The workers already running hold their own reference to the scheduler
    // and end on their own.
    scheduler_->stop();
    throw;
  }
}

Runtime::~Runtime() = default;

void Runtime::spawn(std::unique_ptr<Task> task) {
  if (!task) throw std::invalid_argument("tessaril: spawn() needs a task");
  scheduler_->push(std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> work) {
  if (!work) throw std::invalid_argument("tessaril: spawn_blocking() needs work to run");
  pool_->submit(std::move(work));
}

}  // namespace tessaril::runtime
