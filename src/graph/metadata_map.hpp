// Hash map of node metadata with a hashing key of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_value.hpp"

namespace tessaril {

// Entries are kept in the order of their keyed hash, so the listing order is
// neither insertion order nor key order and differs between maps with other
// keys. A copy keeps the key and so lists its entries in the same order. An
// empty map allocates nothing.
class MetadataMap {
 public:
  struct Entry {
    std::uint64_t hash;
    std::string key;
    JsonValue value;
  };

  // A new empty map with a fresh hashing key.
  MetadataMap();
  MetadataMap(const MetadataMap& other)
      : key_(other.key_), entries_(other.entries_ ? std::make_unique<std::vector<Entry>>(*other.entries_) : nullptr) {}
  MetadataMap(MetadataMap&&) noexcept = default;
  MetadataMap& operator=(const MetadataMap& other) {
    MetadataMap copy(other);
    return *this = std::move(copy);
  }
  MetadataMap& operator=(MetadataMap&&) noexcept = default;

  void insert_or_assign(std::string key, JsonValue value);

  std::size_t size() const { return entries_ ? entries_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Entry* begin() const { return entries_ ? entries_->data() : nullptr; }
  const Entry* end() const { return entries_ ? entries_->data() + entries_->size() : nullptr; }

 private:
  std::uint64_t hash_of(std::string_view key) const;

  std::uint64_t key_;
  std::unique_ptr<std::vector<Entry>> entries_;  // null until the first entry
};

}  // namespace tessaril
