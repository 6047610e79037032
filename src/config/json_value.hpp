// Free-form configuration values: parameters of a model configuration and
// metadata of a graph node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaril {

// Nesting limit of a value tree. Conversion from Python refuses deeper input.
// The walks of a value that need no Python (copy, destruction, the stored
// form and its writer) keep their own stacks and use no call frame per level.
inline constexpr int kMaxJsonDepth = 1000;

// An integer from -2^63 to 2^64-1, or a finite double. 1 and 1.0 are distinct.
class JsonNumber {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };

  static JsonNumber from_unsigned(std::uint64_t v) { return JsonNumber(Kind::Unsigned, {.u = v}); }
  // Only values below zero; a non-negative integer is always unsigned.
  static JsonNumber from_negative(std::int64_t v) { return JsonNumber(Kind::Negative, {.i = v}); }
  static JsonNumber from_double(double v) { return JsonNumber(Kind::Float, {.d = v}); }

  Kind kind() const { return kind_; }
  std::uint64_t as_unsigned() const { return bits_.u; }
  std::int64_t as_negative() const { return bits_.i; }
  double as_double() const { return bits_.d; }

 private:
  union Bits {
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  JsonNumber(Kind k, Bits b) : kind_(k), bits_(b) {}

  Kind kind_;
  Bits bits_;
};

class JsonValue;

// Map from UTF-8 key to value, entries kept sorted by key bytes (unsigned
// comparison, which std::string's ordering already is), keys unique.
class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;

  JsonObject() = default;

  // Builds an object from entries in any order; of equal keys the later wins.
  static JsonObject from_entries(std::vector<Entry> entries);

  // Sets `key` to `value`, replacing an existing entry of the same key.
  void insert_or_assign(std::string key, JsonValue value);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  friend class JsonValue;
  std::vector<Entry> entries_;
};

using JsonArray = std::vector<JsonValue>;

// One of null, boolean, number, string, array or object.
class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(JsonNumber n) : v_(n) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(JsonArray a) : v_(std::move(a)) {}
  explicit JsonValue(JsonObject o) : v_(std::move(o)) {}

  // Copying and destruction visit nested containers from a list of their
  // own, not by recursion, so a deep value needs no deep call stack.
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept = default;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }

 private:
  bool is_container() const { return kind() == Kind::Array || kind() == Kind::Object; }
  // True for a container holding a container that is not empty.
  bool holds_nested() const;
  // An empty container of `source`'s kind with room for its elements; the
  // scalar elements are copied, container elements are left empty and
  // listed in `pending` (source, copy) to be filled later.
  static void copy_level(const JsonValue& source, JsonValue& copy,
                         std::vector<std::pair<const JsonValue*, JsonValue*>>& pending);

  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

}  // namespace tessaril
