// The configuration of one model component and the record of its builder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/json_value.hpp"

namespace tessaril {

// A name, a version text and parameters sorted by key bytes. The record is
// never changed once built: a change builds a new record and swaps it in, so
// copies share the record through a thread-safe counted pointer and a copy
// costs one reference.
class ModelConfig {
 public:
  ModelConfig(std::string name, std::string version, JsonObject params = {})
      : rec_(std::make_shared<const Record>(Record{std::move(name), std::move(version), std::move(params)})) {}

  const std::string& name() const { return rec_->name; }
  const std::string& version() const { return rec_->version; }
  const JsonObject& params() const { return rec_->params; }

  // This configuration with `key` set to `value` (replacing an earlier value).
  ModelConfig with_param(std::string key, JsonValue value) const {
    JsonObject params = rec_->params;
    params.insert_or_assign(std::move(key), std::move(value));
    return ModelConfig(rec_->name, rec_->version, std::move(params));
  }

 private:
  struct Record {
    std::string name;
    std::string version;
    JsonObject params;
  };
  std::shared_ptr<const Record> rec_;
};

// What a builder has collected so far; name and version may still be absent.
struct ModelConfigDraft {
  std::optional<std::string> name;
  std::optional<std::string> version;
  JsonObject params;
};

}  // namespace tessaril
