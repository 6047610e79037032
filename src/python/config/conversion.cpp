/*
 * Converts Python objects to JSON values and stored values back to Python objects. In the first
 * direction Converter::convert tries type tests in a fixed order, and its container helpers call
 * it again for each item while depth_ counts the open levels. In the other, json_to_python and
 * dict_from_entries call each other for nested objects. Python errors checked here pass through
 * fail_python, which turns the pending exception into ConversionError text, and callers then
 * choose the message that reaches Python.
 */
#include "python/config/conversion.hpp"

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "python/frame/args.hpp"
#include "python/frame/error.hpp"
#include "python/frame/once.hpp"

namespace tessaril::py {

namespace {

// The pending Python exception as conversion text: "{type}: {str()}".
ConversionError from_python_error() {
  PyError err = PyError::fetch();
  Ref exc = err.value();
  std::string name;
  // Without an exception object or a readable type name the text still gets a prefix. A
  // ValueError("bad") normally gives "ValueError: bad".
  if (!exc || !type_qualname(Py_TYPE(exc.get()), name)) name = "<unknown>";
  return ConversionError{name + ": " + (exc ? exception_text(exc.get()) : err.text())};
}

// Call only while a Python exception is pending, since the text is made from it.
[[noreturn]] void fail_python() { throw from_python_error(); }

// collections.abc.Sequence or .Mapping, imported on first need and kept.
PyObject* abc_class(std::atomic<PyObject*>& cell, const char* name) {
  try {
    return imported_attribute(cell, "collections.abc", name);
  } catch (PyError& e) {
    // The caught error has to become the pending exception again, because that is where
    // fail_python reads it.
    std::move(e).restore();
    fail_python();
  }
}

// Shared by all conversions in the process and null until the first successful import.
std::atomic<PyObject*> g_sequence{nullptr};
std::atomic<PyObject*> g_mapping{nullptr};

// isinstance(obj, cls); an exception raised by the test is reported as
// unraisable and the test counts as false.
bool is_instance(PyObject* obj, PyObject* cls) {
  int r = PyObject_IsInstance(obj, cls);
  if (r < 0) {
    // Reporting the exception also clears it; left pending, it would be mistaken for a failure of
    // a later API call.
    PyErr_WriteUnraisable(nullptr);
    return false;
  }
  return r == 1;
}

bool is_sequence(PyObject* obj) { return is_instance(obj, abc_class(g_sequence, "Sequence")); }
bool is_mapping(PyObject* obj) { return is_instance(obj, abc_class(g_mapping, "Mapping")); }

// The buffer belongs to the str object, so its bytes are copied. The explicit size keeps embedded
// NULs, and a lone surrogate, which has no UTF-8 form, ends in ConversionError.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) fail_python();
  return std::string(data, static_cast<std::size_t>(size));
}

Py_ssize_t length_of(PyObject* obj) {
  Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) fail_python();
  return n;
}

ConversionError cast_failure(PyObject* obj, const char* target) {
  return ConversionError{"unexpected type: " + cast_text(Py_TYPE(obj), target)};
}

// Serves one top-level conversion: depth_ is not wound back when an exception passes through
// nested.
class Converter {
 public:
  // The order of the tests decides the result. Concrete built-in types come first and, apart from
  // bool, also accept subclasses; the abstract tests, which can run Python hooks, are left for
  // what remains.
  JsonValue convert(PyObject* obj) {
    if (obj == Py_None) return JsonValue();
    // bool is a subclass of int, so it must be taken before PyLong_Check, or True would become the
    // number 1.
    if (Py_TYPE(obj) == &PyBool_Type) return JsonValue(obj == Py_True);
    if (PyLong_Check(obj)) return JsonValue(integer(obj));
    if (PyList_Check(obj) || PyTuple_Check(obj)) return nested([&] { return sequence(obj, length_of(obj)); });
    if (PyDict_Check(obj)) return nested([&] { return mapping(obj); });
    // A str also counts as a Sequence and must be taken before that test: the only item of "a" is
    // "a" again, so it would descend until the depth limit refused it.
    if (PyUnicode_Check(obj)) return JsonValue(utf8_of(obj));
    if (PyBytes_Check(obj)) throw ConversionError{"invalid type: byte array, expected any valid JSON value"};
    if (PyByteArray_Check(obj)) throw cast_failure(obj, "bytes");
    if (PyFloat_Check(obj)) return floating(obj);
    // A plain set has no positions, so it goes through its iterator and its items keep iteration
    // order. Only a set subclass that also passes the Sequence test is read by index.
    if (PyAnySet_Check(obj)) {
      return nested([&] { return is_sequence(obj) ? checked_sequence(obj) : iterated(obj); });
    }
    // An object that is both a Sequence and a Mapping becomes an array, because this test comes
    // first.
    if (is_sequence(obj)) return nested([&] { return checked_sequence(obj); });
    if (is_mapping(obj)) return nested([&] { return mapping(obj); });
    std::string name;
    if (!type_qualname(Py_TYPE(obj), name)) name = "unknown";
    throw ConversionError{"unsupported type " + name};
  }

