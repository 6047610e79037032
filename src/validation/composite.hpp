// An ordered list of rules, applied together to one configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/model_config.hpp"
#include "validation/rules.hpp"

namespace tessaril {

enum class ValidationRule : std::uint8_t { Name, Version };

// "name" or "version".
std::string_view rule_label(ValidationRule rule);

// The rule's finding for `config`, if any.
std::optional<ValidationError> apply_rule(ValidationRule rule, const ModelConfig& config);

// Never changed once made: `with` builds a new list. The same rule may be
// listed more than once and then reports its finding once per entry.
struct CompositeValidator {
  std::vector<ValidationRule> rules;

  // A copy of this list with `rule` appended.
  CompositeValidator with(ValidationRule rule) const;

  // Every finding of the listed rules, grouped by entry in list order.
  std::vector<ValidationError> validate(const ModelConfig& config) const;
};

}  // namespace tessaril
