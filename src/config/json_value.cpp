#include "config/json_value.hpp"

#include <algorithm>

namespace tessaril {

namespace {

bool key_less(const JsonObject::Entry& a, const JsonObject::Entry& b) { return a.first < b.first; }

// Byte order of two keys (unsigned bytes, a prefix first), as std::string's
// own ordering, but inline: keys are short and usually differ early, so a
// byte loop beats a call to memcmp per probe.
int compare_keys(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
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
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

const JsonValue* JsonObject::find(std::string_view key) const {
  std::size_t lo = 0;
  std::size_t hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = compare_keys(entries_[mid].first, key);
    if (c == 0) return &entries_[mid].second;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

}  // namespace tessaril