 private:
  // Runs `build` one nesting level down, refusing to go past the limit.
  template <class F>
  JsonValue nested(F&& build) {
    // The outermost container enters with depth_ 0, so exactly kMaxJsonDepth nested containers are
    // accepted and one more is refused. This also stops a list that contains itself before it
    // exhausts the stack.
    if (depth_ >= kMaxJsonDepth) {
      throw ConversionError{"nesting depth exceeds the limit of " + std::to_string(kMaxJsonDepth) + " levels"};
    }
    ++depth_;
    JsonValue v = build();
    --depth_;
    return v;
  }

  // Accepts -2^63 to 2^64 - 1. Non-negative values are stored as unsigned and the others as
  // negative, so 5 and -5 take different kinds.
  static JsonNumber integer(PyObject* obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is both a valid value and the error mark; only a pending exception tells them apart.
    if (v == -1 && PyErr_Occurred()) fail_python();
    if (overflow == 0) {
      return v >= 0 ? JsonNumber::from_unsigned(static_cast<std::uint64_t>(v)) : JsonNumber::from_negative(v);
    }
    if (overflow > 0) {
      // Values from 2^63 to 2^64 - 1 overflow the signed read but still fit here.
      unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return JsonNumber::from_unsigned(u);
      // The overflow error is dropped because the calls below must start with no exception
      // pending.
      PyErr_Clear();
    }
    // Within 128 bits the value is refused as out of range; beyond, the
    // interpreter's own overflow error is the reason.
    Ref exact = Ref::steal(PyNumber_Index(obj));
    if (!exact) fail_python();
    // For a negative v, ~v = -v - 1 fits in 127 bits exactly when v >= -2^127.
    Ref magnitude = overflow > 0 ? Ref::borrow(exact.get()) : Ref::steal(PyNumber_Invert(exact.get()));
    if (!magnitude) fail_python();
    Ref bits = Ref::steal(PyObject_CallMethod(magnitude.get(), "bit_length", nullptr));
    if (!bits) fail_python();
    long n = PyLong_AsLong(bits.get());
    // 2^64 has 65 bits and is "out of range", while 2^128 has 129 and gets the interpreter's
    // error. On the negative side, -2^127 inverts to 2^127 - 1 with 127 bits and stays in the
    // first group; -2^127 - 1 inverts to 2^127 with 128 bits and does not.
    if (n <= (overflow > 0 ? 128 : 127)) throw ConversionError{"JSON number out of range"};
    PyLong_AsLongLong(exact.get());  // sets the interpreter's OverflowError
    fail_python();
  }

