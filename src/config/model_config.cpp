#include "config/model_config.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/stored_value.hpp"

namespace tessaril {

namespace {

// Scratch space for the tokens of new parameters, kept per thread so that a
// change usually allocates only its new block.
std::string& scratch() {
  thread_local std::string buffer;
  constexpr std::size_t kKeep = 64 * 1024;  // a larger buffer is given back
  if (buffer.capacity() > kKeep) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

ModelConfig::Record* ModelConfig::allocate(std::size_t count, std::size_t tape_size) {
  const bool wide = tape_size > 0xFFFFFFFFu;
  const std::size_t bytes = sizeof(Record) + count * (wide ? 8 : 4) + tape_size + stored::kPadding;
  void* memory = ::operator new(bytes);
  std::memset(static_cast<char*>(memory) + bytes - stored::kPadding, 0, stored::kPadding);
  return new (memory) Record{{1}, tape_size, static_cast<std::uint32_t>(count), wide ? 1u : 0u};
}

void ModelConfig::release(Record* rec) noexcept {
  rec->~Record();
  ::operator delete(rec);
}

std::size_t ModelConfig::block_size() const {
  return sizeof(Record) + std::size_t{rec_->count} * (rec_->wide ? 8 : 4) + rec_->tape_size + stored::kPadding;
}

const std::uint8_t* ModelConfig::tape() const {
  return reinterpret_cast<const std::uint8_t*>(rec_ + 1) + std::size_t{rec_->count} * (rec_->wide ? 8 : 4);
}

namespace {

// Position i of a block's key positions: 4 or 8 bytes each.
std::size_t load_position(const void* positions, bool wide, std::size_t i) {
  const auto* p = static_cast<const std::uint8_t*>(positions);
  return wide ? stored::load_le(p + 8 * i, 8) : stored::load_le(p + 4 * i, 4);
}

void store_position(void* positions, bool wide, std::size_t i, std::size_t value) {
  auto* p = static_cast<std::uint8_t*>(positions);
  const std::uint64_t v = value;
  if (wide) {
    std::memcpy(p + 8 * i, &v, 8);
  } else {
    std::memcpy(p + 4 * i, &v, 4);
  }
}

}  // namespace

// The position of key i in the tape; the tape's end for i == count.
std::size_t ModelConfig::key_position(std::size_t i) const {
  return i == rec_->count ? rec_->tape_size : load_position(rec_ + 1, rec_->wide != 0, i);
}

ModelConfig::ModelConfig(std::string_view name, std::string_view version)
    : rec_(allocate(0, stored::text_size(name) + stored::text_size(version))) {
  auto* p = const_cast<std::uint8_t*>(tape());
  stored::put_text(stored::put_text(p, name, false), version, false);
}

ModelConfig::ModelConfig(std::string_view name, std::string_view version, const JsonObject& params) : rec_(nullptr) {
  std::string& tokens = scratch();
  std::vector<std::size_t> starts;
  starts.reserve(params.size());
  for (const auto& [key, value] : params) {
    starts.push_back(tokens.size());
    stored::append_text(tokens, key, true);
    stored::append_value(tokens, value);
  }
  const std::size_t head = stored::text_size(name) + stored::text_size(version);
  rec_ = allocate(params.size(), head + tokens.size());
  auto* p = const_cast<std::uint8_t*>(tape());
  p = stored::put_text(stored::put_text(p, name, false), version, false);
  if (!tokens.empty()) std::memcpy(p, tokens.data(), tokens.size());
  for (std::size_t i = 0; i < starts.size(); ++i) store_position(rec_ + 1, rec_->wide != 0, i, head + starts[i]);
}

std::string_view ModelConfig::name() const { return stored::token_text(tape()); }

std::string_view ModelConfig::version() const {
  const std::uint8_t* t = tape();
  return stored::token_text(t + stored::text_size(stored::token_text(t)));
}

StoredParams ModelConfig::params() const {
  const std::uint8_t* t = tape();
  const std::size_t name_size = stored::text_size(stored::token_text(t));
  const std::size_t head = name_size + stored::text_size(stored::token_text(t + name_size));
  return StoredParams{t + head, t + rec_->tape_size, rec_->count};
}

std::size_t ModelConfig::lower_bound(std::string_view key) const {
  const std::uint8_t* t = tape();
  std::size_t low = 0;
  std::size_t high = rec_->count;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (stored::token_text(t + key_position(mid)) < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

const std::uint8_t* ModelConfig::param(std::string_view key) const {
  const std::size_t i = lower_bound(key);
  if (i == rec_->count) return nullptr;
  const std::uint8_t* k = tape() + key_position(i);
  const std::string_view found = stored::token_text(k);
  if (found != key) return nullptr;
  return k + stored::text_size(found);
}

ModelConfig ModelConfig::with_param(std::string_view key, const JsonValue& value) const {
  std::string& entry = scratch();
  stored::append_text(entry, key, true);
  stored::append_value(entry, value);

  const std::size_t count = rec_->count;
  const std::size_t i = lower_bound(key);
  const bool replace = i < count && stored::token_text(tape() + key_position(i)) == key;
  // The new entry takes the place of bytes [from, to) of the tape.
  const std::size_t from = key_position(i);
  const std::size_t to = replace ? key_position(i + 1) : from;
  const std::size_t new_count = count + (replace ? 0 : 1);
  const std::size_t tape_size = rec_->tape_size - (to - from) + entry.size();

  Record* rec = allocate(new_count, tape_size);
  ModelConfig made(rec);
  const std::uint8_t* old = tape();
  auto* p = const_cast<std::uint8_t*>(made.tape());
  std::memcpy(p, old, from);
  std::memcpy(p + from, entry.data(), entry.size());
  std::memcpy(p + from + entry.size(), old + to, rec_->tape_size - to);

  const bool wide = rec->wide != 0;
  const std::size_t shift = from + entry.size() - to;  // modulo 2^64 when the tape shrinks
  for (std::size_t j = 0; j < i; ++j) store_position(rec + 1, wide, j, key_position(j));
  store_position(rec + 1, wide, i, from);
  for (std::size_t j = i + 1; j < new_count; ++j) {
    store_position(rec + 1, wide, j, key_position(replace ? j : j - 1) + shift);
  }
  return made;
}

}  // namespace tessaril
