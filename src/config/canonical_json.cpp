#include "config/canonical_json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "config/stored_value.hpp"
#include "config/text_sink.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The writer is built for speed: the graph hash runs it over every
// configuration of a graph, and it should cost no more than hashing its
// output. Text is collected in a buffer (config/text_sink.hpp) through a
// cursor that the functions pass along and return (so it stays in a
// register rather than being reloaded after every byte stored), strings
// without escapes are checked and copied a word at a time, and most floats
// get their shortest digits from one exact division instead of the general
// algorithm.

namespace tessaril {

using detail::Sink;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Per byte: 0 when the byte is copied unchanged, else the letter after the
// backslash of its escape, 'u' meaning \u00xx.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

template <std::size_t N>
TESSARIL_HOT_INLINE char* put_literal(Sink& s, char* p, const char (&text)[N]) {
  static_assert(N - 1 <= Sink::kMaxRoom);
  p = s.room(p, N - 1);
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

TESSARIL_HOT_INLINE char* put_char(Sink& s, char* p, char c) {
  p = s.room(p, 1);
  *p = c;
  return p + 1;
}

// ---------------------------------------------------------------------------
// Strings

TESSARIL_HOT_INLINE std::uint64_t load64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
TESSARIL_HOT_INLINE std::uint32_t load32(const unsigned char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Nonzero when one of the eight bytes of `w` needs an escape: is below 0x20,
// a double quote or a backslash. This is the set of bytes whose kEscapes
// entry is nonzero, tested a word at a time; for each such byte the table
// then gives what to write.
TESSARIL_HOT_INLINE std::uint64_t escape_bits(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // (x - 0x01..) & ~x sets a high bit when some byte of x is zero (and only
  // then), (w - 0x20..) & ~w when some byte of w is below 0x20.
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

#if defined(__SSE2__)
// One bit per byte of v that needs an escape.
TESSARIL_HOT_INLINE std::uint32_t escape_mask(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // below 0x20
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// True when a byte of the words a or b needs an escape.
TESSARIL_HOT_INLINE bool has_escape(std::uint64_t a, std::uint64_t b) {
#if defined(__SSE2__)
  // Both words in one vector register: a few compares test all 16 bytes.
  return escape_mask(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a))) != 0;
#else
  return (escape_bits(a) | escape_bits(b)) != 0;
#endif
}

// For n <= 32: copies the n bytes to `out` and returns true when none of
// them needs an escape, else returns false (having written nothing useful).
// Overlapping loads cover the bytes, so nothing outside them is read.
TESSARIL_HOT_INLINE bool copy_if_plain(char* out, const unsigned char* s, std::size_t n) {
  if (n > 16) {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    if ((escape_mask(a) | escape_mask(b)) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), b);
    return true;
#else
    const std::uint64_t a = load64(s), b = load64(s + 8), c = load64(s + n - 16), d = load64(s + n - 8);
    if (has_escape(a, b) || has_escape(c, d)) return false;
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
    std::memcpy(out + n - 16, &c, 8);
    std::memcpy(out + n - 8, &d, 8);
    return true;
#endif
  }
  if (n >= 8) {
    const std::uint64_t a = load64(s);
    const std::uint64_t b = load64(s + n - 8);
    if (has_escape(a, b)) return false;
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
    return true;
  }
  if (n >= 4) {
    const std::uint32_t a = load32(s);
    const std::uint32_t b = load32(s + n - 4);
    const std::uint64_t w = a | (std::uint64_t{b} << 32);
    if (has_escape(w, w)) return false;
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
    return true;
  }
  if (n == 0) return true;
  // One to three bytes: the first, middle and last cover them all; the word
  // is padded with plain letters.
  const unsigned char a = s[0], b = s[n >> 1], c = s[n - 1];
  const std::uint64_t w = a | (std::uint64_t{b} << 8) | (std::uint64_t{c} << 16) | 0x6161616161000000ULL;
  if (has_escape(w, w)) return false;
  out[0] = static_cast<char>(a);
  out[n >> 1] = static_cast<char>(b);
  out[n - 1] = static_cast<char>(c);
  return true;
}

// The quoted text for any text: runs of bytes that need no escape are
// copied in one piece, every other byte is written as its escape.
char* put_string_general(Sink& s, char* p, std::string_view text) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = t + text.size();
  const unsigned char* run = t;  // first byte not yet written
  p = put_char(s, p, '"');
  for (;;) {
    // Skip the bytes that need no escape: 16, then 8 at a time, then singly.
    while (end - t >= 16 && !has_escape(load64(t), load64(t + 8))) t += 16;
    while (end - t >= 8 && escape_bits(load64(t)) == 0) t += 8;
    while (t != end && kEscapes[*t] == 0) ++t;
    p = s.put_bytes(p, run, static_cast<std::size_t>(t - run));
    if (t == end) break;

    p = s.room(p, 6);
    const char escape = kEscapes[*t];
    *p++ = '\\';
    if (escape == 'u') {
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHexDigits[*t >> 4];
      *p++ = kHexDigits[*t & 0x0F];
    } else {
      *p++ = escape;
    }
    run = ++t;
  }
  return put_char(s, p, '"');
}

// For n <= 32 bytes of a text of the stored form, whose block is padded (16
// readable bytes from the text's start, 32 when n > 16): copies 16 or 32
// bytes to `out` and returns true when none of the first n needs an escape,
// else returns false. Texts of up to 16 bytes, of any length, take the
// same loads and stores.
TESSARIL_HOT_INLINE bool copy_if_plain_padded(char* out, const unsigned char* s, std::size_t n) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  std::uint32_t bad = escape_mask(a);
  if (n > 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    bad |= escape_mask(b) << 16;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
  }
  if ((bad & static_cast<std::uint32_t>((1ULL << n) - 1)) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
  return true;
#else
  return copy_if_plain(out, s, n);
#endif
}

// `before` (none when 0), the text as a JSON string, then `after` (none when
// 0). Texts of up to 32 bytes without escapes, nearly every key and most
// values, take the fast path; `padded` says that the text has 32 readable
// bytes from its start.
template <bool padded = false>
TESSARIL_HOT_INLINE char* put_string(Sink& s, char* p, std::string_view text, char before = 0, char after = 0) {
  const std::size_t n = text.size();
  p = s.room(p, Sink::kMaxRoom);
  *p = before;
  p += before != 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (n <= 32 && (padded ? copy_if_plain_padded(p + 1, bytes, n) : copy_if_plain(p + 1, bytes, n))) {
    p[0] = '"';
    p[n + 1] = '"';
    p[n + 2] = after;
    return p + n + 2 + (after != 0);
  }
  p = put_string_general(s, p, text);
  return after != 0 ? put_char(s, p, after) : p;
}

// ---------------------------------------------------------------------------
// Numbers

// Room for any number text (the longest are a sign and 20 digits of an
// integer, or a sign, "0.0000" and 17 digits of a float) plus the slack of
// the fixed-size copies in put_float.
constexpr std::size_t kNumberRoom = 48;

// Exact powers of ten: every one up to 1e22 is a double.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// "00" to "99", two characters each.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes the `count` lowest decimal digits of v at p, leading zeros
// included, two at a time, and returns v without them.
TESSARIL_HOT_INLINE std::uint64_t put_low_digits(char* p, std::uint64_t v, int count) {
  char* q = p + count;
  for (; count >= 2; count -= 2) {
    q -= 2;
    std::memcpy(q, &kDigitPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (count != 0) {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return v;
}

// The number of decimal digits of v > 0.
TESSARIL_HOT_INLINE int decimal_length(std::uint64_t v) {
  static constexpr std::uint64_t kPowers[] = {1ULL,
                                              10ULL,
                                              100ULL,
                                              1000ULL,
                                              10000ULL,
                                              100000ULL,
                                              1000000ULL,
                                              10000000ULL,
                                              100000000ULL,
                                              1000000000ULL,
                                              10000000000ULL,
                                              100000000000ULL,
                                              1000000000000ULL,
                                              10000000000000ULL,
                                              100000000000000ULL,
                                              1000000000000000ULL,
                                              10000000000000000ULL,
                                              100000000000000000ULL,
                                              1000000000000000000ULL,
                                              10000000000000000000ULL};
  // t is floor(log10(v)) or one more (1233 / 4096 ~ log10(2)); t <= 19.
  const int t = (static_cast<int>(std::bit_width(v)) * 1233) >> 12;
  return t + (v >= kPowers[t]);
}

// The shortest digits of a double as an integer without trailing zeros,
// their number, and the decimal exponent of the first digit.
struct Digits {
  std::uint64_t value;
  int count;
  int exponent;
};

// One step of removing trailing zeros: the inverse of 5^j modulo 2^64 and
// the bound (2^64 - 1) / 10^j. k is a multiple of 10^j exactly when
// rotr(k * inverse, j) <= bound, and that value is then k / 10^j: the
// multiplication divides a multiple of 5^j exactly, the rotation divides by
// 2^j, and any remainder makes the result exceed the bound.
struct TrailingZeroStep {
  std::uint64_t inverse;
  std::uint64_t bound;
  int digits;
};

constexpr TrailingZeroStep trailing_zero_step(int digits) {
  constexpr std::uint64_t kInverseOf5 = 0xCCCCCCCCCCCCCCCDULL;  // 5 * this == 1 (mod 2^64)
  std::uint64_t inverse = 1;
  std::uint64_t power = 1;
  for (int i = 0; i < digits; ++i) {
    inverse *= kInverseOf5;
    power *= 10;
  }
  return TrailingZeroStep{inverse, ~0ULL / power, digits};
}

constexpr TrailingZeroStep kTrailingZeroSteps[] = {trailing_zero_step(8), trailing_zero_step(4),
                                                   trailing_zero_step(2), trailing_zero_step(1)};

// Digits of 0 < k < 10^16 whose last digit has exponent `last_exponent`.
TESSARIL_HOT_INLINE Digits trimmed(std::uint64_t k, int last_exponent) {
  // Up to 15 zeros come off in steps of 8, 4, 2 and 1, each a select rather
  // than a branch on the data.
  int zeros = 0;
  for (const TrailingZeroStep& step : kTrailingZeroSteps) {
    const std::uint64_t quotient = std::rotr(k * step.inverse, step.digits);
    const bool divisible = quotient <= step.bound;
    k = divisible ? quotient : k;
    zeros += divisible ? step.digits : 0;
  }
  const int count = decimal_length(k);
  return Digits{k, count, last_exponent + zeros + count - 1};
}

// Shortest digits for v > 0 that has a decimal form of at most 15
// significant digits, k / 10^m with k <= 10^15; false for any other v.
//
// Why this is exact: with m chosen so that x = v * 10^m lies below 10^15, the
// sum of v's own rounding error and that of the product stays below 0.2 in
// units of x, so when such a k exists it is round(x). The text of k with
// exponent -m reads back as v exactly when k / 10^m == v: k and 10^m are
// exact doubles, and their quotient is rounded to the nearest double just as
// the decimal text is when read back. Neighbouring candidates at that scale
// are 10^-15 apart relative to v, more than the width of v's rounding
// interval, so k is the only one; and any shorter digit string that reads
// back as v is k with trailing zeros removed. Hence the digits are those of
// k without its trailing zeros, which is what the shortest-digits rule asks.
// Integers below 2^53 are their own shortest digits: the rounding interval
// of such a double holds no other integer.
TESSARIL_HOT_INLINE bool short_digits(double v, Digits& d) {
  // v = significand * 2^(binary_exponent - 52), the significand having 53
  // bits with the leading one (v is normal wherever this path applies).
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  const int binary_exponent = static_cast<int>(bits >> 52) - 1023;
  if (binary_exponent >= 0 && binary_exponent < 53) {
    const std::uint64_t significand = (bits & ((1ULL << 52) - 1)) | (1ULL << 52);
    const int fraction_bits = 52 - binary_exponent;
    if ((significand & ((1ULL << fraction_bits) - 1)) == 0) {
      d = trimmed(significand >> fraction_bits, 0);
      return true;
    }
  }
  // floor(log10(v)) is `approx` or approx + 1 (1233 / 4096 ~ log10(2)).
  const int approx = (binary_exponent * 1233) >> 12;
  int m = 14 - approx;
  if (m < 1 || m > 22) return false;
  double x = v * kPowersOfTen[m];
  if (x >= 1e15) {
    --m;
    x = v * kPowersOfTen[m];
    if (x >= 1e15) return false;
  }
  // x < 2^50: the sum is exact and the signed conversion cannot overflow.
  const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(x + 0.5));
  if (k == 0) return false;
  if (static_cast<double>(k) / kPowersOfTen[m] != v) return false;
  d = trimmed(k, -m);
  return true;
}

// Shortest digits for any finite v > 0 from std::to_chars, which yields the
// shortest digits that round-trip and, of several, the nearest to v. Its
// scientific form reads "d[.ddd]e<sign><exponent>".
Digits general_digits(double v) {
  char sci[kNumberRoom];
  const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  Digits d{static_cast<std::uint64_t>(*p++ - '0'), 1, 0};
  if (*p == '.') {
    for (++p; *p != 'e'; ++p, ++d.count) d.value = d.value * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  ++p;  // 'e'
  const bool negative = *p++ == '-';
  for (; p != end; ++p) d.exponent = d.exponent * 10 + (*p - '0');
  if (negative) d.exponent = -d.exponent;
  return d;
}

// The n digits of `value` with a decimal point after the first `before`
// (0 < before < n); returns the end.
TESSARIL_HOT_INLINE char* put_pointed(char* p, std::uint64_t value, int n, int before) {
  const std::uint64_t high = put_low_digits(p + before + 1, value, n - before);
  put_low_digits(p, high, before);
  p[before] = '.';
  return p + n + 1;
}

// A finite, nonzero double; p has kNumberRoom bytes of room, of which at
// most 34 are written.
char* put_float(char* p, double v) {
  static constexpr char kZeros[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                                      '0', '0', '0', '0', '0', '0', '0', '0'};
  const double magnitude = std::fabs(v);
  Digits d;
  if (!short_digits(magnitude, d)) d = general_digits(magnitude);
  const int n = d.count;     // 1 to 17
  const int e = d.exponent;  // -324 to 308

  *p = '-';
  p += std::signbit(v);
  if (e >= -5 && e <= 15) {
    if (n <= e + 1) {
      // An integer: the digits, zeros up to the decimal point, ".0".
      put_low_digits(p, d.value, n);
      std::memcpy(p + n, kZeros, 16);
      p += e + 1;
      std::memcpy(p, ".0", 2);
      return p + 2;
    }
    if (e < 0) {
      // Below one: "0.", the zeros after the point, the digits.
      std::memcpy(p, "0.0000", 6);
      p += 1 - e;
      put_low_digits(p, d.value, n);
      return p + n;
    }
    // The point falls among the digits.
    return put_pointed(p, d.value, n, e + 1);
  }
  if (n > 1) {
    p = put_pointed(p, d.value, n, 1);
  } else {
    *p++ = static_cast<char>('0' + d.value);
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const int exponent = e < 0 ? -e : e;
  const int width = exponent >= 100 ? 3 : exponent >= 10 ? 2 : 1;
  put_low_digits(p, static_cast<std::uint64_t>(exponent), width);
  return p + width;
}

// The decimal digits of v; returns the end. Values below 10^4, the usual
// sizes and counts, are written without a loop.
TESSARIL_HOT_INLINE char* put_unsigned(char* p, std::uint64_t v) {
  if (v < 100) {
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    std::memcpy(p, &kDigitPairs[2 * v], 2);
    return p + 2;
  }
  if (v < 10000) {
    const auto high = static_cast<std::uint32_t>(v) / 100;
    const auto low = static_cast<std::uint32_t>(v) % 100;
    if (high < 10) {
      *p = static_cast<char>('0' + high);
      std::memcpy(p + 1, &kDigitPairs[2 * low], 2);
      return p + 3;
    }
    std::memcpy(p, &kDigitPairs[2 * high], 2);
    std::memcpy(p + 2, &kDigitPairs[2 * low], 2);
    return p + 4;
  }
  const int n = decimal_length(v);
  put_low_digits(p, v, n);
  return p + n;
}

// `before` (none when 0), then the number.
TESSARIL_HOT_INLINE char* put_number(Sink& s, char* p, const JsonNumber& number, char before = 0) {
  p = s.room(p, kNumberRoom + 1);
  *p = before;
  p += before != 0;
  if (number.kind() == JsonNumber::Kind::Unsigned) return put_unsigned(p, number.as_unsigned());
  if (number.kind() == JsonNumber::Kind::Negative) {
    *p = '-';
    // The magnitude of the most negative value still fits the unsigned type.
    return put_unsigned(p + 1, 0 - static_cast<std::uint64_t>(number.as_negative()));
  }
  const double v = number.as_double();
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (v == 0.0) {
    if (std::signbit(v)) {
      std::memcpy(p, "-0.0", 4);
      return p + 4;
    }
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  return put_float(p, v);
}

// ---------------------------------------------------------------------------
// Stored values

// `before` (none when 0), then a literal.
template <std::size_t N>
TESSARIL_HOT_INLINE char* put_word(Sink& s, char* p, char before, const char (&text)[N]) {
  p = s.room(p, N);
  *p = before;
  p += before != 0;
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// The payload of N bytes at `t`, which moves past it.
template <std::size_t N>
TESSARIL_HOT_INLINE std::uint64_t payload(const std::uint8_t*& t) {
  const std::uint64_t v = stored::load_le<N>(t);
  t += N;
  return v;
}

// The JSON text of stored tokens [t, end), front to back. The tokens say
// where containers begin and end, so the loop needs no stack. Returns null
// for a byte that is not a token, which no stored value holds.
char* put_tokens(Sink& s, char* p, const std::uint8_t* t, const std::uint8_t* const end) {
  using namespace stored;
  char comma = 0;  // ',' once a value has been written at the current level
  while (t < end) {
    const std::uint8_t tag = *t++;
    if (tag >= kShortString) {
      const std::size_t n = tag & kShortLimit;
      const std::string_view text(reinterpret_cast<const char*>(t), n);
      t += n;
      if (tag >= kShortKey) {
        p = put_string<true>(s, p, text, comma, ':');
        comma = 0;
      } else {
        p = put_string<true>(s, p, text, comma);
        comma = ',';
      }
      continue;
    }
    switch (tag) {
      case kNull: p = put_word(s, p, comma, "null"); break;
      case kFalse: p = put_word(s, p, comma, "false"); break;
      case kTrue: p = put_word(s, p, comma, "true"); break;
      case kUnsigned8: p = put_number(s, p, JsonNumber::from_unsigned(payload<1>(t)), comma); break;
      case kUnsigned16: p = put_number(s, p, JsonNumber::from_unsigned(payload<2>(t)), comma); break;
      case kUnsigned32: p = put_number(s, p, JsonNumber::from_unsigned(payload<4>(t)), comma); break;
      case kUnsigned64: p = put_number(s, p, JsonNumber::from_unsigned(payload<8>(t)), comma); break;
      case kNegative:
        p = put_number(s, p, JsonNumber::from_negative(static_cast<std::int64_t>(payload<8>(t))), comma);
        break;
      case kFloat: p = put_number(s, p, JsonNumber::from_double(std::bit_cast<double>(payload<8>(t))), comma); break;
      case kArrayBegin:
        p = put_word(s, p, comma, "[");
        comma = 0;
        continue;
      case kObjectBegin:
        p = put_word(s, p, comma, "{");
        comma = 0;
        continue;
      case kArrayEnd: p = put_char(s, p, ']'); break;
      case kObjectEnd: p = put_char(s, p, '}'); break;
      case kLongString:
      case kLongKey: {
        const std::size_t n = load_le<8>(t);
        const std::string_view text(reinterpret_cast<const char*>(t + 8), n);
        t += 8 + n;
        if (tag == kLongKey) {
          p = put_string<true>(s, p, text, comma, ':');
          comma = 0;
          continue;
        }
        p = put_string<true>(s, p, text, comma);
        break;
      }
      default:
        return nullptr;
    }
    comma = ',';
  }
  return p;
}

void write_to_string(void* context, const char* bytes, std::size_t n) {
  static_cast<std::string*>(context)->append(bytes, n);
}

}  // namespace

bool write_json_value(const JsonValue& value, std::string& out) {
  // The value in stored form, followed by the padding that the writer may
  // read past a text.
  std::string tokens;
  stored::append_value(tokens, value);
  const std::size_t n = tokens.size();
  tokens.append(stored::kPadding, '\0');
  const auto* t = reinterpret_cast<const std::uint8_t*>(tokens.data());
  const std::size_t size = out.size();
  Sink s(TextOutput{write_to_string, &out});
  char* const p = put_tokens(s, s.start(), t, t + n);
  if (p == nullptr) {
    out.resize(size);
    return false;
  }
  s.finish(p);
  return true;
}

namespace {

char* put_config(Sink& s, char* p, const ModelConfig& config) {
  const ModelConfig::Parts parts = config.parts();
  p = put_literal(s, p, "{\"name\":");
  p = put_string<true>(s, p, parts.name, 0, ',');
  p = put_literal(s, p, "\"version\":");
  p = put_string<true>(s, p, parts.version, 0, ',');
  p = put_literal(s, p, "\"params\":{");
  p = put_tokens(s, p, parts.params.begin, parts.params.end);
  if (p == nullptr) return nullptr;
  return put_literal(s, p, "}}");
}

}  // namespace

bool canonical_json(const ModelConfig& config, const TextOutput& out) {
  Sink s(out);
  char* const p = put_config(s, s.start(), config);
  if (p == nullptr) return false;
  s.finish(p);
  return true;
}

bool CanonicalStream::config(const ModelConfig& config) {
  char* const p = put_config(sink_, cursor_, config);
  if (p == nullptr) return false;
  cursor_ = p;
  return true;
}

void CanonicalStream::finish() {
  sink_.finish(cursor_);
  cursor_ = sink_.start();
}

bool canonical_json(const ModelConfig& config, std::string& out) {
  const std::size_t size = out.size();
  if (canonical_json(config, TextOutput{write_to_string, &out})) return true;
  out.resize(size);
  return false;
}

}  // namespace tessaril
