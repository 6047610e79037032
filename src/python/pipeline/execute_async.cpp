// BuildPipeline.execute_async and the bridge between the async runtime and an
// asyncio event loop.
//
// The call copies what the run needs, creates a future on the caller's running
// loop and spawns the run, wrapped in a task that watches a one-shot
// cancellation signal, on the runtime's workers. When the task ends, a thread
// of the blocking pool, one for each event loop with outcomes ready, takes the
// interpreter lock and schedules the completion of the future on the loop's
// thread.
#include "python/pipeline/execute_async.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/async_run.hpp"
#include "pipeline/pipeline.hpp"
#include "python/classes.hpp"
#include "python/frame/glue.hpp"
#include "python/frame/once.hpp"
#include "runtime/fork_safe.hpp"
#include "runtime/runtime.hpp"

namespace tessaril::py {

extern const char* const kExecuteAsyncDoc =
    "execute_async(ctx, graph)\n--\n\n"
    "Execute the pipeline asynchronously.\n"
    "\n"
    "Must be called while an asyncio event loop runs on this thread. Copies the\n"
    "graph and returns at once a future of that loop; the stages run on the\n"
    "module's worker threads without the interpreter lock, so the loop goes on\n"
    "meanwhile. The events go to the context's sink, between\n"
    "\"pipeline.async.start\" and \"pipeline.async.complete\". Cancelling the\n"
    "future stops the run before its next stage; a cancelled future never\n"
    "receives a result.\n"
    "\n"
    "Args:\n"
    "    ctx: The BuildContext to run in.\n"
    "    graph: The BuildGraph to build; it is copied, never changed.\n"
    "\n"
    "Returns:\n"
    "    asyncio.Future: Resolves to a new BuildGraph equal to the input, or\n"
    "    raises RuntimeError when a stage fails.\n"
    "\n"
    "Example:\n"
    "    >>> async def build(ctx, graph):\n"
    "    ...     return await BuildPipeline.standard().execute_async(ctx, graph)\n"
    "    >>> result = asyncio.run(build(ctx, graph))\n";

namespace {

// --- Python helpers ----------------------------------------------------------

// An owned reference that any thread may drop: without the interpreter lock
// its release is queued for the next entry (release_reference).
class AnyThreadRef {
 public:
  explicit AnyThreadRef(Ref ref) : obj_(ref.release()) {}
  AnyThreadRef(AnyThreadRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  AnyThreadRef& operator=(AnyThreadRef&&) = delete;
  ~AnyThreadRef() noexcept(false) { release(); }

  PyObject* get() const { return obj_; }
  // Releases the reference now (a finalizer may run).
  void release() { release_reference(std::exchange(obj_, nullptr)); }
  // Forgets the reference without touching the interpreter, which is exiting.
  void leak() { obj_ = nullptr; }

 private:
  PyObject* obj_;
};

Ref attribute(PyObject* obj, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!value) throw PyError::fetch();
  return value;
}

// callable(args...).
template <class... A>
Ref call(PyObject* callable, A... args) {
  Ref result = Ref::steal(
      PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., static_cast<PyObject*>(nullptr)));
  if (!result) throw PyError::fetch();
  return result;
}

template <class... A>
Ref call_method(PyObject* obj, const char* name, A... args) {
  Ref method = attribute(obj, name);
  return call(method.get(), args...);
}

std::atomic<PyObject*> g_get_running_loop{nullptr};
std::atomic<PyObject*> g_copy_context{nullptr};

// A function object for `def`, made once and kept.
PyObject* function_object(std::atomic<PyObject*>& cell, PyMethodDef& def) {
  if (PyObject* cached = cell.load(std::memory_order_acquire)) return cached;
  PyObject* made = PyCFunction_NewEx(&def, nullptr, nullptr);
  if (!made) throw PyError::fetch();
  return keep_first(cell, made);
}

// Prints the interpreter's current exception as an unhandled one (which also
// sets its record of the last exception). A SystemExit goes to
// sys.unraisablehook instead: printing it would act on it, and no thread of
// the module may start an interpreter shutdown.
void print_current_error() {
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_WriteUnraisable(nullptr);
  } else {
    PyErr_Print();
  }
}

