#include "validation/rules.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "unicode/unicode.hpp"
#include "unicode/utf8.hpp"

namespace tessaril {
namespace {

// ASCII characters a name may hold: letters, digits, "-" and "_".
constexpr std::array<bool, 128> kNameAscii = [] {
  std::array<bool, 128> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  table['-'] = true;
  table['_'] = true;
  return table;
}();

// Where the property data starts to matter: nothing from U+0080 to U+00A9 is
// alphabetic or numeric, U+00AA is the first alphabetic code point above ASCII
// and U+00B2 the first numeric one.
constexpr char32_t kFirstAlphabeticAboveAscii = 0xAA;
constexpr char32_t kFirstNumericAboveAscii = 0xB2;

bool is_name_code_point(char32_t c) {
  if (c < kFirstAlphabeticAboveAscii) return false;  // the ASCII range is decided by the caller
  if (is_alphabetic(c)) return true;
  return c >= kFirstNumericAboveAscii && is_numeric(c);
}

// A part of a version: at most one leading "+", then one or more ASCII digits
// whose decimal value is at most 2^32 - 1 (leading zeros allowed).
bool is_version_number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  // Eight digits stay below 10^8, far under the bound.
  if (part.size() <= 8) return true;
  const std::size_t zeros = part.find_first_not_of('0');
  if (zeros == std::string_view::npos) return true;
  part.remove_prefix(zeros);
  if (part.size() > 10) return false;  // at least 10^10
  std::uint64_t value = 0;
  for (char c : part) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value <= UINT32_MAX;
}

}  // namespace

ValidationError ValidationError::make(std::string_view field, std::string_view message) {
  return ValidationError{std::string(field), std::string(message)};
}

std::optional<ValidationError> name_rule_text(std::string_view name) {
  if (name.empty()) return ValidationError::make(kNameField, kNameEmptyMessage);
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto byte = static_cast<unsigned char>(name[pos]);
    bool accepted;
    if (byte < 0x80) {
      accepted = kNameAscii[byte];
      ++pos;
    } else {
      accepted = is_name_code_point(decode_utf8(name, pos));
    }
    if (!accepted) return ValidationError::make(kNameField, kNameCharactersMessage);
  }
  return std::nullopt;
}

std::optional<ValidationError> name_rule(const ModelConfig& config) {
  return name_rule_text(config.name());
}

std::optional<ValidationError> version_rule_text(std::string_view version) {
  if (version.empty()) return ValidationError::make(kVersionField, kVersionEmptyMessage);
  // Only the first three parts matter: the text has at least three parts
  // exactly when it has at least two full stops, and the third part ends at
  // the next full stop or at the end of the text.
  std::array<std::string_view, 3> parts;
  std::string_view rest = version;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = rest.find('.');
    if (i < parts.size() - 1 && dot == std::string_view::npos) {
      return ValidationError::make(kVersionField, kVersionPatternMessage);
    }
    parts[i] = rest.substr(0, dot);
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  for (std::string_view part : parts) {
    if (!is_version_number(part)) return ValidationError::make(kVersionField, kVersionPatternMessage);
  }
  return std::nullopt;
}

std::optional<ValidationError> version_rule(const ModelConfig& config) {
  return version_rule_text(config.version());
}

}  // namespace tessaril
