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
  k0_ = mix(source.base + n * 0x9e3779b97f4a7c15ULL);
  k1_ = mix(k0_ ^ 0x6a09e667f3bcc909ULL);
}

std::uint64_t MetadataMap::hash_of(std::string_view key) const {
  std::uint64_t h = k0_ ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = mix(h ^ w ^ k1_);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, key.data() + i, key.size() - i);
  return mix(h ^ tail ^ k1_);
}

void MetadataMap::insert_or_assign(std::string key, JsonValue value) {
  std::uint64_t h = hash_of(key);
  auto less = [](const Entry& e, const std::tuple<std::uint64_t, std::string_view>& k) {
    return std::tie(e.hash, e.key) < k;
  };
  auto probe = std::tuple<std::uint64_t, std::string_view>(h, key);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), probe, less);
  if (it != entries_.end() && it->hash == h && it->key == key) {
    it->value = std::move(value);
  } else {
    entries_.insert(it, Entry{h, std::move(key), std::move(value)});
  }
}

}  // namespace tessaril