// future.cancelled(); an exception is printed and counts as false. Throws
// nothing but a forced unwind.
bool future_cancelled(PyObject* future) {
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  const int truth = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
  if (truth >= 0) return truth == 1;
  print_current_error();
  return false;
}

// --- Cancellation signal -----------------------------------------------------

// One-shot and carrying nothing but its arrival. The done callback of the
// future holds the sending half, the task of the run reads the state.
class CancelSignal {
 public:
  enum class State : std::uint8_t { Pending, Sent, SenderDropped };

  void send() noexcept { leave_pending(State::Sent); }
  void drop_sender() noexcept { leave_pending(State::SenderDropped); }
  State state() const noexcept { return state_.load(std::memory_order_acquire); }

 private:
  // The first of the two moves wins; the other is lost.
  void leave_pending(State to) noexcept {
    State expected = State::Pending;
    state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }

  std::atomic<State> state_{State::Pending};
};

using Sender = std::shared_ptr<CancelSignal>;

constexpr const char* kSenderCapsule = "tessaril.execute_async.sender";

Sender& sender_of(PyObject* capsule) {
  auto* sender = static_cast<Sender*>(PyCapsule_GetPointer(capsule, kSenderCapsule));
  if (!sender) throw PyError::fetch();
  return *sender;
}

// The capsule's destructor: the done callback is gone, so no signal can come.
void drop_sender(PyObject* capsule) {
  EntryScope scope;
  if (auto* sender = static_cast<Sender*>(PyCapsule_GetPointer(capsule, kSenderCapsule))) {
    (*sender)->drop_sender();
    delete sender;
  } else {
    PyErr_WriteUnraisable(capsule);
  }
}

// The done callback, called by the loop with the future once it is done: sends
// the signal when the future was cancelled.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return guard<PyObject*>(nullptr, [&] {
    if (future_cancelled(future)) sender_of(capsule)->send();
    return new_none();
  });
}

PyMethodDef g_done_callback_def = {"execute_async_done", &on_future_done, METH_O, nullptr};

Ref make_done_callback(const Sender& signal) {
  auto sender = std::make_unique<Sender>(signal);
  Ref capsule = Ref::steal(PyCapsule_New(sender.get(), kSenderCapsule, &drop_sender));
  if (!capsule) throw PyError::fetch();
  sender.release();  // the capsule owns it now
  Ref callback = Ref::steal(PyCFunction_NewEx(&g_done_callback_def, capsule.get(), nullptr));
  if (!callback) throw PyError::fetch();
  return callback;
}

// --- Completion on the loop's thread -----------------------------------------

// completion(future, method, value): method(value) unless the future has been
// cancelled meanwhile. Exceptions go to the loop's exception handler.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard<PyObject*>(nullptr, [&] {
    if (nargs != 3) throw InternalFailure("the completion of an asynchronous run takes 3 arguments");
    Ref cancelled = call_method(args[0], "cancelled");
    const int truth = PyObject_IsTrue(cancelled.get());
    if (truth < 0) throw PyError::fetch();
    if (truth == 0) call(args[1], args[2]);
    return new_none();
  });
}

PyMethodDef g_completion_def = {"execute_async_complete", detail::as_cfunction(&complete_future), METH_FASTCALL,
                                nullptr};
std::atomic<PyObject*> g_completion{nullptr};

// --- Delivery ----------------------------------------------------------------

// What the bridge keeps of the caller's side for the run's duration; empty
// once released or left alone.
struct HandOver {
  AnyThreadRef future;
  AnyThreadRef loop;
  AnyThreadRef context;  // the caller's context variables at the call

  // Releases the three now; with the interpreter lock held, finalizers run.
  void release() {
    context.release();
    loop.release();
    future.release();
  }

  void leak() {
    future.leak();
    loop.leak();
    context.leak();
  }
};

struct InternalRunFailure {
  std::string text;
};
struct Abandoned {};  // stopped by cancellation; never delivered
struct OutOfMemory {};  // delivered as MemoryError

