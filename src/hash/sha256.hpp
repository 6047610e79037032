// SHA-256 (FIPS 180-4): the block compression and a streaming hash state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tessaril {

inline constexpr std::size_t kSha256BlockSize = 64;
inline constexpr std::size_t kSha256DigestSize = 32;

using Sha256Digest = std::array<std::uint8_t, kSha256DigestSize>;

// Applies the SHA-256 compression function to `n` consecutive 64-byte blocks
// (n may be 0), updating the eight words of `H` in place. Uses the processor's
// SHA instructions when it has them (detected once, on first use), else the
// portable implementation; both give the standard result.
void sha256_compress(std::uint32_t H[8], const std::uint8_t* blocks, std::size_t n);

namespace detail {

using Sha256CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

// The implementation that sha256_compress uses on this processor.
Sha256CompressFn sha256_compress_selected();

// The implementations behind sha256_compress, callable directly so that each
// can be checked on its own.
void sha256_compress_portable(std::uint32_t H[8], const std::uint8_t* blocks, std::size_t n);

#if defined(__x86_64__)
// True when the processor has the SHA extensions together with SSE4.1 and
// SSSE3, which sha256_compress_shani needs.
bool sha256_shani_supported();
// Only to be called when sha256_shani_supported() is true.
void sha256_compress_shani(std::uint32_t H[8], const std::uint8_t* blocks, std::size_t n);
// The same on a state kept in the lane order of the SHA instructions,
// (A,B,E,F) then (C,D,G,H), each most significant lane first; the two order
// functions convert eight words in place to that order and back.
void sha256_compress_shani_lanes(std::uint32_t S[8], const std::uint8_t* blocks, std::size_t n);
void sha256_shani_lane_order(std::uint32_t H[8]);
void sha256_shani_standard_order(std::uint32_t S[8]);
#endif

}  // namespace detail

// Streaming SHA-256. Bytes are fed in pieces of any size; whole blocks are
// compressed straight from the caller's memory, and only a partial block is
// kept in the state. One instance computes one digest: finish() ends it.
class Sha256 {
 public:
  Sha256();

  void update(const void* data, std::size_t n) {
    // Most pieces fed by the graph hash are short: keep them out of line only
    // when they complete a block.
    if (n < kSha256BlockSize - fill_) {
      if (n != 0) std::memcpy(buf_ + fill_, data, n);
      fill_ = static_cast<std::uint8_t>(fill_ + n);
      return;
    }
    // Whole blocks on a block boundary, as a block-wise writer feeds them,
    // are compressed where they lie.
    if (fill_ == 0 && n % kSha256BlockSize == 0) {
      compress_(h_, static_cast<const std::uint8_t*>(data), n / kSha256BlockSize);
      blocks_ += n / kSha256BlockSize;
      return;
    }
    update_blocks(static_cast<const std::uint8_t*>(data), n);
  }

  // Pads the stream, compresses the last block(s) and returns the digest.
  // The state must not be used afterwards.
  Sha256Digest finish();

 private:
  // update() for a piece that fills at least the rest of the block buffer.
  void update_blocks(const std::uint8_t* p, std::size_t n);

  // The initial hash value, FIPS 180-4 section 5.3.3 (see lanes_).
  std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  detail::Sha256CompressFn compress_;
  bool lanes_ = false;  // h_ is in the lane order of the SHA instructions
  std::uint64_t blocks_ = 0;            // blocks compressed so far
  std::uint8_t buf_[kSha256BlockSize];  // bytes fed but not yet compressed
  std::uint8_t fill_ = 0;               // bytes waiting in buf_, 0 to 63
};

// Two lowercase hexadecimal characters per byte, high half first.
std::string to_hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace tessaril
