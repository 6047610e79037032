// The stored form of values inside a configuration record: a flat sequence
// of tokens in one block of memory.
//
// A value is written in pre-order: a scalar is one token, an array is its
// begin token, its elements and its end token, an object its begin token,
// then for each entry a key token and the entry's value, then its end token.
// Every token is a tag byte and its payload; small numbers and short texts
// take few bytes, and nothing points elsewhere, so a stored value is copied
// with memcpy, freed with its block and read front to back by loops that
// need no stack, whatever its depth.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "config/json_value.hpp"

namespace tessaril::stored {

enum Tag : std::uint8_t {
  kNull = 0,
  kFalse,
  kTrue,
  kUnsigned8,   // 1 byte
  kUnsigned16,  // 2 bytes, little-endian like every payload
  kUnsigned32,  // 4 bytes
  kUnsigned64,  // 8 bytes
  kNegative,    // 8 bytes, an int64 below zero
  kFloat,       // 8 bytes, a double
  kArrayBegin,
  kArrayEnd,
  kObjectBegin,
  kObjectEnd,
  kLongString,  // 8 bytes of length, then the bytes
  kLongKey,     // as kLongString
  // A text of up to kShortLimit bytes: the tag is the base plus the length.
  kShortString = 0x40,
  kShortKey = 0x80,
};

inline constexpr std::size_t kShortLimit = 0x3F;

// Bytes after the end of stored tokens that a reader may load (their
// content is unspecified): a block holding tokens ends with this many more,
// so a writer can load 16 bytes from the start of any text, and 32 from the
// start of a text of more than 16 bytes, without testing for the end.
inline constexpr std::size_t kPadding = 16;

// One decoded token. `text` views the stored bytes of a string or key.
struct Token {
  enum class Kind : std::uint8_t {
    Null, False, True, Unsigned, Negative, Float, String, Key, ArrayBegin, ArrayEnd, ObjectBegin, ObjectEnd
  };
  Kind kind;
  std::uint64_t bits;  // the unsigned value, or the bits of the int64 / double
  std::string_view text;
};

// A payload of N bytes (1, 2, 4 or 8), loaded at its own width: the payloads
// are little-endian, as the targets are.
template <std::size_t N>
inline std::uint64_t load_le(const std::uint8_t* p) {
  if constexpr (N == 1) {
    return *p;
  } else if constexpr (N == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (N == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    static_assert(N == 8);
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
}

// Decodes the token at `p` into `t` and returns the position after it.
inline const std::uint8_t* next_token(const std::uint8_t* p, Token& t) {
  const std::uint8_t tag = *p++;
  if (tag >= kShortString) {
    const std::size_t n = tag & kShortLimit;
    t.kind = tag >= kShortKey ? Token::Kind::Key : Token::Kind::String;
    t.text = std::string_view(reinterpret_cast<const char*>(p), n);
    return p + n;
  }
  switch (tag) {
    case kNull: t.kind = Token::Kind::Null; return p;
    case kFalse: t.kind = Token::Kind::False; return p;
    case kTrue: t.kind = Token::Kind::True; return p;
    case kUnsigned8: t.kind = Token::Kind::Unsigned; t.bits = load_le<1>(p); return p + 1;
    case kUnsigned16: t.kind = Token::Kind::Unsigned; t.bits = load_le<2>(p); return p + 2;
    case kUnsigned32: t.kind = Token::Kind::Unsigned; t.bits = load_le<4>(p); return p + 4;
    case kUnsigned64: t.kind = Token::Kind::Unsigned; t.bits = load_le<8>(p); return p + 8;
    case kNegative: t.kind = Token::Kind::Negative; t.bits = load_le<8>(p); return p + 8;
    case kFloat: t.kind = Token::Kind::Float; t.bits = load_le<8>(p); return p + 8;
    case kArrayBegin: t.kind = Token::Kind::ArrayBegin; return p;
    case kArrayEnd: t.kind = Token::Kind::ArrayEnd; return p;
    case kObjectBegin: t.kind = Token::Kind::ObjectBegin; return p;
    case kObjectEnd: t.kind = Token::Kind::ObjectEnd; return p;
    default: {  // kLongString, kLongKey
      const std::size_t n = load_le<8>(p);
      t.kind = tag == kLongKey ? Token::Kind::Key : Token::Kind::String;
      t.text = std::string_view(reinterpret_cast<const char*>(p + 8), n);
      return p + 8 + n;
    }
  }
}

// The text of the string or key token at `p`.
inline std::string_view token_text(const std::uint8_t* p) {
  Token t;
  next_token(p, t);
  return t.text;
}

// The text of the string or key token at `p`, which moves past the token.
inline std::string_view take_text(const std::uint8_t*& p) {
  const std::uint8_t tag = *p;
  const bool is_short = tag >= kShortString;
  const std::size_t head = is_short ? 1 : 9;
  const std::size_t n = is_short ? std::size_t{tag & kShortLimit} : load_le<8>(p + 1);
  const std::string_view text(reinterpret_cast<const char*>(p + head), n);
  p += head + n;
  return text;
}

// The bytes of the token of a string or key.
inline std::size_t text_size(std::string_view text) { return (text.size() <= kShortLimit ? 1 : 9) + text.size(); }

// Writes the token of a string or key at `p` (text_size(text) bytes) and
// returns the position after it.
inline std::uint8_t* put_text(std::uint8_t* p, std::string_view text, bool key) {
  if (text.size() <= kShortLimit) {
    *p++ = static_cast<std::uint8_t>((key ? kShortKey : kShortString) + text.size());
  } else {
    *p++ = key ? kLongKey : kLongString;
    const std::uint64_t n = text.size();
    std::memcpy(p, &n, 8);
    p += 8;
  }
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Appends the tokens of a string or key of any length.
void append_text(std::string& out, std::string_view text, bool key);

// Appends the tokens of `value`. Walks the value with a stack of its own,
// so its depth costs heap memory, not call frames.
void append_value(std::string& out, const JsonValue& value);

}  // namespace tessaril::stored