using Outcome = std::variant<BuildGraph, AsyncRunFailure, InternalRunFailure, Abandoned, OutOfMemory>;

// The value the outcome is delivered as. When it cannot be made, the
// exception that says why is the value instead.
Ref outcome_value(Outcome& outcome) {
  Ref value;
  if (auto* graph = std::get_if<BuildGraph>(&outcome)) {
    // Null, with the interpreter's error set, when the object cannot be made.
    value = Ref::steal(guard<PyObject*>(nullptr, [&] { return create_object<BuildGraphClass>(std::move(*graph)); }));
  } else if (auto* failure = std::get_if<AsyncRunFailure>(&outcome)) {
    value = new_exception(PyExc_RuntimeError, failure->text);
  } else if (auto* failure = std::get_if<InternalRunFailure>(&outcome)) {
    if (PyObject* type = internal_fault_type()) value = new_exception(type, failure->text);
  } else {
    PyErr_NoMemory();  // OutOfMemory: delivered as the interpreter's MemoryError
  }
  return value ? std::move(value) : PyError::fetch().value();
}

// loop.call_soon_threadsafe(completion, future, future.<method>, value,
// context=None); false, with the interpreter's error set, when it fails.
bool schedule_completion(const HandOver& h, const char* method_name, PyObject* value) {
  Ref method = Ref::steal(PyObject_GetAttrString(h.future.get(), method_name));
  if (!method) return false;
  Ref schedule = Ref::steal(PyObject_GetAttrString(h.loop.get(), "call_soon_threadsafe"));
  if (!schedule) return false;
  PyObject* const completion = g_completion.load(std::memory_order_acquire);  // made by the call
  Ref args = Ref::steal(PyTuple_Pack(4, completion, h.future.get(), method.get(), value));
  if (!args) return false;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) return false;
  Ref scheduled = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
  return static_cast<bool>(scheduled);
}

thread_local OwnThreadState t_delivery_thread;

// A delivery thread that fork() copied into a child process, back from the
// Python code that forked, leaves everything of the parent's (this queue,
// this pool, the outcomes it holds) alone and ends: it gives the interpreter
// lock back and its references are left as they are. Called with the lock
// held, between the steps of a delivery.
void end_if_copied_by_fork() {
  if (!runtime::copied_by_fork()) return;
  note_forced_unwind();  // from here on, references are left alone
  t_delivery_thread.abandon();
  runtime::end_this_thread();
}

// Schedules the completion of the future on the loop's thread, unless the
// future is cancelled. Holds the interpreter lock; a failure (the loop closed,
// say) goes to sys.unraisablehook and is dropped, and the future then stays
// pending. No Python call here is made while a C++ exception is in flight.
void hand_over(const HandOver& h, Outcome& outcome) {
  if (future_cancelled(h.future.get()) || std::holds_alternative<Abandoned>(outcome)) return;
  end_if_copied_by_fork();
  const char* const method = std::holds_alternative<BuildGraph>(outcome) ? "set_result" : "set_exception";
  Ref value = outcome_value(outcome);
  if (value && schedule_completion(h, method, value.get())) return;
  PyErr_WriteUnraisable(h.future.get());
}

struct Delivery {
  HandOver handover;
  Outcome outcome;
};

using Batch = std::vector<Delivery>;

// Leaves the Python objects of every delivery from `from` on alone: the
// interpreter is finalizing, or this is a child of fork() that never had them.
void leak_handovers(Batch& batch, std::size_t from = 0) {
  for (std::size_t i = from; i < batch.size(); ++i) batch[i].handover.leak();
}

