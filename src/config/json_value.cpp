/*
 * Keeps an object's entries sorted by key and free of duplicates, by one sort and merge for a
 * whole list or a binary search for a single key.
 */
#include "config/json_value.hpp"

#include <algorithm>

namespace tessaril {

namespace {

bool key_less(const JsonObject::Entry& a, const JsonObject::Entry& b) { return a.first < b.first; }

}  // namespace

JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
  // Stability leaves equal keys in the order given, so the merge ends on the last: b=1, a=2, b=3
  // becomes a=2, b=3.
  std::stable_sort(entries.begin(), entries.end(), key_less);
  // Of a run of equal keys keep the last one given.
  JsonObject out;
  out.entries_.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.entries_.empty() && out.entries_.back().first == e.first) {
      out.entries_.back().second = std::move(e.second);
    } else {
      out.entries_.push_back(std::move(e));
    }
  }
  return out;
}

void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  // The end test comes first because `it` has no entry when every key is smaller.
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting before the first larger key preserves the order, but shifts all later entries.
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

}  // namespace tessaril
