#include "python/config/conversion.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "config/canonical_json.hpp"
#include "python/frame/args.hpp"
#include "python/frame/error.hpp"
#include "python/frame/once.hpp"

namespace tessaril::py {

namespace {

// An exception that is no Exception (KeyboardInterrupt, SystemExit, ...) is no
// reason to refuse the value: it leaves the conversion as itself, traceback
// included.
void propagate_interrupt() {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw PyError::fetch();
}

// The pending Python exception as conversion text: "{type}: {str()}".
ConversionError from_python_error() {
  propagate_interrupt();
  PyError err = PyError::fetch();
  Ref exc = err.value();
  std::string name;
  if (!exc || !type_qualname(Py_TYPE(exc.get()), name)) name = "<unknown>";
  return ConversionError{name + ": " + (exc ? exception_text(exc.get()) : err.text())};
}

}  // namespace

// Call only while a Python exception is pending, since the text is made from it.
[[noreturn]] void fail_python() { throw from_python_error(); }

namespace {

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

// isinstance(obj, cls); an Exception raised by the test is reported as
// unraisable and the test counts as false.
bool is_instance(PyObject* obj, PyObject* cls) {
  int r = PyObject_IsInstance(obj, cls);
  if (r < 0) {
    propagate_interrupt();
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

// Passes a new reference through, turning a null result into ConversionError.
PyObject* checked(PyObject* made) {
  if (!made) fail_python();
  return made;
}

PyObject* text_object(std::string_view utf8) {
  return checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

// The open levels of a walk, each in a small allocation of its own. Closed
// levels are kept for the next level at the same depth, and when the walk ends
// they stay with the thread for its next walk (a walk started meanwhile, from
// Python code that this one runs, makes its own). So a walk allocates only on
// reaching a depth its thread has not reached before, never moves a level and
// never asks for a large block, however deep the value. A closed level drops
// what it holds at once. At most kMaxJsonDepth levels are ever open.
template <class T>
class LevelStack {
 public:
  LevelStack() = default;
  LevelStack(const LevelStack&) = delete;
  LevelStack& operator=(const LevelStack&) = delete;
  ~LevelStack() {
    if (!in_use_) return;
    // Levels still open when a walk is left by an exception go with their
    // contents, by plain destruction.
    delete_all(top_);
    Kept& k = kept();
    if (k.nodes) {
      delete_all(spare_);
    } else {
      k.nodes = spare_;
    }
  }

  bool empty() const { return top_ == nullptr; }
  std::size_t size() const { return depth_; }
  T& back() { return top_->level; }

  void push(T level) {
    if (!in_use_) {
      spare_ = std::exchange(kept().nodes, nullptr);
      in_use_ = true;
    }
    Node* node = spare_;
    if (node) {
      spare_ = node->below;
      node->level = std::move(level);
    } else {
      node = new Node{std::move(level), nullptr};
    }
    node->below = std::exchange(top_, node);
    ++depth_;
  }

  void pop() {
    Node* node = std::exchange(top_, top_->below);
    node->level = T{};
    node->below = std::exchange(spare_, node);
    --depth_;
  }

 private:
  struct Node {
    T level;
    Node* below;
  };
  // The closed levels a thread keeps between walks; they hold nothing.
  struct Kept {
    Node* nodes = nullptr;
    ~Kept() { delete_all(nodes); }
  };

  static Kept& kept() {
    thread_local Kept k;
    return k;
  }

  static void delete_all(Node* list) {
    while (list) delete std::exchange(list, list->below);
  }

  Node* top_ = nullptr;
  Node* spare_ = nullptr;
  std::size_t depth_ = 0;
  bool in_use_ = false;  // the thread's kept levels are taken, on the first push
};

// The kinds that python_to_json tells apart by the type alone, without running
// Python code.
enum class TypeKind : std::uint8_t { None, Bool, Int, ListOrTuple, Dict, Str, Bytes, ByteArray, Float, Set, Other };

// The type tests in their order: the None object, exactly bool, then int,
// list or tuple, dict, str and bytes by type flags (one read of the flags),
// then bytearray, float, and frozenset or set as subtypes.
TypeKind kind_of(PyObject* obj) {
  if (obj == Py_None) return TypeKind::None;
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyBool_Type) return TypeKind::Bool;
  unsigned long flags = PyType_GetFlags(type);
  if (flags & Py_TPFLAGS_LONG_SUBCLASS) return TypeKind::Int;
  if (flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) return TypeKind::ListOrTuple;
  if (flags & Py_TPFLAGS_DICT_SUBCLASS) return TypeKind::Dict;
  if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) return TypeKind::Str;
  if (flags & Py_TPFLAGS_BYTES_SUBCLASS) return TypeKind::Bytes;
  if (PyByteArray_Check(obj)) return TypeKind::ByteArray;
  if (PyFloat_Check(obj)) return TypeKind::Float;
  if (PyAnySet_Check(obj)) return TypeKind::Set;
  return TypeKind::Other;
}

// One container being read by python_to_json: where its items come from, the
// position reached and the items converted so far. The walk keeps these on a
// stack of its own instead of recursing, so a value nested up to the limit
// needs no more native stack than a flat one.
struct Level {
  enum class Source : std::uint8_t { Positions, Iterator, Entries };

  Source source = Source::Positions;
  bool canonical_order = false;  // a set or frozenset: items sorted when done
  Ref from;                      // the sequence, the iterator or the key list
  Ref values;                    // Entries: the value list
  Py_ssize_t length = 0;         // Positions and Entries
  Py_ssize_t next = 0;
  JsonArray items;                         // Positions and Iterator
  std::vector<JsonObject::Entry> entries;  // Entries

  // Where the item taken last goes.
  JsonValue& last_slot() { return source == Source::Entries ? entries.back().second : items.back(); }
};

// The elements of a set in one order for every process and whatever the
// set's history: the byte order (unsigned) of each element's canonical JSON
// text. Elements with the same text are equal values; the stable sort keeps
// them in the order they came.
JsonArray canonically_ordered(JsonArray items) {
  std::size_t n = items.size();
  if (n < 2) return items;
  // All texts in one buffer. The first 8 bytes of each, big-endian and padded
  // with zeros (a text never holds a raw zero byte), decide most comparisons.
  struct Key {
    std::uint64_t prefix;
    std::size_t begin, end;
  };
  std::string texts;
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t begin = texts.size();
    if (!write_json_value(items[i], texts)) throw InternalFailure("a stored value has no JSON text");
    std::uint64_t prefix = 0;
    for (std::size_t at = begin; at < begin + 8; ++at) {
      prefix = (prefix << 8) | (at < texts.size() ? static_cast<unsigned char>(texts[at]) : 0u);
    }
    keys[i] = Key{prefix, begin, texts.size()};
  }
  std::string_view all(texts);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    return all.substr(x.begin, x.end - x.begin) < all.substr(y.begin, y.end - y.begin);
  });
  JsonArray sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  return sorted;
}

