// The quoted form of a stage name, as the pipeline's text form shows it.
#pragma once

#include <string>
#include <string_view>

namespace tessaril {

// Appends `name` (UTF-8) to `out` in double quotes. NUL, tab, carriage return,
// line feed, backslash and double quote are written \0 \t \r \n \\ \"; any
// other code point that is Grapheme_Extend or of general category Cc, Cf, Cs,
// Co, Cn, Zl, Zp or Zs, the space excepted, is written \u{hex} in lowercase
// hexadecimal without leading zeros (U+00A0 gives \u{a0}). Everything else,
// the single quote and letters outside ASCII included, is copied unchanged.
void append_quoted_stage_name(std::string& out, std::string_view name);

}  // namespace tessaril
