#include "config/model_config.hpp"

#include <bit>

namespace tessaril {

namespace {

// Equality of two short texts without a call into the C library.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::uint64_t KeyIndex::hash(std::string_view key) {
  // FNV-1a: keys are short, and the index only needs a good spread.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 29);
}

KeyIndex::KeyIndex(const JsonObject& object) {
  if (object.empty()) return;
  slots_.assign(std::bit_ceil(object.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < object.size(); ++i) {
    std::size_t slot = hash(object[i].first) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

const JsonValue* KeyIndex::find(const JsonObject& object, std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash(key) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const JsonObject::Entry& e = object[slots_[slot] - 1];
    if (same_bytes(e.first, key)) return &e.second;
  }
  return nullptr;
}

}  // namespace tessaril
