#include "diagnostics/trace.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "runtime/fork_safe.hpp"

namespace tessaril {

// Every live store, for the fork handlers. Lock order: the list's mutex, then
// stores' mutexes; only the fork handler takes more than one of them, and no
// holder of a store's mutex takes any other lock, so it cannot deadlock.
//
// One list, rather than locks shared by several stores, keeps each store's
// mutex its own: a long snapshot of one store holds up no other store. It
// costs one short lock of the list when a store is made and when it goes.
class LiveStores {
 public:
  // The list, made with its fork handlers on first use.
  static LiveStores& get() { return runtime::ForkSafe<LiveStores>::get(); }

  void add(TraceStore& store) {
    std::lock_guard lock(mutex_);
    store.next_ = head_;
    if (head_) head_->previous_ = &store;
    head_ = &store;
  }

  void remove(TraceStore& store) noexcept {
    std::lock_guard lock(mutex_);
    if (store.previous_) {
      store.previous_->next_ = store.next_;
    } else {
      head_ = store.next_;
    }
    if (store.next_) store.next_->previous_ = store.previous_;
  }

  // The forking thread holds the list's mutex and every store's from before
  // the fork until it is done, in the parent and in the child alike.
  void lock_before_fork() noexcept {
    mutex_.lock();
    for (TraceStore* s = head_; s; s = s->next_) s->mutex_.lock();
  }

  void unlock_in_parent() noexcept {
    for (TraceStore* s = head_; s; s = s->next_) s->mutex_.unlock();
    mutex_.unlock();
  }

  void reset_in_child() noexcept { unlock_in_parent(); }

 private:
  std::mutex mutex_;
  TraceStore* head_ = nullptr;
};

TraceStore::TraceStore() { LiveStores::get().add(*this); }

TraceStore::~TraceStore() { LiveStores::get().remove(*this); }

std::string_view trace_level_name(TraceLevel level) {
  switch (level) {
    case TraceLevel::Debug: return "Debug";
    case TraceLevel::Info: return "Info";
    case TraceLevel::Warn: return "Warn";
    case TraceLevel::Error: return "Error";
  }
  // Reached only by a value outside the four enumerators, which a cast can produce.
  return "Info";
}

TraceEvent TraceEvent::make(std::string id, std::string message, std::optional<TraceLevel> level,
                            std::optional<std::string> span_id, std::optional<std::string> trace_id) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    throw std::system_error(errno, std::generic_category(), "reading the wall clock failed");
  }
  // The C library already keeps the nanoseconds non-negative before the epoch.
  Timestamp timestamp{now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec)};
  return TraceEvent(std::make_shared<const Body>(Body{std::move(id), std::move(message),
                                                      level.value_or(TraceLevel::Info), std::move(span_id),
                                                      std::move(trace_id), timestamp}));
}

double TraceEvent::timestamp_secs() const {
  const Timestamp& t = body_->timestamp;
  // Half a second before the epoch is stored as secs -1 and nanos 500,000,000, and gives 0.0 here,
  // not -0.5.
  if (t.secs < 0) return 0.0;
  return static_cast<double>(t.secs) + static_cast<double>(t.nanos) / 1e9;
}

void TraceStore::record(TraceEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<TraceEvent> TraceStore::events() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the lock is released; it adds one reference per event and
  // duplicates no text.
  return events_;
}

std::size_t TraceStore::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace tessaril