// The outcomes ready for delivery, one queue per event loop in the order in
// which the runs finished, and for each loop whether a pool job delivers
// them. A loop's job delivers everything that is ready for it under one hold
// of the interpreter lock, so a burst pays for the lock, and the loop for its
// wakeup, once per batch, and every loop receives its outcomes in the order
// in which the runs finished. Each loop has a job of its own, on a pool
// thread of its own: a loop whose call_soon_threadsafe blocks holds up its
// own outcomes only.
//
// A loop is known by its object's address, which its queued outcomes keep
// alive; should a new loop come to have a finished one's address while that
// one's job ends, the job delivers the new loop's outcomes too, each to its
// own future. The mutex is held only to add or take items, never while
// calling out; it is held across fork(), and a child starts with no queue and
// no job, since the parent's delivery threads are not in it.
class DeliveryQueue {
 public:
  // Queues `d` for `loop`; true when that loop has no job under way and the
  // caller must start one.
  bool push(PyObject* loop, Delivery&& d) {
    std::lock_guard lock(mutex_);
    LoopQueue& queue = loops_[loop];
    queue.items.push_back(std::move(d));
    return !std::exchange(queue.job, true);
  }

  // The loop's job could not be started: its items wait for the job of the
  // loop's next outcome.
  void job_not_started(PyObject* loop) noexcept {
    std::lock_guard lock(mutex_);
    loops_[loop].job = false;
  }

  // Moves every item queued for `loop` into `batch` (empty on entry). False,
  // and the loop's job ends, when there was none.
  bool take(PyObject* loop, Batch& batch) noexcept {
    std::lock_guard lock(mutex_);
    const auto found = loops_.find(loop);
    if (found->second.items.empty()) {
      loops_.erase(found);
      return false;
    }
    batch.swap(found->second.items);
    return true;
  }

  // The queue, made with its fork handlers on first use and never destroyed:
  // pool threads may deliver while the process exits.
  static DeliveryQueue& get() { return runtime::ForkSafe<DeliveryQueue>::get(); }

  // The forking thread holds the mutex until the fork is done.
  void lock_before_fork() noexcept { mutex_.lock(); }
  void unlock_in_parent() noexcept { mutex_.unlock(); }
  void reset_in_child() noexcept {
    // The parent delivers these; the child leaves their Python objects alone.
    for (auto& [loop, queue] : loops_) leak_handovers(queue.items);
    loops_.clear();
    mutex_.unlock();
  }

 private:
  struct LoopQueue {
    Batch items;
    bool job = false;  // a pool job is queued or delivering
  };

  std::mutex mutex_;
  std::unordered_map<PyObject*, LoopQueue> loops_;  // loops with items or a job
};

// Hands over one batch, holding the interpreter lock once for all of it. Once
// the interpreter's finalization has begun, what is left of the batch is
// dropped: the interpreter waits for no delivery. Python code runs at every
// step (the queued releases, each delivery, each release of a hand-over), and
// may fork: each step that follows looks first whether this thread is the
// copy in a child.
void deliver(Batch& batch) {
  if (!t_delivery_thread.lock()) return leak_handovers(batch);
  {
    EntryScope scope;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      end_if_copied_by_fork();
      if (finalization_begun()) {
        leak_handovers(batch, i);
        break;
      }
      Delivery& d = batch[i];
      hand_over(d.handover, d.outcome);
      d.handover.release();  // now, with the lock held
    }
    end_if_copied_by_fork();
  }
  t_delivery_thread.unlock();
}

// The delivery job of one loop, on a thread of the blocking pool: delivers
// that loop's batches until none is ready.
void deliver_ready(PyObject* loop) {
  DeliveryQueue& queue = DeliveryQueue::get();
  Batch batch;
  while (queue.take(loop, batch)) {
    deliver(batch);
    batch.clear();  // the outcomes' own C++ values, freed outside the lock
  }
}

// Queues an outcome for delivery to its loop, starting the loop's delivery job
// if none is under way. When the job cannot be started (the pool has no thread
// and none can be started), the outcome waits in the queue for the job of
// the loop's next one.
void queue_delivery(Delivery&& d) {
  PyObject* const loop = d.handover.loop.get();
  DeliveryQueue& queue = DeliveryQueue::get();
  if (!queue.push(loop, std::move(d))) return;
  try {
    runtime::Runtime::get().spawn_blocking([loop] { deliver_ready(loop); });
  } catch (const std::exception& e) {
    queue.job_not_started(loop);
    std::fprintf(stderr, "tessaril: outcomes of asynchronous runs wait for a delivery thread: %s\n", e.what());
  }
}

