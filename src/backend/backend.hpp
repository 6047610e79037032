// The backend interface and the reference backend that computes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/core_error.hpp"

namespace tessaril {

struct BackendCapabilities {
  std::optional<std::uint64_t> value_a;
  std::optional<std::uint32_t> value_b;
  bool flag_a = false;
  bool flag_b = false;
  bool flag_c = false;
};

// A hardware target of a build. Implementations must be safe to use from
// several threads at once: runs on worker threads reach them too.
class Backend {
 public:
  virtual std::string_view name() const = 0;
  virtual std::string_view device() const = 0;
  virtual BackendCapabilities capabilities() const = 0;
  virtual bool is_available() const = 0;
  virtual Status operation_a() const = 0;
  virtual Status operation_b() const = 0;

 protected:
  ~Backend() = default;
};

// The reference backend: named "null", always available, no capabilities,
// and both operations succeed without doing anything. Immutable.
class NullBackend final : public Backend {
 public:
  explicit NullBackend(std::string device) : device_(std::move(device)) {}

  std::string_view name() const override { return "null"; }
  std::string_view device() const override { return device_; }
  BackendCapabilities capabilities() const override { return {}; }
  bool is_available() const override { return true; }
  Status operation_a() const override { return std::nullopt; }
  Status operation_b() const override { return std::nullopt; }

 private:
  std::string device_;
};

}  // namespace tessaril
