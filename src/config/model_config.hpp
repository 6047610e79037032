// The configuration of one model component and the record of its builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/json_value.hpp"

namespace tessaril {

// Finds the entries of one object by key in constant time: an open-addressing
// table of positions into the object's sorted entries, keyed by a hash of
// the key bytes. Built once for an object that no longer changes.
class KeyIndex {
 public:
  explicit KeyIndex(const JsonObject& object);
  const JsonValue* find(const JsonObject& object, std::string_view key) const;

 private:
  static std::uint64_t hash(std::string_view key);
  std::vector<std::uint32_t> slots_;  // position + 1; 0 marks an empty slot
};

// A name, a version text and parameters sorted by key bytes. The record is
// never changed once built: a change builds a new record and swaps it in, so
// copies share the record through a thread-safe counted pointer and a copy
// costs one reference.
class ModelConfig {
 public:
  ModelConfig(std::string name, std::string version, JsonObject params = {})
      : rec_(std::make_shared<const Record>(std::move(name), std::move(version), std::move(params))) {}

  const std::string& name() const { return rec_->name; }
  const std::string& version() const { return rec_->version; }
  const JsonObject& params() const { return rec_->params; }
  // The parameter stored under `key`, or null.
  const JsonValue* param(std::string_view key) const { return rec_->index.find(rec_->params, key); }

  // This configuration with `key` set to `value` (replacing an earlier value).
  ModelConfig with_param(std::string key, JsonValue value) const {
    JsonObject params = rec_->params;
    params.insert_or_assign(std::move(key), std::move(value));
    return ModelConfig(rec_->name, rec_->version, std::move(params));
  }

 private:
  struct Record {
    Record(std::string n, std::string v, JsonObject p)
        : name(std::move(n)), version(std::move(v)), params(std::move(p)), index(params) {}
    std::string name;
    std::string version;
    JsonObject params;
    KeyIndex index;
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
