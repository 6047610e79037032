// The system's error value and its text form.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tessaril {

enum class ErrorKind {
  InvalidConfiguration,
  BackendFailure,
  BuildFailure,
  ValidationFailure,
  SerializationFailure,
  IoFailure,
  GraphFailure,
};

// The text every message of `kind` starts with, e.g. "graph error: ".
const char* error_kind_prefix(ErrorKind kind);

struct ErrorContext {
  std::optional<std::string> stage;
  std::optional<std::string> field;
  std::optional<std::string> details;

  // Empty when no part is present, else " (stage: S, field: F, details: D)"
  // with only the present parts.
  std::string to_string() const;
};

// An underlying error kept with a CoreError; it never enters the text form.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::string to_string() const = 0;
};

struct CoreError {
  ErrorKind kind;
  std::string message;
  std::unique_ptr<ErrorSource> source;
  ErrorContext context;

  // The kind's prefix, the message, then the context text.
  std::string to_string() const;
};

// Success, or the error of an operation that failed.
using Status = std::optional<CoreError>;

}  // namespace tessaril
