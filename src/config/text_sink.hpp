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
// buffer is full, in whole 64-byte blocks (keeping the rest), and the rest
// when writing ends, so a small write is a bounds check and a copy, never a
// call. Writers take the cursor `p` (a position in the buffer), write at
// it, and return the new cursor.
class Sink {
 public:
  // The most that one room() call can promise.
  static constexpr std::size_t kMaxRoom = 64;
  static constexpr std::size_t kCapacity = 2048;

  // `size` bytes of the buffer are used, at least kMaxRoom + 64.
  explicit Sink(const TextOutput& out, std::size_t size = kCapacity) : out_(out), limit_(buf_ + size) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  char* start() { return buf_; }
  // Hands on what was written up to `p`.
  void finish(char* p) { emit(buf_, static_cast<std::size_t>(p - buf_)); }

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

  // Hands on the whole blocks written up to `p` and moves the rest (less
  // than a block) to the start; returns the cursor after it.
  char* flush(char* p) {
    const std::size_t n = static_cast<std::size_t>(p - buf_);
    const std::size_t whole = n - n % kBlock;
    emit(buf_, whole);
    if (whole != 0 && whole + kBlock <= kCapacity) {
      // The rest is below a block: one block's worth is moved, by a copy of
      // fixed size (the ranges do not overlap, and the buffer holds them).
      char rest[kBlock];
      std::memcpy(rest, buf_ + whole, kBlock);
      std::memcpy(buf_, rest, kBlock);
    } else {
      std::memmove(buf_, buf_ + whole, n - whole);
    }
    return buf_ + (n - whole);
  }

  TextOutput out_;
  char* limit_;
  alignas(64) char buf_[kCapacity];
};

}  // namespace detail

}  // namespace tessaril
