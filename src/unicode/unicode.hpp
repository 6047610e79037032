// Unicode character properties (Unicode 17.0.0) of single code points.
#pragma once

#include <cstdint>

namespace tessaril {

// The properties carried by the generated tables: the derived core properties
// Alphabetic and Grapheme_Extend, and eleven general categories.
enum class UnicodeProperty : std::uint8_t {
  Alphabetic,
  GraphemeExtend,
  Nd,  // decimal digit
  Nl,  // letter number
  No,  // other number
  Cc,  // control
  Cf,  // format
  Cs,  // surrogate
  Co,  // private use
  Cn,  // unassigned (noncharacters included)
  Zl,  // line separator
  Zp,  // paragraph separator
  Zs,  // space separator
};

// Whether `c` has property `p`. Code points above U+10FFFF have none.
bool has_property(UnicodeProperty p, char32_t c);

// Alphabetic (letters of every script, plus marks and symbols that the Unicode
// Character Database counts as alphabetic, e.g. U+24B6 circled A).
bool is_alphabetic(char32_t c);

// General category Nd, Nl or No.
bool is_numeric(char32_t c);

// Grapheme_Extend, or general category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs: the
// code points that have no visible form of their own (controls, formats,
// separators, combining marks, unassigned). The space U+0020 is Zs and so is
// included; text meant for people usually keeps it as it is.
bool is_nonprinting(char32_t c);

}  // namespace tessaril
