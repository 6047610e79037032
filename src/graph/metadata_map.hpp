// Hash map of node metadata with hashing keys of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/json_value.hpp"

namespace tessaril {

// Entries are kept in the order of their keyed hash, so the listing order is
// neither insertion order nor key order and differs between maps with other
// keys. A copy keeps the keys and so lists its entries in the same order.
class MetadataMap {
 public:
  struct Entry {
    std::uint64_t hash;
    std::string key;
    JsonValue value;
  };

  // A new empty map with fresh hashing keys.
  MetadataMap();

  void insert_or_assign(std::string key, JsonValue value);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::uint64_t hash_of(std::string_view key) const;

  std::uint64_t k0_;
  std::uint64_t k1_;
  std::vector<Entry> entries_;
};

}  // namespace tessaril