// --- The task ----------------------------------------------------------------

// Reported when not even the delivery of a failure can be started.
void undeliverable(std::string_view what) noexcept {
  std::fprintf(stderr, "tessaril: the outcome of an asynchronous pipeline run cannot be delivered: %.*s\n",
               static_cast<int>(what.size()), what.data());
}

// The runtime task of one run: the run, the state of its cancellation signal
// and whether it still watches it, and the hand-over to its future.
class CancellableRun final : public runtime::Task {
 public:
  CancellableRun(AsyncPipelineRun run, std::shared_ptr<const CancelSignal> signal, HandOver handover)
      : run_(std::move(run)), signal_(std::move(signal)), handover_(std::move(handover)) {}

  bool resume() override {
    std::optional<AsyncRunOutcome> ended;
    try {
      ended = run_->resume();
    } catch (const std::bad_alloc&) {
      run_.reset();
      finish(OutOfMemory{});
      return true;
    }
    if (ended) {
      run_.reset();
      std::visit([this](auto&& outcome) { finish(std::move(outcome)); }, std::move(*ended));
      return true;
    }
    if (watching_) {
      switch (signal_->state()) {
        case CancelSignal::State::Sent:
          run_.reset();  // abandoned: its copies and its store reference go now
          finish(Abandoned{});
          return true;
        case CancelSignal::State::SenderDropped:
          watching_ = false;  // no signal can come any more
          break;
        case CancelSignal::State::Pending:
          break;  // the yield has the task resumed at once
      }
    }
    return false;
  }

  void failed(std::string_view what) noexcept override {
    run_.reset();
    if (!handover_) return undeliverable(what);
    try {
      finish(InternalRunFailure{"asynchronous pipeline run failed: " + std::string(what)});
    } catch (const std::exception& e) {
      undeliverable(e.what());
    } catch (...) {
      undeliverable(what);
    }
  }

 private:
  // Hands the outcome to a delivery thread. Once called, the task holds no
  // hand-over, whether the delivery could be started or not.
  void finish(Outcome outcome) {
    HandOver handover = std::move(*handover_);
    handover_.reset();
    queue_delivery(Delivery{std::move(handover), std::move(outcome)});
  }

  std::optional<AsyncPipelineRun> run_;
  std::shared_ptr<const CancelSignal> signal_;
  bool watching_ = true;
  std::optional<HandOver> handover_;
};

runtime::Runtime& async_runtime() {
  try {
    return runtime::Runtime::get();
  } catch (const std::runtime_error& e) {
    throw InternalFailure(e.what());
  }
}

}  // namespace

PyObject* execute_async(const BuildPipeline& pipeline, const Arguments& a) {
  Shared<BuildContextClass> ctx = borrow_argument<BuildContextClass>(a[0], "ctx");
  BuildGraph graph = extract_copy<BuildGraphClass>(a[1], "graph");
  AsyncPipelineRun run(pipeline.stages, ctx->backend, std::move(graph), ctx->trace);

  Ref loop = call(imported_attribute(g_get_running_loop, "asyncio", "get_running_loop"));
  Ref context = call(imported_attribute(g_copy_context, "contextvars", "copy_context"));
  auto signal = std::make_shared<CancelSignal>();
  Ref future = call_method(loop.get(), "create_future");
  call_method(future.get(), "add_done_callback", make_done_callback(signal).get());

  DeliveryQueue::get();  // made before any run can finish, with its fork handlers
  function_object(g_completion, g_completion_def);  // so that no delivery needs to make it
  watch_process_boundaries();  // again, should other code have cleared the atexit hooks
  runtime::Runtime& runtime = async_runtime();
  Ref result = Ref::borrow(future.get());
  runtime.spawn(std::make_unique<CancellableRun>(
      std::move(run), std::move(signal),
      HandOver{AnyThreadRef(std::move(future)), AnyThreadRef(std::move(loop)), AnyThreadRef(std::move(context))}));
  return result.release();
}

}  // namespace tessaril::py
