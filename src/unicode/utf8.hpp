// Decoding of UTF-8 text into code points.
//
// The texts decoded here come from Python str objects through their UTF-8
// encoding and so are well formed. The decoder still never reads past the end
// of its input: a byte that cannot start a sequence, or a sequence cut short by
// the end of the text, decodes as U+FFFD and consumes one byte. Surrogate code
// points encoded as three bytes (as some encoders allow) decode to themselves.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaril {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point that starts at byte `pos` of `text` (pos < size) and
// moves `pos` past it.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t c;
  if (lead < 0xC0 || lead >= 0xF8) {
    ++pos;  // a continuation byte, or no lead byte at all
    return kReplacementCharacter;
  } else if (lead < 0xE0) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead < 0xF0) {
    length = 3;
    c = lead & 0x0F;
  } else {
    length = 4;
    c = lead & 0x07;
  }
  if (text.size() - pos < length) {
    ++pos;
    return kReplacementCharacter;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementCharacter;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += length;
  return c;
}

// The code points of a UTF-8 text, for range-for loops:
//
//   for (char32_t c : Utf8CodePoints(text)) ...
class Utf8CodePoints {
 public:
  class Iterator {
   public:
    Iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos), next_(pos) { decode(); }

    char32_t operator*() const { return current_; }
    Iterator& operator++() {
      pos_ = next_;
      decode();
      return *this;
    }
    bool operator==(const Iterator& other) const { return pos_ == other.pos_; }
    // Byte offset of the current code point.
    std::size_t offset() const { return pos_; }

   private:
    void decode() {
      if (next_ < text_.size()) current_ = decode_utf8(text_, next_);
    }

    std::string_view text_;
    std::size_t pos_;
    std::size_t next_;
    char32_t current_ = 0;
  };

  explicit Utf8CodePoints(std::string_view text) : text_(text) {}

  Iterator begin() const { return Iterator(text_, 0); }
  Iterator end() const { return Iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace tessaril
