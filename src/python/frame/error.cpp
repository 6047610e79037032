/*
 * Carries Python errors through C++ as PyError values and turns them back into the interpreter's
 * current exception. An error in the Message or Cast form holds only a type and some text, and
 * builds its Python object when value(), restore() or prefixed() needs one; the Raised form
 * already owns the exception object. The helpers signal failure through the interpreter's own
 * error state: they return null with an error set, which the caller either leaves in place or
 * collects with fetch(). Because nearly every path touches that state or a reference count, the
 * interpreter lock must be held.
 */
#include "python/frame/error.hpp"

#include <atomic>

#include "python/frame/once.hpp"

namespace tessaril::py {

namespace {

constexpr const char* kNoneSet = "attempted to fetch exception but none was set";

// The explicit size lets an embedded NUL through, and "surrogatepass" decodes the bytes ED A0 80
// to U+D800 where strict UTF-8 would refuse them. Other malformed bytes give null with a
// UnicodeDecodeError set.
Ref message_str(std::string_view message) {
  return Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
}

// Sets `type` with the whole of `message` (NUL and lone surrogates included)
// as the current exception; the interpreter's error when the text cannot be made.
void set_error(PyObject* type, std::string_view message) {
  Ref text = message_str(message);
  if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

Ref new_exception(PyObject* type, std::string_view message) {
  Ref text = message_str(message);
  if (!text) return Ref();
  return Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
}

PyError::PyError(PyObject* type, std::string message)
    : PyError(Form::Message, Ref::borrow(type), std::move(message)) {}

PyError PyError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return PyError(PyExc_SystemError, kNoneSet);
  // The fetched value may still be null or a bare argument. Normalising makes it an instance of
  // the type, which text() and value() rely on.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Attaches the traceback to the object as well, so that it survives when only the object travels
  // on, for example as a cause. The call takes its own reference; ours is still owned and is
  // stolen below.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  PyError err(Form::Raised, Ref::steal(type), std::string());
  err.value_ = Ref::steal(value);
  err.traceback_ = Ref::steal(traceback);
  return err;
}

PyError PyError::from_exception(Ref exc) {
  // `exc` must not be null, since its type is read here, before the object is moved into the
  // error.
  PyError err(Form::Raised, Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get()))), std::string());
  err.value_ = std::move(exc);
  return err;
}

PyError PyError::no_memory() {
  PyErr_NoMemory();
  return fetch();
}

// Keeps the object's type rather than the object, so the error does not prolong the object's life.
// The type's name is looked up only when text() runs.
PyError PyError::cast(PyObject* obj, const char* target) {
  return PyError(Form::Cast, Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj))), target);
}

// A Cast error stores the type of the rejected object in `type_`, so the form has to be tested
// first; such an error always surfaces as a TypeError.
bool PyError::is_exact_type_error() const { return form_ == Form::Cast || type_.get() == PyExc_TypeError; }

std::string PyError::text() const {
  switch (form_) {
    case Form::Message: return message_;
    case Form::Cast: return cast_text(reinterpret_cast<PyTypeObject*>(type_.get()), message_);
    case Form::Raised: return value_ ? exception_text(value_.get()) : std::string();
  }
  return {};
}

// Deferred forms build a new object on each call, while Raised hands out the same one again. Null
// means that building failed and the interpreter's error is set.
Ref PyError::value() const {
  switch (form_) {
    case Form::Message: return new_exception(type_.get(), message_);
    case Form::Cast: return new_exception(PyExc_TypeError, text());
    case Form::Raised: return Ref::borrow(value_.get());
  }
  return {};
}

void PyError::restore() && {
  switch (form_) {
    case Form::Message:
      set_error(type_.get(), message_);
      return;
    case Form::Cast:
      set_error(PyExc_TypeError, text());
      return;
    case Form::Raised:
      // PyErr_Restore takes over all three references, hence release(); this error holds nothing
      // afterwards. A null traceback is accepted.
      PyErr_Restore(type_.release(), value_.release(), traceback_.release());
      return;
  }
}

PyError PyError::prefixed(const char* name) && {
  if (!is_exact_type_error()) return std::move(*this);
  // For an int refused as `str` in parameter `x`, this gives "argument 'x': 'int' object cannot be
  // cast as 'str'".
  std::string message = std::string("argument '") + name + "': " + text();
  // The new error takes over the cause of the old one (none for a deferred
  // error); setting no cause also marks the context as suppressed.
  PyObject* cause = (form_ == Form::Raised && value_) ? PyException_GetCause(value_.get()) : nullptr;
  Ref exc = new_exception(PyExc_TypeError, message);
  if (!exc) {
    // PyException_GetCause returned a new reference that PyException_SetCause would have consumed,
    // so this early exit has to drop it.
    Py_XDECREF(cause);
    return fetch();
  }
  PyException_SetCause(exc.get(), cause);
  return from_exception(std::move(exc));
}

bool type_qualname(PyTypeObject* type, std::string& out) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data) {
      out.assign(data, static_cast<std::size_t>(size));
      return true;
    }
  }
  // Reached when the attribute lookup fails, the name is not a str, or it has no UTF-8 form. `out`
  // is left untouched in each case.
  PyErr_Clear();
  return false;
}

std::string cast_text(PyTypeObject* type, std::string_view target) {
  std::string name;
  if (!type_qualname(type, name)) name = "<failed to extract type name>";
  std::string out;
  out.reserve(name.size() + target.size() + 28);
  out += '\'';
  out += name;
  out += "' object cannot be cast as '";
  out += target;
  out += '\'';
  return out;
}

std::string exception_text(PyObject* exc) {
  Ref s = Ref::steal(PyObject_Str(exc));
  if (!s) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t size = 0;
  // The bytes belong to `s`, so they are copied into the result before `s` is released.
  if (const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size)) return std::string(data, static_cast<std::size_t>(size));
  // A lone surrogate, which strict UTF-8 refuses: keep it as its bytes.
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
  if (!bytes) throw PyError::fetch();
  return std::string(PyBytes_AsString(bytes.get()), static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

PyObject* internal_fault_type() {
  static std::atomic<PyObject*> cell{nullptr};
  if (PyObject* t = cell.load(std::memory_order_acquire)) return t;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "tessaril.InternalFault",
      "An internal failure of the tessaril module escaped a call.\n\n"
      "Like SystemExit, it derives from BaseException, not from Exception, so that it\n"
      "normally propagates all the way up and ends the interpreter.",
      PyExc_BaseException, nullptr);
  // The cell stays empty after a failure, so a later call tries again.
  if (!made) return nullptr;
  return keep_first(cell, made);
}

void raise_internal_fault(const char* message) {
  // When the class itself cannot be made, the error from that attempt stays set, so the caller
  // still leaves with an exception.
  if (PyObject* type = internal_fault_type()) set_error(type, message);
}

PyError already_borrowed() { return PyError(PyExc_RuntimeError, "Already borrowed"); }
PyError already_mutably_borrowed() { return PyError(PyExc_RuntimeError, "Already mutably borrowed"); }

}  // namespace tessaril::py
