#include "graph/metadata_map.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <sys/random.h>
#include <tuple>

namespace tessaril {

namespace {

std::uint64_t mix(std::uint64_t x) {
  // splitmix64 finaliser.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// One random draw per thread, varied for every further map the thread makes.
// The draw comes from the operating system's random source; the default
// std::random_device may read a CPU instruction instead, so it serves only
// when the system source fails.
struct KeySource {
  std::uint64_t base = 0;
  std::uint64_t counter = 0;
  KeySource() {
    if (getentropy(&base, sizeof base) != 0) {
      std::random_device rd;
      base = (std::uint64_t{rd()} << 32) ^ rd();
    }
  }
};

}  // namespace

MetadataMap::MetadataMap() {
  thread_local KeySource source;
  std::uint64_t n = ++source.counter;
  key_ = mix(source.base + n * 0x9e3779b97f4a7c15ULL);
}

std::uint64_t MetadataMap::hash_of(std::string_view key) const {
  // Each word is mixed with the key before it meets the state, so the order
  // follows the key in every position of the text.
  std::uint64_t h = key_ ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = mix(h ^ mix(w ^ key_));
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  return mix(h ^ mix(tail ^ key_));
}

void MetadataMap::insert_or_assign(std::string key, JsonValue value) {
  std::uint64_t h = hash_of(key);
  auto less = [](const Entry& e, const std::tuple<std::uint64_t, std::string_view>& k) {
    return std::tie(e.hash, e.key) < k;
  };
  auto probe = std::tuple<std::uint64_t, std::string_view>(h, key);
  if (!entries_) entries_ = std::make_unique<std::vector<Entry>>();
  std::vector<Entry>& entries = *entries_;
  auto it = std::lower_bound(entries.begin(), entries.end(), probe, less);
  if (it != entries.end() && it->hash == h && it->key == key) {
    it->value = std::move(value);
  } else {
    entries.insert(it, Entry{h, std::move(key), std::move(value)});
  }
}

}  // namespace tessaril
