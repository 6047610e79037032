// Trace levels, trace events and the shared trace store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaril {

enum class TraceLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "Debug", "Info", "Warn" or "Error".
std::string_view trace_level_name(TraceLevel level);

struct Timestamp {
  std::int64_t secs;    // negative before the Unix epoch
  std::uint32_t nanos;  // 0 to 999,999,999, also before the epoch
};

// One diagnostic record. An event never changes once made, so its copies
// share one immutable body through a counted pointer (safe across threads):
// a copy costs a reference count and carries the same texts, level and time.
struct TraceEvent {
  // Stamps the event with the wall clock, read once; no level means Info.
  static TraceEvent make(std::string id, std::string message, std::optional<TraceLevel> level = std::nullopt,
                         std::optional<std::string> span_id = std::nullopt,
                         std::optional<std::string> trace_id = std::nullopt);

  const std::string& id() const { return body_->id; }
  const std::string& message() const { return body_->message; }
  TraceLevel level() const { return body_->level; }
  const std::optional<std::string>& span_id() const { return body_->span_id; }
  const std::optional<std::string>& trace_id() const { return body_->trace_id; }
  Timestamp timestamp() const { return body_->timestamp; }

  // Seconds since the epoch as a double; 0.0 for a time before the epoch.
  double timestamp_secs() const;

 private:
  struct Body {
    std::string id;
    std::string message;
    TraceLevel level;
    std::optional<std::string> span_id;
    std::optional<std::string> trace_id;
    Timestamp timestamp;
  };
  explicit TraceEvent(std::shared_ptr<const Body> body) : body_(std::move(body)) {}

  std::shared_ptr<const Body> body_;
};

// Where pipeline stages record their events.
class TraceSink {
 public:
  virtual void record(TraceEvent event) = 0;

 protected:
  ~TraceSink() = default;
};

// The events recorded so far, in recording order, guarded by one mutex that
// is held only for one append or one copy and never while calling out.
// Shared by counted references (`TraceStoreRef`); usable from any thread.
//
// Safe across fork(): every live store is on one list, and a fork handler
// holds every store's mutex while the process forks, so a child never
// inherits a store locked, or half changed, by a thread it does not have.
class TraceStore final : public TraceSink {
 public:
  TraceStore();
  ~TraceStore();
  TraceStore(const TraceStore&) = delete;
  TraceStore& operator=(const TraceStore&) = delete;

  void record(TraceEvent event) override;
  std::vector<TraceEvent> events() const;
  // The number of events recorded so far: the length a snapshot taken now would have.
  std::size_t size() const;

 private:
  friend class LiveStores;

  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
  // Neighbours on the list of live stores, guarded by that list's mutex.
  TraceStore* previous_ = nullptr;
  TraceStore* next_ = nullptr;
};

using TraceStoreRef = std::shared_ptr<TraceStore>;

}  // namespace tessaril
