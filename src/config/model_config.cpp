#include "config/model_config.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The text of the key token at `p`; short keys, the usual ones, inline.
inline std::string_view key_text(const std::uint8_t* p) {
  if (*p >= stored::kShortKey) return std::string_view(reinterpret_cast<const char*>(p + 1), *p & stored::kShortLimit);
  return stored::token_text(p);
}

// a < b in unsigned byte order, by a loop that short keys keep short.
inline bool bytes_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

inline bool bytes_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The first 8 bytes of a key as a number whose order agrees with the keys'
// byte order (missing bytes count as zero, so keys that differ only after
// them, or in trailing zero bytes, tie).
inline std::uint64_t prefix_word(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  if (key.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);  // the first byte becomes the most significant
  }
  const std::size_t n = key.size();
  if (n >= 4) {
    // Two overlapping 4-byte loads cover the bytes; each lands in its place.
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return (std::uint64_t{__builtin_bswap32(first)} << 32) | (std::uint64_t{__builtin_bswap32(last)} << (64 - 8 * n));
  }
  if (n == 0) return 0;
  // One to three bytes: the first, middle and last cover them.
  return (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[n / 2]} << (56 - 8 * (n / 2))) |
         (std::uint64_t{p[n - 1]} << (56 - 8 * (n - 1)));
}

}  // namespace

// Up to this many keys the search counts the smaller prefixes instead of
// halving the range.
constexpr std::size_t kCountedKeys = 32;

// The block: the header, one prefix word per key (the index searched), one
// tape position per key (4 bytes, or 8 for a tape of 4 GiB or more), the
// tape, and the padding.
struct ModelConfig::Layout {
  static std::size_t index_bytes(std::size_t count, bool wide) { return tape_offset(count, wide) - sizeof(Record); }
  static std::uint64_t* prefixes(Record* rec) { return reinterpret_cast<std::uint64_t*>(rec + 1); }
  static std::uint8_t* positions(Record* rec) {
    return reinterpret_cast<std::uint8_t*>(rec + 1) + std::size_t{rec->count} * 8;
  }
  static std::uint8_t* tape(Record* rec) { return reinterpret_cast<std::uint8_t*>(rec) + tape_offset(rec->count, rec->wide()); }
  static std::size_t position(Record* rec, std::size_t i) {
    if (i == rec->count) return rec->tape_size;
    if (rec->wide()) {
      std::uint64_t v;
      std::memcpy(&v, positions(rec) + 8 * i, 8);
      return v;
    }
    std::uint32_t v;
    std::memcpy(&v, positions(rec) + 4 * i, 4);
    return v;
  }
  // Entry i of the index: the key's prefix word and the position of its token.
  static void set_entry(Record* rec, std::size_t i, std::uint64_t prefix, std::size_t position) {
    prefixes(rec)[i] = prefix;
    if (rec->wide()) {
      const std::uint64_t v = position;
      std::memcpy(positions(rec) + 8 * i, &v, 8);
    } else {
      const auto v = static_cast<std::uint32_t>(position);
      std::memcpy(positions(rec) + 4 * i, &v, 4);
    }
  }
};

ModelConfig::Record* ModelConfig::allocate(std::size_t count, std::size_t tape_size) {
  const bool wide = tape_size > 0xFFFFFFFFu;
  const std::size_t bytes = sizeof(Record) + Layout::index_bytes(count, wide) + tape_size + stored::kPadding;
  void* memory = ::operator new(bytes);
  std::memset(static_cast<char*>(memory) + bytes - stored::kPadding, 0, stored::kPadding);
  return new (memory) Record{{1}, static_cast<std::uint32_t>(count), tape_size};
}

ModelConfig::Record* ModelConfig::clone(const Record* rec) {
  Record* copy = allocate(rec->count, rec->tape_size);
  const std::size_t bytes = Layout::index_bytes(rec->count, rec->wide()) + rec->tape_size;
  std::memcpy(copy + 1, rec + 1, bytes);
  return copy;
}

void ModelConfig::release(Record* rec) noexcept {
  rec->~Record();
  ::operator delete(rec);
}

std::size_t ModelConfig::key_position(std::size_t i) const { return Layout::position(rec_, i); }

ModelConfig::ModelConfig(std::string_view name, std::string_view version)
    : rec_(allocate(0, stored::text_size(name) + stored::text_size(version))) {
  stored::put_text(stored::put_text(Layout::tape(rec_), name, false), version, false);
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
  std::uint8_t* p = stored::put_text(stored::put_text(Layout::tape(rec_), name, false), version, false);
  if (!tokens.empty()) std::memcpy(p, tokens.data(), tokens.size());
  for (std::size_t i = 0; i < starts.size(); ++i) Layout::set_entry(rec_, i, prefix_word(params[i].first), head + starts[i]);
}

