/*
 * Matches the arguments of a Python call to a callable's parameters and converts them to C++ text
 * and integers. Both forms of parse_arguments place positionals first, then keywords, then look
 * for missing required ones, and the first failure throws a PyError. The caller must pass `out`
 * with null slots, since a non-null slot counts as already given. The slots hold borrowed
 * references, so the caller's arguments must outlive their use.
 */
#include "python/frame/args.hpp"

#include <cstring>
#include <vector>

namespace tessaril::py {

namespace {

std::string callable_name(const ArgumentDescription& d) {
  return std::string(d.class_name) + "." + d.function_name + "()";
}

// Six positionals to TraceEvent, with 2 required of 5, give "TraceEvent.__new__() takes from 2 to
// 5 positional arguments but 6 were given". The "from 2 to" part goes when every parameter is
// required.
[[noreturn]] void surplus(const ArgumentDescription& d, Py_ssize_t given) {
  std::string m = callable_name(d) + " takes ";
  std::size_t p = d.parameter_names.size();
  if (d.required_count != p) m += "from " + std::to_string(d.required_count) + " to ";
  m += std::to_string(p) + " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
       " given";
  throw PyError(PyExc_TypeError, std::move(m));
}

// Names all missing parameters at once, not just the first. Two are joined as 'id' and 'message';
// three as 'a', 'b', and 'c'.
[[noreturn]] void missing(const ArgumentDescription& d, const Arguments& out) {
  std::vector<const char*> names;
  for (std::size_t i = 0; i < d.required_count; ++i) {
    if (!out[i]) names.push_back(d.parameter_names[i]);
  }
  std::string m = callable_name(d) + " missing " + std::to_string(names.size()) + " required positional " +
                  (names.size() == 1 ? "argument" : "arguments") + ": ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) m += names.size() == 2 ? " " : ", ";
    if (i > 0 && i + 1 == names.size()) m += "and ";
    m += '\'';
    m += names[i];
    m += '\'';
  }
  throw PyError(PyExc_TypeError, std::move(m));
}

[[noreturn]] void unexpected_keyword(const ArgumentDescription& d, PyObject* keyword) {
  // Formatted by the interpreter, as the name may hold what UTF-8 cannot.
  Ref text = Ref::steal(
      PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", callable_name(d).c_str(), keyword));
  // If the formatting itself failed, its error is already set, and fetch throws that one instead.
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
  throw PyError::fetch();
}

// Puts one keyword argument into its slot.
void bind_keyword(const ArgumentDescription& d, PyObject* keyword, PyObject* value, Arguments& out) {
  Py_ssize_t size = 0;
  // Null for a keyword that is not a str, and for one with lone surrogates, which have no UTF-8
  // form. Neither can match a parameter name.
  const char* name = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size) : nullptr;
  if (!name) {
    PyErr_Clear();
    unexpected_keyword(d, keyword);
  }
  for (std::size_t i = 0; i < d.parameter_names.size(); ++i) {
    const char* p = d.parameter_names[i];
    // Lengths are compared first because a keyword may contain a NUL: "id\0x" has size 4 and must
    // not match "id". It also keeps memcmp within both texts.
    if (std::strlen(p) == static_cast<std::size_t>(size) && std::memcmp(p, name, size) == 0) {
      // The slot was filled by a positional, as in TraceEvent("a", "b", id="c"), or by an earlier
      // keyword.
      if (out[i]) {
        throw PyError(PyExc_TypeError, callable_name(d) + " got multiple values for argument '" + p + "'");
      }
      out[i] = value;
      return;
    }
  }
  unexpected_keyword(d, keyword);
}

void bind_positionals(const ArgumentDescription& d, PyObject* const* args, Py_ssize_t nargs, Arguments& out) {
  auto p = static_cast<Py_ssize_t>(d.parameter_names.size());
  // Stopping at p keeps the writes inside the fixed array; the surplus is reported afterwards.
  // This relies on no description having more than kMaxParameters names.
  for (Py_ssize_t i = 0; i < nargs && i < p; ++i) out[i] = args[i];
  if (nargs > p) surplus(d, nargs);
}

void check_required(const ArgumentDescription& d, Py_ssize_t nargs, const Arguments& out) {
  // Positionals have filled the first nargs slots, so the search starts after them.
  for (std::size_t i = static_cast<std::size_t>(nargs); i < d.required_count; ++i) {
    if (!out[i]) missing(d, out);
  }
}

}  // namespace

void parse_arguments(const ArgumentDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Arguments& out) {
  // With no keywords and an exact count every slot gets filled, so the check for required
  // parameters can be skipped.
  if (!kwnames && static_cast<std::size_t>(nargs) == d.parameter_names.size()) {
    // The common call: every parameter by position.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return;
  }
  bind_positionals(d, args, nargs, out);
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    // Keyword values follow the positionals: the one named by kwnames[k] is args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(d, PyTuple_GetItem(kwnames, k), args[nargs + k], out);
  }
  check_required(d, nargs, out);
}

void parse_arguments(const ArgumentDescription& d, PyObject* args, PyObject* kwargs, Arguments& out) {
  Py_ssize_t nargs = PyTuple_Size(args);
  auto p = static_cast<Py_ssize_t>(d.parameter_names.size());
  for (Py_ssize_t i = 0; i < nargs && i < p; ++i) out[i] = PyTuple_GetItem(args, i);
  if (nargs > p) surplus(d, nargs);
  if (kwargs) {
    // PyDict_Next keeps its place in pos, which must start at 0, and the dict must not change
    // during the loop.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(d, key, value, out);
  }
  check_required(d, nargs, out);
}

std::string_view extract_text(PyObject* obj, const char* name) {
  // The exact-type compare first: the subclass test is a call in the stable ABI.
  if (Py_TYPE(obj) != &PyUnicode_Type && !PyUnicode_Check(obj)) throw PyError::cast(obj, "str").prefixed(name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // Text with lone surrogates fails here. That UnicodeEncodeError is not a TypeError, so prefixed
  // passes it on without the argument name.
  if (!data) throw PyError::fetch().prefixed(name);
  return {data, static_cast<std::size_t>(size)};
}

std::uint64_t extract_u64(PyObject* obj, const char* name) {
  unsigned long long v;
  if (PyLong_Check(obj)) {
    v = PyLong_AsUnsignedLongLong(obj);
  } else {
    // __index__ lets integer-like objects in but refuses floats such as 1.0 with a TypeError.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) throw PyError::fetch().prefixed(name);
    v = PyLong_AsUnsignedLongLong(index.get());
  }
  // The all-ones value is both the error result and the valid input 2^64-1, so only PyErr_Occurred
  // tells them apart. A negative int raises OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyError::fetch().prefixed(name);
  return v;
}

PyObject* new_str(std::string_view text) {
  // The text must be valid UTF-8; otherwise decoding fails and the error is thrown.
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!s) throw PyError::fetch();
  return s;
}

}  // namespace tessaril::py

namespace tessaril::py {

PyObject* new_u64(std::uint64_t value) {
  PyObject* v = PyLong_FromUnsignedLongLong(value);
  if (!v) throw PyError::fetch();
  return v;
}

}  // namespace tessaril::py
