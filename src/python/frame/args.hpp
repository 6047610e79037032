// Binding of call arguments to parameters, and taking text and integers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "python/frame/error.hpp"
#include "python/frame/python.hpp"

namespace tessaril::py {

// The parameters of one callable. Every parameter may be given by position or
// by keyword; the first `required_count` must be given.
struct ArgumentDescription {
  const char* class_name;
  const char* function_name;  // "__new__" for constructors
  std::span<const char* const> parameter_names;
  std::size_t required_count;
};

inline constexpr std::size_t kMaxParameters = 5;

// One borrowed reference per parameter, null where nothing was given.
using Arguments = std::array<PyObject*, kMaxParameters>;

// Vector form, for methods: `args` holds `nargs` positional arguments, then
// the values of the keywords named in `kwnames` (a tuple, or null).
void parse_arguments(const ArgumentDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Arguments& out);

// Tuple form, for constructors: a tuple of positionals and a dict (or null).
void parse_arguments(const ArgumentDescription& d, PyObject* args, PyObject* kwargs, Arguments& out);

// The UTF-8 text of a str (or str subclass) argument, valid while `obj`
// lives. Errors go through the argument-name prefix.
std::string_view extract_text(PyObject* obj, const char* name);

// An int (or anything with __index__) from 0 to 2^64-1.
std::uint64_t extract_u64(PyObject* obj, const char* name);

// An optional text parameter: absent and None give nothing.
inline bool is_absent(PyObject* obj) { return obj == nullptr || obj == Py_None; }

// New objects for results; each throws when the interpreter cannot make one.
PyObject* new_str(std::string_view text);
PyObject* new_u64(std::uint64_t value);

// A new list of `n` items, item i made by `make(i)` (a new reference; may throw).
template <class F>
PyObject* new_list(std::size_t n, F&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) throw PyError::fetch();
  for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make(i));
  return list.release();
}

inline PyObject* new_none() {
  Py_INCREF(Py_None);
  return Py_None;
}

inline PyObject* new_bool(bool value) {
  PyObject* b = value ? Py_True : Py_False;
  Py_INCREF(b);
  return b;
}

inline PyObject* not_implemented() {
  Py_INCREF(Py_NotImplemented);
  return Py_NotImplemented;
}

}  // namespace tessaril::py