std::size_t ModelConfig::prefix_bound(std::uint64_t prefix) const {
  // The prefix words are in key order; the steps of this search select
  // rather than branch.
  const std::uint64_t* const prefixes = Layout::prefixes(rec_);
  const std::size_t count = rec_->count;
  if (count <= kCountedKeys) {
    // Few keys: the number of smaller prefixes, counted without a chain of
    // dependent loads.
    std::size_t below[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      for (std::size_t j = 0; j < 4; ++j) below[j] += prefixes[i + j] < prefix;
    }
    for (; i < count; ++i) below[0] += prefixes[i] < prefix;
    return below[0] + below[1] + below[2] + below[3];
  }
  const std::uint64_t* base = prefixes;
  for (std::size_t n = count; n > 1; n -= n / 2) {
    const std::size_t half = n / 2;
    base += half & (0 - static_cast<std::size_t>(base[half - 1] < prefix));
  }
  return static_cast<std::size_t>(base - prefixes) + (*base < prefix);
}

std::size_t ModelConfig::lower_bound(std::string_view key, std::uint64_t prefix) const {
  // Keys of an equal prefix are compared whole.
  const std::uint64_t* const prefixes = Layout::prefixes(rec_);
  const std::uint8_t* t = tape();
  std::size_t low = prefix_bound(prefix);
  while (low < rec_->count && prefixes[low] == prefix && bytes_less(key_text(t + key_position(low)), key)) ++low;
  return low;
}

const std::uint8_t* ModelConfig::param(std::string_view key) const {
  // A stored key equal to `key` has its prefix word: the first such word is
  // found by comparing for equality only, two words at a time, and the keys
  // from there on that share it are compared whole.
  const std::uint64_t prefix = prefix_word(key);
  const std::uint64_t* const prefixes = Layout::prefixes(rec_);
  const std::size_t count = rec_->count;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i sought = _mm_set1_epi64x(static_cast<long long>(prefix));
  for (; i + 2 <= count; i += 2) {
    const __m128i halves = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prefixes + i)), sought);
    // A word is equal when both of its halves are.
    const __m128i words = _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
    const int found = _mm_movemask_pd(_mm_castsi128_pd(words));
    if (found != 0) {
      i += (found & 1) ? 0 : 1;
      break;
    }
  }
#endif
  while (i < count && prefixes[i] != prefix) ++i;
  const std::uint8_t* t = tape();
  if (key.size() <= 8) {
    // The whole key is in its prefix word: of the stored keys with that
    // word, the one whose short-key tag gives the same length is it.
    const auto tag = static_cast<std::uint8_t>(stored::kShortKey + key.size());
    for (; i < count && prefixes[i] == prefix; ++i) {
      const std::uint8_t* found = t + key_position(i);
      if (*found == tag) return found + 1 + key.size();
    }
    return nullptr;
  }
  for (; i < count && prefixes[i] == prefix; ++i) {
    // Equal prefix words hold the same first 8 bytes; only the bytes after
    // them are left to compare.
    const std::string_view found = key_text(t + key_position(i));
    if (found.size() == key.size() && bytes_equal(found.substr(8), key.substr(8))) {
      return reinterpret_cast<const std::uint8_t*>(found.data() + found.size());
    }
  }
  return nullptr;
}

ModelConfig ModelConfig::with_param(std::string_view key, const JsonValue& value) const {
  std::string& entry = scratch();
  stored::append_text(entry, key, true);
  stored::append_value(entry, value);

  const std::size_t count = rec_->count;
  const std::uint64_t prefix = prefix_word(key);
  const std::size_t i = lower_bound(key, prefix);
  const bool replace = i < count && bytes_equal(key_text(tape() + key_position(i)), key);
  // The new entry takes the place of bytes [from, to) of the tape.
  const std::size_t from = key_position(i);
  const std::size_t to = replace ? key_position(i + 1) : from;
  const std::size_t new_count = count + (replace ? 0 : 1);
  const std::size_t tape_size = rec_->tape_size - (to - from) + entry.size();

  Record* rec = allocate(new_count, tape_size);
  ModelConfig made(rec);
  const std::uint8_t* old = tape();
  std::uint8_t* p = Layout::tape(rec);
  std::memcpy(p, old, from);
  std::memcpy(p + from, entry.data(), entry.size());
  std::memcpy(p + from + entry.size(), old + to, rec_->tape_size - to);

  const std::uint64_t* prefixes = Layout::prefixes(rec_);
  const std::size_t shift = from + entry.size() - to;  // modulo 2^64 when the tape shrinks
  for (std::size_t j = 0; j < i; ++j) Layout::set_entry(rec, j, prefixes[j], key_position(j));
  Layout::set_entry(rec, i, prefix, from);
  for (std::size_t j = i + 1; j < new_count; ++j) {
    const std::size_t source = replace ? j : j - 1;
    Layout::set_entry(rec, j, prefixes[source], key_position(source) + shift);
  }
  return made;
}

}  // namespace tessaril
