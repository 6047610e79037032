// The two rules that check the texts of a model configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/model_config.hpp"

namespace tessaril {

// One finding of a rule: the configuration field that failed and why.
struct ValidationError {
  std::string field;
  std::string message;

  // A record holding copies of the two texts.
  static ValidationError make(std::string_view field, std::string_view message);
};

inline constexpr std::string_view kNameField = "name";
inline constexpr std::string_view kVersionField = "version";

inline constexpr std::string_view kNameEmptyMessage = "Name cannot be empty";
inline constexpr std::string_view kNameCharactersMessage =
    "Name must contain only alphanumeric characters, dashes, and underscores";
inline constexpr std::string_view kVersionEmptyMessage = "Version cannot be empty";
inline constexpr std::string_view kVersionPatternMessage =
    "Version must match semantic versioning pattern (e.g., 1.2.3)";

// Each rule returns nothing on success, else its single finding. The rules keep
// no state and only read their input, so they may run on any thread.

// A name is accepted when it is not empty and every code point is an ASCII
// letter or digit, "-", "_", or a non-ASCII code point that is Alphabetic or
// of general category Nd, Nl or No (Unicode 17.0.0).
std::optional<ValidationError> name_rule(const ModelConfig& config);
std::optional<ValidationError> name_rule_text(std::string_view name);

// A version is accepted when it splits at "." into at least three parts of
// which each of the first three is an optional "+" and one or more ASCII
// digits with a value of at most 2^32 - 1. Later parts are not examined.
std::optional<ValidationError> version_rule(const ModelConfig& config);
std::optional<ValidationError> version_rule_text(std::string_view version);

}  // namespace tessaril