class Converter {
 public:
  JsonValue run(PyObject* root) {
    JsonValue result;
    TypeKind kind = kind_of(root);
    if (scalar(root, kind, [&](auto&&... args) { result = JsonValue(std::forward<decltype(args)>(args)...); })) {
      return result;
    }
    container(root, kind);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      TypeKind child_kind;
      if (Ref child = next_container(level, child_kind)) {
        container(child.get(), child_kind);
      } else {
        JsonValue made = close(level);
        levels_.pop();
        (levels_.empty() ? result : levels_.back().last_slot()) = std::move(made);
      }
    }
    return result;
  }

 private:
  // For a value that holds no other (null, boolean, integer, string, float),
  // passes the new value's constructor arguments to `emit` and returns true;
  // refuses bytes and bytearray; returns false for anything else.
  template <class Emit>
  static bool scalar(PyObject* obj, TypeKind kind, Emit&& emit) {
    switch (kind) {
      case TypeKind::None: emit(); return true;
      case TypeKind::Bool: emit(obj == Py_True); return true;
      case TypeKind::Int: emit(integer(obj)); return true;
      case TypeKind::Str: emit(utf8_of(obj)); return true;
      case TypeKind::Bytes: throw ConversionError{"invalid type: byte array, expected any valid JSON value"};
      case TypeKind::ByteArray: throw cast_failure(obj, "bytes");
      case TypeKind::Float: {
        double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) fail_python();
        if (std::isfinite(d)) {
          emit(JsonNumber::from_double(d));
        } else {
          emit();
        }
        return true;
      }
      case TypeKind::ListOrTuple:
      case TypeKind::Dict:
      case TypeKind::Set:
      case TypeKind::Other: return false;
    }
    return false;
  }

  // Opens a level for a value that scalar() left, whose value goes into the
  // slot made for it when the level closes; or refuses the value. Only here
  // do the type tests run Python code: the isinstance tests against
  // collections.abc.
  void container(PyObject* obj, TypeKind kind) {
    switch (kind) {
      case TypeKind::ListOrTuple:
        check_depth();
        positions(obj, length_of(obj));
        return;
      case TypeKind::Dict:
        check_depth();
        entries(obj);
        return;
      case TypeKind::Set:
        check_depth();
        if (is_sequence(obj)) {
          checked_positions(obj);
        } else {
          iterated(obj);
        }
        levels_.back().canonical_order = true;
        return;
      default: break;
    }
    if (is_sequence(obj)) {
      check_depth();
      checked_positions(obj);
    } else if (is_mapping(obj)) {
      check_depth();
      entries(obj);
    } else {
      std::string name;
      if (!type_qualname(Py_TYPE(obj), name)) name = "unknown";
      throw ConversionError{"unsupported type " + name};
    }
  }

  // Refuses to open one more level past the limit.
  void check_depth() const {
    if (levels_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      throw ConversionError{"nesting depth exceeds the limit of " + std::to_string(kMaxJsonDepth) + " levels"};
    }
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

  void open(Level::Source source, Ref from, Ref values, Py_ssize_t length) {
    levels_.push(Level{.source = source, .from = std::move(from), .values = std::move(values), .length = length});
  }

  // Opens a level over positions 0 .. n-1, after a second length read agrees.
  void positions(PyObject* obj, Py_ssize_t n) {
    Py_ssize_t again = length_of(obj);
    if (again != n) {
      throw ConversionError{"expected sequence of length " + std::to_string(n) + ", got " + std::to_string(again)};
    }
    open(Level::Source::Positions, Ref::borrow(obj), Ref(), n);
  }

  // An abstract sequence: its length, the sequence test again, its length again.
  void checked_positions(PyObject* obj) {
    Py_ssize_t n = length_of(obj);
    is_sequence(obj);
    positions(obj, n);
  }

  void iterated(PyObject* obj) {
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) fail_python();
    open(Level::Source::Iterator, std::move(it), Ref(), 0);
  }

  // keys(), values() and len(); the entries are then read by position.
  void entries(PyObject* obj) {
    Ref keys = Ref::steal(PyMapping_Keys(obj));
    if (!keys) fail_python();
    Ref values = Ref::steal(PyMapping_Values(obj));
    if (!values) fail_python();
    Py_ssize_t n = PyMapping_Size(obj);
    if (n < 0) fail_python();
    open(Level::Source::Entries, std::move(keys), std::move(values), n);
  }

  // Converts the level's scalar items as they come, up to its next item that
  // is none, for which it makes a slot (for an entry, under its key) and which
  // it returns; returns none when the level is complete.
  static Ref next_container(Level& level, TypeKind& kind) {
    auto item_slot = [&](auto&&... args) { level.items.emplace_back(std::forward<decltype(args)>(args)...); };
    switch (level.source) {
      case Level::Source::Positions:
        while (level.next < level.length) {
          Ref item = Ref::steal(PySequence_GetItem(level.from.get(), level.next++));
          if (!item) fail_python();
          kind = kind_of(item.get());
          if (!scalar(item.get(), kind, item_slot)) {
            level.items.emplace_back();
            return item;
          }
        }
        return Ref();
      case Level::Source::Iterator:
        while (Ref item = Ref::steal(PyIter_Next(level.from.get()))) {
          kind = kind_of(item.get());
          if (!scalar(item.get(), kind, item_slot)) {
            level.items.emplace_back();
            return item;
          }
        }
        if (PyErr_Occurred()) fail_python();
        return Ref();
      case Level::Source::Entries:
        while (level.next < level.length) {
          Ref key = Ref::steal(PySequence_GetItem(level.from.get(), level.next));
          if (!key) fail_python();
          if (!PyUnicode_Check(key.get())) throw cast_failure(key.get(), "str");
          std::string text = utf8_of(key.get());
          Ref value = Ref::steal(PySequence_GetItem(level.values.get(), level.next++));
          if (!value) fail_python();
          auto entry_slot = [&](auto&&... args) {
            level.entries.emplace_back(std::move(text), JsonValue(std::forward<decltype(args)>(args)...));
          };
          kind = kind_of(value.get());
          if (!scalar(value.get(), kind, entry_slot)) {
            entry_slot();
            return value;
          }
        }
        return Ref();
    }
    throw InternalFailure("unknown source of items");
  }

  // The value of a level whose items are all converted.
  static JsonValue close(Level& level) {
    if (level.source == Level::Source::Entries) return JsonValue(JsonObject::from_entries(std::move(level.entries)));
    return JsonValue(level.canonical_order ? canonically_ordered(std::move(level.items)) : std::move(level.items));
  }

  LevelStack<Level> levels_;
};

