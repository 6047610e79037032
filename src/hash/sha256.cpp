#include "hash/sha256.hpp"

#include <bit>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tessaril {

namespace {

// The round constants, FIPS 180-4 section 4.2.2. Aligned for 128-bit loads.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

#if defined(__x86_64__)

#define TESSARIL_SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds over the schedule words `w` (W[4i..4i+3] for group i), with the
// state kept as the SHA instructions want it: abef = (A,B,E,F) and
// cdgh = (C,D,G,H), most significant lane first.
TESSARIL_SHANI_TARGET inline void shani_rounds4(__m128i& abef, __m128i& cdgh, __m128i w, int group) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * group));
  const __m128i wk = _mm_add_epi32(w, k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// The next four schedule words from the previous sixteen, held in w0 (oldest)
// to w3 (newest): W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16].
TESSARIL_SHANI_TARGET inline __m128i shani_schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

#endif  // __x86_64__

using CompressFn = detail::Sha256CompressFn;

CompressFn select_compress() {
#if defined(__x86_64__)
  if (detail::sha256_shani_supported()) return detail::sha256_compress_shani;
#endif
  return detail::sha256_compress_portable;
}

}  // namespace

namespace detail {

void sha256_compress_portable(std::uint32_t H[8], const std::uint8_t* blocks, std::size_t n) {
  for (; n != 0; --n, blocks += kSha256BlockSize) {
    // Message schedule, FIPS 180-4 section 6.2.2 step 1.
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    std::uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t S1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + S1 + ch + kRoundConstants[t] + w[t];
      const std::uint32_t S0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    H[0] += a;
    H[1] += b;
    H[2] += c;
    H[3] += d;
    H[4] += e;
    H[5] += f;
    H[6] += g;
    H[7] += h;
  }
}

#if defined(__x86_64__)

bool sha256_shani_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  // __get_cpuid_count fails when leaf 7 is beyond the processor's maximum.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return sha && sse41 && ssse3;
}

// H holds (A,B,C,D) and (E,F,G,H) from the lowest lane; the SHA
// instructions want the pairs (A,B,E,F) and (C,D,G,H), most significant
// lane first. These two rearrange eight words in place, one way and back.
TESSARIL_SHANI_TARGET void sha256_shani_lane_order(std::uint32_t H[8]) {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H), _mm_alignr_epi8(cdab, efgh, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(H + 4), _mm_blend_epi16(efgh, cdab, 0xF0));
}

TESSARIL_SHANI_TARGET void sha256_shani_standard_order(std::uint32_t S[8]) {
  const __m128i abef = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S));
  const __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 4));
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(S), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(S + 4), _mm_alignr_epi8(dchg, feba, 8));
}

TESSARIL_SHANI_TARGET void sha256_compress_shani_lanes(std::uint32_t S[8], const std::uint8_t* blocks, std::size_t n) {
  // Byte order within each 32-bit lane: the message words are big-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 4));

  for (; n != 0; --n, blocks += kSha256BlockSize) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;

    const auto* p = reinterpret_cast<const __m128i*>(blocks);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(p + 0), bswap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), bswap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), bswap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), bswap);

    shani_rounds4(abef, cdgh, w0, 0);
    shani_rounds4(abef, cdgh, w1, 1);
    shani_rounds4(abef, cdgh, w2, 2);
    shani_rounds4(abef, cdgh, w3, 3);
    for (int group = 4; group < 16; group += 4) {
      w0 = shani_schedule(w0, w1, w2, w3);
      shani_rounds4(abef, cdgh, w0, group);
      w1 = shani_schedule(w1, w2, w3, w0);
      shani_rounds4(abef, cdgh, w1, group + 1);
      w2 = shani_schedule(w2, w3, w0, w1);
      shani_rounds4(abef, cdgh, w2, group + 2);
      w3 = shani_schedule(w3, w0, w1, w2);
      shani_rounds4(abef, cdgh, w3, group + 3);
    }

    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(S), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(S + 4), cdgh);
}

void sha256_compress_shani(std::uint32_t H[8], const std::uint8_t* blocks, std::size_t n) {
  sha256_shani_lane_order(H);
  sha256_compress_shani_lanes(H, blocks, n);
  sha256_shani_standard_order(H);
}

#endif  // __x86_64__

}  // namespace detail

namespace detail {

Sha256CompressFn sha256_compress_selected() {
  // Chosen once per process; initialising a local static is thread-safe.
  static const CompressFn compress = select_compress();
  return compress;
}

}  // namespace detail

void sha256_compress(std::uint32_t H[8], const std::uint8_t* blocks, std::size_t n) {
  detail::sha256_compress_selected()(H, blocks, n);
}

void Sha256::update_blocks(const std::uint8_t* p, std::size_t n) {
  // Complete a partly filled block buffer first.
  if (fill_ != 0) {
    const std::size_t take = kSha256BlockSize - fill_;
    std::memcpy(buf_ + fill_, p, take);
    compress_(h_, buf_, 1);
    ++blocks_;
    fill_ = 0;
    p += take;
    n -= take;
  }
  // Whole blocks straight from the input, the rest into the buffer.
  const std::size_t whole = n / kSha256BlockSize;
  if (whole != 0) {
    compress_(h_, p, whole);
    blocks_ += whole;
    p += whole * kSha256BlockSize;
    n -= whole * kSha256BlockSize;
  }
  if (n != 0) std::memcpy(buf_, p, n);
  fill_ = static_cast<std::uint8_t>(n);
}

Sha256::Sha256() : compress_(detail::sha256_compress_selected()) {
#if defined(__x86_64__)
  // With the SHA instructions the state stays in their lane order from block
  // to block, and is put back in standard order once, by finish().
  if (compress_ == detail::sha256_compress_shani) {
    detail::sha256_shani_lane_order(h_);
    compress_ = detail::sha256_compress_shani_lanes;
    lanes_ = true;
  }
#endif
}

Sha256Digest Sha256::finish() {
  // Padding, FIPS 180-4 section 5.1.1: 0x80, zeros, the bit length as a
  // 64-bit big-endian integer at the end of the last block.
  const std::uint64_t bit_length = blocks_ * 512 + std::uint64_t{fill_} * 8;
  buf_[fill_] = 0x80;
  std::memset(buf_ + fill_ + 1, 0, kSha256BlockSize - 1 - fill_);
  if (fill_ >= 56) {
    // No room for the length: it goes into a block of its own.
    compress_(h_, buf_, 1);
    std::memset(buf_, 0, 56);
  }
  store_be32(buf_ + 56, static_cast<std::uint32_t>(bit_length >> 32));
  store_be32(buf_ + 60, static_cast<std::uint32_t>(bit_length));
  compress_(h_, buf_, 1);
#if defined(__x86_64__)
  if (lanes_) detail::sha256_shani_standard_order(h_);
#endif

  Sha256Digest digest;
  for (int i = 0; i < 8; ++i) store_be32(digest.data() + 4 * i, h_[i]);
  return digest;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace tessaril
