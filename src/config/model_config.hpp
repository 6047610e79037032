// The configuration of one model component and the record of its builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/json_value.hpp"
#include "config/stored_value.hpp"

namespace tessaril {

// The parameters of a configuration in their stored form (config/stored_value.hpp):
// for each parameter in key-byte order its key token and its value's tokens.
struct StoredParams {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  std::size_t count;
};

// A name, a version text and parameters sorted by key bytes, kept in one
// immutable block: a header, the first 8 bytes and the position of each
// parameter's key, then the name, the version and the parameters in their
// stored form, sized exactly (with the few bytes of padding that readers of
// the stored form may load).
// The block is never changed once built: a change builds a new block, so
// copies share it through a thread-safe reference count and a copy costs one
// increment. Keys are found by their first 8 bytes, kept as one word each.
class ModelConfig {
 public:
  ModelConfig(std::string_view name, std::string_view version);
  ModelConfig(std::string_view name, std::string_view version, const JsonObject& params);

  ModelConfig(const ModelConfig& other) : rec_(other.rec_) {
    // A count about to outgrow its 32 bits gives the copy a block of its
    // own instead (the block holds no pointers: a byte copy serves).
    if (rec_->refs.fetch_add(1, std::memory_order_relaxed) >= kMaxShared) {
      rec_->refs.fetch_sub(1, std::memory_order_relaxed);
      rec_ = clone(rec_);
    }
  }
  ModelConfig(ModelConfig&& other) noexcept : rec_(std::exchange(other.rec_, nullptr)) {}
  ModelConfig& operator=(const ModelConfig& other) {
    ModelConfig copy(other);
    std::swap(rec_, copy.rec_);
    return *this;
  }
  ModelConfig& operator=(ModelConfig&& other) noexcept {
    std::swap(rec_, other.rec_);
    return *this;
  }
  ~ModelConfig() {
    if (rec_ != nullptr && rec_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release(rec_);
  }

  std::string_view name() const { return parts().name; }
  std::string_view version() const { return parts().version; }
  StoredParams params() const { return parts().params; }

  // The three together, read in one pass over the front of the block.
  struct Parts {
    std::string_view name;
    std::string_view version;
    StoredParams params;
  };
  Parts parts() const {
    const std::uint8_t* t = tape();
    const std::uint8_t* const end = t + rec_->tape_size;
    const std::string_view name = stored::take_text(t);
    const std::string_view version = stored::take_text(t);
    return Parts{name, version, StoredParams{t, end, rec_->count}};
  }
  // The first token of the parameter stored under `key`, or null.
  const std::uint8_t* param(std::string_view key) const;

  // This configuration with `key` set to `value` (replacing an earlier value).
  ModelConfig with_param(std::string_view key, const JsonValue& value) const;

  // The first bytes of the block, for prefetching.
  const void* block() const { return rec_; }
  // The size of the block in bytes.
  std::size_t block_size() const { return tape_offset(rec_->count, rec_->wide()) + rec_->tape_size + stored::kPadding; }

 private:
  struct Record {
    std::atomic<std::uint32_t> refs;
    std::uint32_t count;      // parameters
    std::uint64_t tape_size;  // bytes of the name, version and parameters
    // The key positions take 8 bytes each for a tape of 4 GiB or more, else 4.
    bool wide() const { return tape_size > 0xFFFFFFFFu; }
  };
  static constexpr std::uint32_t kMaxShared = 0x80000000u;
  struct Layout;
  explicit ModelConfig(Record* rec) : rec_(rec) {}

  static Record* allocate(std::size_t count, std::size_t tape_size);
  static Record* clone(const Record* rec);
  static void release(Record* rec) noexcept;
  // Where the tape starts: after the header, one prefix word per key and one
  // tape position per key (4 bytes, or 8 for a tape of 4 GiB or more).
  static std::size_t tape_offset(std::size_t count, bool wide) { return sizeof(Record) + count * (wide ? 16 : 12); }
  const std::uint8_t* tape() const { return reinterpret_cast<const std::uint8_t*>(rec_) + tape_offset(rec_->count, rec_->wide()); }
  std::size_t key_position(std::size_t i) const;
  // The index of the first key whose prefix word is not below `prefix`.
  std::size_t prefix_bound(std::uint64_t prefix) const;
  // The index of the first key not below `key`, whose prefix word is given.
  std::size_t lower_bound(std::string_view key, std::uint64_t prefix) const;

  Record* rec_;
};

// What a builder has collected so far; name and version may still be absent.
struct ModelConfigDraft {
  std::optional<std::string> name;
  std::optional<std::string> version;
  JsonObject params;
};

}  // namespace tessaril
