/*
 * Makes immutable, time-stamped events and keeps them in a list guarded by a mutex. An event's
 * body is filled once in make(), and readers of the store get a copy of the list, so later appends
 * don't disturb their iteration.
 */
#include "diagnostics/trace.hpp"

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

namespace tessaril {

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