  static JsonValue floating(PyObject* obj) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) fail_python();
    // NaN and the infinities have no JSON number form and become null.
    if (!std::isfinite(d)) return JsonValue();
    return JsonValue(JsonNumber::from_double(d));
  }

  // The items at positions 0 .. n-1, after a second length read agrees.
  JsonValue sequence(PyObject* obj, Py_ssize_t n) {
    Py_ssize_t again = length_of(obj);
    if (again != n) {
      throw ConversionError{"expected sequence of length " + std::to_string(n) + ", got " + std::to_string(again)};
    }
    JsonArray items;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Converting an item can run Python code that changes the container, so each item is fetched
      // afresh and kept alive by its own reference. If the container has shrunk, the fetch fails
      // with a ConversionError; items added past n are ignored.
      Ref item = Ref::steal(PySequence_GetItem(obj, i));
      if (!item) fail_python();
      items.push_back(convert(item.get()));
    }
    return JsonValue(std::move(items));
  }

  // An abstract sequence: its length, the sequence test again, its length again.
  JsonValue checked_sequence(PyObject* obj) {
    Py_ssize_t n = length_of(obj);
    // The answer is not used; the call only runs the type's instance check between the two length
    // reads.
    is_sequence(obj);
    return sequence(obj, n);
  }

  JsonValue iterated(PyObject* obj) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) fail_python();
    JsonArray items;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) items.push_back(convert(item.get()));
    // PyIter_Next returns null both at the end and on failure, so only the pending exception shows
    // that the items are incomplete.
    if (PyErr_Occurred()) fail_python();
    return JsonValue(std::move(items));
  }

  // keys(), values() and len(), then that many entries by position.
  JsonValue mapping(PyObject* obj) {
    // Keys and values come from separate calls and are paired by position, so both must list the
    // entries in the same order.
    Ref keys = Ref::steal(PyMapping_Keys(obj));
    if (!keys) fail_python();
    Ref values = Ref::steal(PyMapping_Values(obj));
    if (!values) fail_python();
    // A size larger than the key list fails at the missing position; a smaller one leaves the
    // remaining entries out.
    Py_ssize_t n = PyMapping_Size(obj);
    if (n < 0) fail_python();
    std::vector<JsonObject::Entry> entries;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref key = Ref::steal(PySequence_GetItem(keys.get(), i));
      if (!key) fail_python();
      // Keys are not turned into text: {1: "a"} is refused rather than stored under "1".
      if (!PyUnicode_Check(key.get())) throw cast_failure(key.get(), "str");
      std::string text = utf8_of(key.get());
      Ref value = Ref::steal(PySequence_GetItem(values.get(), i));
      if (!value) fail_python();
      entries.emplace_back(std::move(text), convert(value.get()));
    }
    return JsonValue(JsonObject::from_entries(std::move(entries)));
  }

  int depth_ = 0;
};

// Passes a new reference through, turning a null result into ConversionError.
PyObject* checked(PyObject* made) {
  if (!made) fail_python();
  return made;
}

}  // namespace

JsonValue python_to_json(PyObject* obj) { return Converter().convert(obj); }

PyObject* json_to_python(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: return new_none();
    case JsonValue::Kind::Bool: return new_bool(value.as_bool());
    case JsonValue::Kind::Number: {
      const JsonNumber& n = value.as_number();
      // The stored kind picks the Python type, so 1 comes back as int and 1.0 as float.
      switch (n.kind()) {
        case JsonNumber::Kind::Unsigned: return checked(PyLong_FromUnsignedLongLong(n.as_unsigned()));
        case JsonNumber::Kind::Negative: return checked(PyLong_FromLongLong(n.as_negative()));
        case JsonNumber::Kind::Float: return checked(PyFloat_FromDouble(n.as_double()));
      }
      break;
    }
    case JsonValue::Kind::String: {
      const std::string& s = value.as_string();
      return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case JsonValue::Kind::Array: {
      const JsonArray& items = value.as_array();
      return new_list(items.size(), [&](std::size_t i) { return json_to_python(items[i]); });
    }
    case JsonValue::Kind::Object: {
      // The Ref drops the half-filled dict if an entry throws; release() hands the finished one to
      // the caller.
      Ref dict = Ref::steal(checked(PyDict_New()));
      for (const auto& [key, item] : value.as_object()) dict_from_entries(dict.get(), key, item);
      return dict.release();
    }
  }
  // Reached only when a kind matches none of the cases above.
  throw InternalFailure("unknown kind of stored value");
}

void dict_from_entries(PyObject* dict, std::string_view key, const JsonValue& value) {
  Ref k = Ref::steal(checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))));
  Ref v = Ref::steal(json_to_python(value));
  // PyDict_SetItem takes references of its own, so k and v still release theirs. A key already in
  // the dict gets the new value.
  if (PyDict_SetItem(dict, k.get(), v.get()) < 0) fail_python();
}

PyObject* metadata_to_dict(const MetadataMap& map) {
  // Python dicts keep insertion order, so filling in map order is enough to preserve it.
  Ref dict = Ref::steal(checked(PyDict_New()));
  for (const MetadataMap::Entry& e : map) dict_from_entries(dict.get(), e.key, e.value);
  return dict.release();
}

JsonValue convert_value(PyObject* obj) {
  try {
    return python_to_json(obj);
  } catch (ConversionError& e) {
    // Only ConversionError is translated; other exceptions pass through as they are.
    throw PyError(PyExc_ValueError, "Failed to convert value: " + e.text);
  }
}

}  // namespace tessaril::py
