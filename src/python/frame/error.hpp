// Errors on their way to Python, and internal failures.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "python/frame/python.hpp"

namespace tessaril::py {

// A Python exception carried through C++ code as a C++ exception and handed
// to the interpreter by the entry guard. Until then it stays deferred where it
// can: an exception type and what builds its message, so building one costs
// no Python object.
class PyError {
 public:
  // A deferred exception of `type` (e.g. PyExc_ValueError) with `message`.
  PyError(PyObject* type, std::string message);

  // Takes the interpreter's current exception, or a SystemError when none is
  // set although a call reported failure.
  static PyError fetch();

  // An error holding the exception object `exc`.
  static PyError from_exception(Ref exc);

  // The interpreter's MemoryError.
  static PyError no_memory();

  // "'{type of obj}' object cannot be cast as '{target}'", deferred.
  static PyError cast(PyObject* obj, const char* target);

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) = default;  // drops what it held: may run Python code

  // Whether the exception's type is exactly TypeError (a subclass is not).
  bool is_exact_type_error() const;

  // str() of the exception.
  std::string text() const;

  // The exception as an object (built now if deferred); a new reference.
  Ref value() const;

  // Makes this the interpreter's current exception.
  void restore() &&;

  // The `argument '{name}': ` form of this error when it is exactly a
  // TypeError; any other error is returned unchanged.
  PyError prefixed(const char* name) &&;

 private:
  enum class Form { Message, Cast, Raised };
  PyError(Form form, Ref type, std::string message) : form_(form), type_(std::move(type)), message_(std::move(message)) {}

  Form form_;
  Ref type_;             // exception type; for Cast the type of the cast object
  std::string message_;  // message; for Cast the target class name
  Ref value_;            // Raised: the normalised exception
  Ref traceback_;
};

// A failure inside the module that is no Python error: reaches Python as
// InternalFault. Any other C++ exception escaping a body counts as one too.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "'{qualname}' object cannot be cast as '{target}'" for `type`.
std::string cast_text(PyTypeObject* type, std::string_view target);

// __qualname__ of `type`, or nullopt-like empty result when unreadable.
bool type_qualname(PyTypeObject* type, std::string& out);

// str() of an exception object as UTF-8, lone surrogates kept as their
// "surrogatepass" bytes; "<exception str() failed>" when str() raises.
std::string exception_text(PyObject* exc);

// A new exception object of `type` with the one argument `message` (the
// whole of it, NUL and lone surrogates included); null with the interpreter's
// error set when it cannot be made. Throws nothing.
Ref new_exception(PyObject* type, std::string_view message);

// The exception class InternalFault (derives from BaseException), made once.
PyObject* internal_fault_type();

// Sets InternalFault(message) as the current exception.
void raise_internal_fault(const char* message);

// RuntimeError for a refused borrow.
PyError already_borrowed();          // exclusive borrow refused
PyError already_mutably_borrowed();  // shared borrow refused

}  // namespace tessaril::py
