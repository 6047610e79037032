/*
 * Joins an error's prefix, message and context into one text; the prefixes end in a space and a
 * non-empty context starts with one, so the joining adds no separators.
 */
#include "error/core_error.hpp"

namespace tessaril {

const char* error_kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidConfiguration: return "invalid configuration: ";
    case ErrorKind::BackendFailure: return "backend error: ";
    case ErrorKind::BuildFailure: return "build error: ";
    case ErrorKind::ValidationFailure: return "validation error: ";
    case ErrorKind::SerializationFailure: return "serialization error: ";
    case ErrorKind::IoFailure: return "io error: ";
    case ErrorKind::GraphFailure: return "graph error: ";
  }
  return "";
}

std::string ErrorContext::to_string() const {
  std::string out;
  auto part = [&out](const char* label, const std::optional<std::string>& value) {
    if (!value) return;
    // An empty out means this is the first part present: field x and details y without a stage
    // give " (field: x, details: y)".
    out += out.empty() ? " (" : ", ";
    out += label;
    out += *value;
  };
  part("stage: ", stage);
  part("field: ", field);
  part("details: ", details);
  if (!out.empty()) out += ')';
  return out;
}

std::string CoreError::to_string() const {
  return error_kind_prefix(kind) + message + context.to_string();
}

}  // namespace tessaril
