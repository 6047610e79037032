// Range tables of the Unicode property data (Unicode 17.0.0), defined in the
// generated source tables.cpp. Code outside src/unicode/ uses unicode.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessaril::unicode_tables {

// An inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// One table per property of the data file, then the derived unions. The first
// thirteen enumerators match tessaril::UnicodeProperty one for one.
enum class UnicodeTable : std::uint8_t {
  Alphabetic,
  GraphemeExtend,
  Nd,
  Nl,
  No,
  Cc,
  Cf,
  Cs,
  Co,
  Cn,
  Zl,
  Zp,
  Zs,
  Numeric,      // Nd | Nl | No
  Nonprinting,  // Grapheme_Extend | Cc | Cf | Cs | Co | Cn | Zl | Zp | Zs
};

inline constexpr std::size_t kTableCount = 15;

// Indexed by UnicodeTable. Each table is sorted, its ranges disjoint and
// non-adjacent.
extern const std::span<const CodePointRange> kTables[kTableCount];

}  // namespace tessaril::unicode_tables
