#include "unicode/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include "unicode/tables.hpp"

namespace tessaril {
namespace {

using unicode_tables::CodePointRange;
using unicode_tables::UnicodeTable;

static_assert(static_cast<int>(UnicodeTable::Zs) == static_cast<int>(UnicodeProperty::Zs),
              "the first tables must match UnicodeProperty one for one");

bool in_table(UnicodeTable table, char32_t c) {
  const std::span<const CodePointRange> ranges = unicode_tables::kTables[static_cast<std::size_t>(table)];
  // The first range that does not end before `c`; the ranges are disjoint and
  // sorted, so `c` is in the table exactly when that range starts at or before it.
  const auto it = std::partition_point(ranges.begin(), ranges.end(),
                                       [c](const CodePointRange& r) { return r.last < c; });
  return it != ranges.end() && it->first <= c;
}

}  // namespace

bool has_property(UnicodeProperty p, char32_t c) {
  return in_table(static_cast<UnicodeTable>(p), c);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return in_table(UnicodeTable::Alphabetic, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_table(UnicodeTable::Numeric, c);
}

bool is_nonprinting(char32_t c) {
  if (c < 0x80) return c <= 0x20 || c == 0x7F;
  return in_table(UnicodeTable::Nonprinting, c);
}

}  // namespace tessaril
