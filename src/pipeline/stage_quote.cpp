#include "pipeline/stage_quote.hpp"

#include <array>
#include <charconv>
#include <cstddef>

#include "unicode/unicode.hpp"
#include "unicode/utf8.hpp"

namespace tessaril {
namespace {

// For each ASCII character: 0 when it is copied unchanged, 'u' when it is
// written \u{hex}, else the letter of its named escape (\0 is written '0').
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table[0x7F] = 'u';
  table['\0'] = '0';
  table['\t'] = 't';
  table['\r'] = 'r';
  table['\n'] = 'n';
  table['\\'] = '\\';
  table['"'] = '"';
  return table;
}();

void append_unicode_escape(std::string& out, char32_t c) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long>(c), 16).ptr;
  out += "\\u{";
  out.append(digits, end);
  out += '}';
}

}  // namespace

void append_quoted_stage_name(std::string& out, std::string_view name) {
  out += '"';
  // Bytes are copied in runs: `run` is where the pending unchanged bytes start.
  std::size_t run = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto byte = static_cast<unsigned char>(name[pos]);
    char escape;
    char32_t c;
    if (byte < 0x80) {
      ++pos;
      c = byte;
      escape = kAsciiEscape[byte];
    } else {
      c = decode_utf8(name, pos);
      escape = is_nonprinting(c) ? 'u' : 0;
    }
    if (escape == 0) continue;
    out.append(name.substr(run, start - run));
    run = pos;
    if (escape == 'u') {
      append_unicode_escape(out, c);
    } else {
      out += '\\';
      out += escape;
    }
  }
  out.append(name.substr(run));
  out += '"';
}

}  // namespace tessaril