// One stored container being made into a Python object by json_to_python: the
// list or dict being filled and the position reached.
struct OutLevel {
  const JsonArray* array = nullptr;  // one of these two is set
  const JsonObject* object = nullptr;
  Ref made;
  std::size_t next = 0;                                         // arrays
  decltype(std::declval<const JsonObject&>().begin()) entry{};  // objects
  Ref key;                                                      // objects: key of the value being made
};

class Builder {
 public:
  PyObject* run(const JsonValue& root) {
    if (PyObject* made = scalar(root)) return made;
    Ref result;
    open(root);
    while (!levels_.empty()) {
      OutLevel& level = levels_.back();
      if (const JsonValue* child = next_container(level)) {
        open(*child);
      } else {
        Ref made = std::move(level.made);
        levels_.pop();
        if (levels_.empty()) {
          result = std::move(made);
        } else {
          place(levels_.back(), std::move(made));
        }
      }
    }
    return result.release();
  }

 private:
  // A new object for a value that holds no other, or null for an array or
  // object.
  static PyObject* scalar(const JsonValue& value) {
    switch (value.kind()) {
      case JsonValue::Kind::Null: return new_none();
      case JsonValue::Kind::Bool: return new_bool(value.as_bool());
      case JsonValue::Kind::Number: {
        const JsonNumber& n = value.as_number();
        switch (n.kind()) {
          case JsonNumber::Kind::Unsigned: return checked(PyLong_FromUnsignedLongLong(n.as_unsigned()));
          case JsonNumber::Kind::Negative: return checked(PyLong_FromLongLong(n.as_negative()));
          case JsonNumber::Kind::Float: return checked(PyFloat_FromDouble(n.as_double()));
        }
        throw InternalFailure("unknown kind of stored number");
      }
      case JsonValue::Kind::String: return text_object(value.as_string());
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object: return nullptr;
    }
    throw InternalFailure("unknown kind of stored value");
  }

