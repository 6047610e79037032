// The output buffer of the canonical JSON writer.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__GNUC__)
#define TESSARIL_HOT_INLINE inline __attribute__((always_inline))
#else
#define TESSARIL_HOT_INLINE inline
#endif

namespace tessaril {

// Receives a text in pieces, in order.
struct TextOutput {
  void (*write)(void* context, const char* bytes, std::size_t n);
  void* context;
};

namespace detail {

// Collects text in a buffer of its own and hands it to the output when the
// text held reaches a set size, in whole 64-byte blocks (keeping the rest),
// and the rest when writing ends, so a small write is a bounds check and a
// copy, never a call. Writers take the cursor `p` (a position in the buffer), write at
// it, and return the new cursor.
class Sink {
 public:
  // The most that one room() call can promise.
  static constexpr std::size_t kMaxRoom = 64;
  static constexpr std::size_t kCapacity = 2048;

  // At most `size` bytes (at least kMaxRoom + 64, at most kCapacity) are
  // held before the whole blocks among them are handed on.
  explicit Sink(const TextOutput& out, std::size_t size = kCapacity)
      : out_(out), size_(size), held_(buf_), limit_(buf_ + size) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* start() { return buf_; }
  // Hands on what was written up to `p`; writing starts again at start().
  void finish(char* p) {
    emit(held_, static_cast<std::size_t>(p - held_));
    held_ = buf_;
    limit_ = buf_ + size_;
  }

  // The cursor at which n <= kMaxRoom bytes can be written.
  TESSARIL_HOT_INLINE char* room(char* p, std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p) < n) p = flush(p);
    return p;
  }

  // Writes any number of bytes; long pieces go to the output directly.
  char* put_bytes(char* p, const void* bytes, std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p) < n) {
      p = flush(p);
      if (static_cast<std::size_t>(limit_ - p) < n) {
        finish(p);
        emit(static_cast<const char*>(bytes), n);
        return buf_;
      }
    }
    if (n <= 16) {
      copy_short(p, static_cast<const unsigned char*>(bytes), n);
    } else {
      std::memcpy(p, bytes, n);
    }
    return p + n;
  }

 private:
  static constexpr std::size_t kBlock = 64;

  void emit(const char* bytes, std::size_t n) {
    if (n != 0) out_.write(out_.context, bytes, n);
  }

  // n <= 16 bytes from `from` to `to`, by loads and stores of fixed sizes
  // that overlap rather than a call; nothing outside the n bytes is read.
  static TESSARIL_HOT_INLINE void copy_short(char* to, const unsigned char* from, std::size_t n) {
    if (n >= 8) {
      char a[8], b[8];
      std::memcpy(a, from, 8);
      std::memcpy(b, from + n - 8, 8);
      std::memcpy(to, a, 8);
      std::memcpy(to + n - 8, b, 8);
    } else if (n >= 4) {
      char a[4], b[4];
      std::memcpy(a, from, 4);
      std::memcpy(b, from + n - 4, 4);
      std::memcpy(to, a, 4);
      std::memcpy(to + n - 4, b, 4);
    } else if (n != 0) {
      const unsigned char a = from[0], b = from[n >> 1], c = from[n - 1];
      to[0] = static_cast<char>(a);
      to[n >> 1] = static_cast<char>(b);
      to[n - 1] = static_cast<char>(c);
    }
  }

  // Hands on the whole blocks written since the last hand-over, where they
  // lie, and returns the cursor. The text goes on after them until the end
  // of the buffer comes near; then the rest, less than a block, moves to
  // the start.
  char* flush(char* p) {
    const std::size_t n = static_cast<std::size_t>(p - held_);
    const std::size_t whole = n - n % kBlock;
    emit(held_, whole);
    held_ += whole;
    if (held_ + size_ > buf_ + kCapacity) {
      std::memmove(buf_, held_, n - whole);
      p = buf_ + (n - whole);
      held_ = buf_;
    }
    limit_ = held_ + size_;
    return p;
  }

  TextOutput out_;
  std::size_t size_;
  char* held_;   // the first byte not yet handed on
  char* limit_;  // held_ + size_
  alignas(64) char buf_[kCapacity];
};

}  // namespace detail

}  // namespace tessaril
