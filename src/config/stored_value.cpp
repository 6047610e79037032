/*
 * Serializes a JsonValue tree into the flat token sequence that next_token reads back. Each helper
 * appends to the end of the caller's string and leaves earlier bytes alone, so the order of calls
 * is the order of tokens. append_value drives the others, and append_text also serves callers that
 * write a parameter's key before its value.
 */
#include "config/stored_value.hpp"

#include <vector>

namespace tessaril::stored {

namespace {

// Takes the first n bytes of v in memory, which are its low bytes only on a little-endian target:
// 0x1234 with n = 2 gives 34 12. n must not exceed 8.
void append_le(std::string& out, std::uint64_t v, std::size_t n) {
  char bytes[8];
  std::memcpy(bytes, &v, sizeof bytes);
  out.append(bytes, n);
}

void append_tag(std::string& out, Tag tag) { out.push_back(static_cast<char>(tag)); }

void append_number(std::string& out, const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned: {
      const std::uint64_t u = n.as_unsigned();
      // The narrowest width that holds the value is chosen: 255 takes two bytes with its tag, 256
      // takes three.
      if (u <= 0xFF) {
        append_tag(out, kUnsigned8);
        append_le(out, u, 1);
      } else if (u <= 0xFFFF) {
        append_tag(out, kUnsigned16);
        append_le(out, u, 2);
      } else if (u <= 0xFFFFFFFF) {
        append_tag(out, kUnsigned32);
        append_le(out, u, 4);
      } else {
        append_tag(out, kUnsigned64);
        append_le(out, u, 8);
      }
      return;
    }
    case JsonNumber::Kind::Negative:
      append_tag(out, kNegative);
      append_le(out, static_cast<std::uint64_t>(n.as_negative()), 8);
      return;
    case JsonNumber::Kind::Float: {
      const double d = n.as_double();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      append_tag(out, kFloat);
      append_le(out, bits, 8);
      return;
    }
  }
}

}  // namespace

void append_text(std::string& out, std::string_view text, bool key) {
  // An offset is kept, not a pointer, because resize may move the buffer.
  const std::size_t at = out.size();
  out.resize(at + text_size(text));
  put_text(reinterpret_cast<std::uint8_t*>(out.data()) + at, text, key);
}

// For {"a":[1]} the bytes are 0B 81 61 09 03 01 0A 0C.
void append_value(std::string& out, const JsonValue& root) {
  // Containers being written and the position of their next element.
  struct Open {
    const JsonValue* container;
    std::size_t next;
  };
  std::vector<Open> open;
  const JsonValue* v = &root;
  while (v != nullptr) {
    switch (v->kind()) {
      case JsonValue::Kind::Null: append_tag(out, kNull); break;
      case JsonValue::Kind::Bool: append_tag(out, v->as_bool() ? kTrue : kFalse); break;
      case JsonValue::Kind::Number: append_number(out, v->as_number()); break;
      case JsonValue::Kind::String: append_text(out, v->as_string(), false); break;
      case JsonValue::Kind::Array:
        append_tag(out, kArrayBegin);
        open.push_back({v, 0});
        break;
      case JsonValue::Kind::Object:
        append_tag(out, kObjectBegin);
        open.push_back({v, 0});
        break;
    }
    // The next value to write: the next element of the innermost open
    // container, closing the containers that have none left.
    v = nullptr;
    // After a scalar at the end of nested containers this closes several levels in one go; with
    // none left open, v stays null and the outer loop ends.
    while (!open.empty()) {
      Open& top = open.back();
      if (top.container->kind() == JsonValue::Kind::Array) {
        const JsonArray& array = top.container->as_array();
        if (top.next < array.size()) {
          v = &array[top.next++];
          break;
        }
        append_tag(out, kArrayEnd);
      } else {
        const JsonObject& object = top.container->as_object();
        if (top.next < object.size()) {
          const JsonObject::Entry& entry = object[top.next++];
          // The key goes out now, so that its value's tokens follow it directly.
          append_text(out, entry.first, true);
          v = &entry.second;
          break;
        }
        append_tag(out, kObjectEnd);
      }
      open.pop_back();
    }
  }
}

}  // namespace tessaril::stored
