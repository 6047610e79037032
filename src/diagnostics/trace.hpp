// Trace levels, trace events and the shared trace store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaril {

enum class TraceLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "Debug", "Info", "Warn" or "Error".
std::string_view trace_level_name(TraceLevel level);

struct Timestamp {
  std::int64_t secs;      // negative before the Unix epoch
  std::uint32_t nanos;    // 0 to 999,999,999, also before the epoch
};

// One diagnostic record. Copies carry the time of the event they copy.
struct TraceEvent {
  std::string id;
  std::string message;
  TraceLevel level = TraceLevel::Info;
  std::optional<std::string> span_id;
  std::optional<std::string> trace_id;
  Timestamp timestamp{};

  // Stamps the event with the wall clock, read once; no level means Info.
  static TraceEvent make(std::string id, std::string message, std::optional<TraceLevel> level = std::nullopt,
                         std::optional<std::string> span_id = std::nullopt,
                         std::optional<std::string> trace_id = std::nullopt);

  // Seconds since the epoch as a double; 0.0 for a time before the epoch.
  double timestamp_secs() const;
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
class TraceStore final : public TraceSink {
 public:
  void record(TraceEvent event) override;
  std::vector<TraceEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
};

using TraceStoreRef = std::shared_ptr<TraceStore>;

}  // namespace tessaril