  // Opens a level for an array or object with its new list or dict.
  void open(const JsonValue& value) {
    if (value.kind() == JsonValue::Kind::Array) {
      const JsonArray& items = value.as_array();
      Ref list = Ref::steal(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
      levels_.push(OutLevel{.array = &items, .object = nullptr, .made = std::move(list)});
    } else {
      const JsonObject& entries = value.as_object();
      Ref dict = Ref::steal(checked(PyDict_New()));
      levels_.push(OutLevel{.array = nullptr, .object = &entries, .made = std::move(dict), .entry = entries.begin()});
    }
  }

  // Makes the level's scalar elements as they come, up to its next element
  // that is none, which it returns; returns null when the level is complete.
  // For an object each key is made before its value.
  static const JsonValue* next_container(OutLevel& level) {
    if (level.object) {
      while (level.entry != level.object->end()) {
        const auto& [key, item] = *level.entry++;
        level.key = Ref::steal(text_object(key));
        PyObject* made = scalar(item);
        if (!made) return &item;
        place(level, Ref::steal(made));
      }
      return nullptr;
    }
    while (level.next < level.array->size()) {
      const JsonValue& item = (*level.array)[level.next++];
      PyObject* made = scalar(item);
      if (!made) return &item;
      PyList_SetItem(level.made.get(), static_cast<Py_ssize_t>(level.next - 1), made);
    }
    return nullptr;
  }

  // Puts a made element into the level's list or dict, at the element last
  // taken.
  static void place(OutLevel& level, Ref made) {
    if (level.object) {
      if (PyDict_SetItem(level.made.get(), level.key.get(), made.get()) < 0) fail_python();
    } else {
      PyList_SetItem(level.made.get(), static_cast<Py_ssize_t>(level.next - 1), made.release());
    }
  }

  LevelStack<OutLevel> levels_;
};

}  // namespace

JsonValue python_to_json(PyObject* obj) { return Converter().run(obj); }

PyObject* json_to_python(const JsonValue& value) { return Builder().run(value); }

void dict_from_entries(PyObject* dict, std::string_view key, const JsonValue& value) {
  Ref k = Ref::steal(text_object(key));
  Ref v = Ref::steal(json_to_python(value));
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
