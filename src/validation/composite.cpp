/*
 * Turns each listed rule into a call of its check and gathers what fails, in order.
 */
#include "validation/composite.hpp"

#include <utility>

namespace tessaril {

std::string_view rule_label(ValidationRule rule) {
  // Any value but Name counts as Version, here and in apply_rule.
  return rule == ValidationRule::Name ? "name" : "version";
}

std::optional<ValidationError> apply_rule(ValidationRule rule, const ModelConfig& config) {
  return rule == ValidationRule::Name ? name_rule(config) : version_rule(config);
}

CompositeValidator CompositeValidator::with(ValidationRule rule) const {
  CompositeValidator next{rules};
  next.rules.push_back(rule);
  return next;
}

std::vector<ValidationError> CompositeValidator::validate(const ModelConfig& config) const {
  std::vector<ValidationError> findings;
  // A finding doesn't stop the loop: Name, Version, Name with both texts empty gives three.
  for (ValidationRule rule : rules) {
    if (auto finding = apply_rule(rule, config)) findings.push_back(std::move(*finding));
  }
  return findings;
}

}  // namespace tessaril
