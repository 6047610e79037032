#include "config/json_value.hpp"

#include <algorithm>

namespace tessaril {

namespace {

bool key_less(const JsonObject::Entry& a, const JsonObject::Entry& b) { return a.first < b.first; }

}  // namespace

JsonObject JsonObject::from_entries(std::vector<Entry> entries) {
  // Stability leaves equal keys in the order given, so the merge ends on the last: b=1, a=2, b=3
  // becomes a=2, b=3.
  std::stable_sort(entries.begin(), entries.end(), key_less);
  // Of a run of equal keys keep the last one given.
  JsonObject out;
  out.entries_.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.entries_.empty() && out.entries_.back().first == e.first) {
      out.entries_.back().second = std::move(e.second);
    } else {
      out.entries_.push_back(std::move(e));
    }
  }
  return out;
}

void JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const std::string& k) { return e.first < k; });
  // The end test comes first because `it` has no entry when every key is smaller.
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting before the first larger key preserves the order, but shifts all later entries.
    entries_.emplace(it, std::move(key), std::move(value));
  }
}

bool JsonValue::holds_nested() const {
  auto nested = [](const JsonValue& child) {
    if (child.kind() == Kind::Array) return !child.as_array().empty();
    if (child.kind() == Kind::Object) return !child.as_object().empty();
    return false;
  };
  if (kind() == Kind::Array) {
    for (const JsonValue& child : as_array()) {
      if (nested(child)) return true;
    }
  } else if (kind() == Kind::Object) {
    for (const auto& entry : as_object()) {
      if (nested(entry.second)) return true;
    }
  }
  return false;
}

JsonValue::~JsonValue() {
  // Destroying a container destroys its elements; one whose elements hold
  // containers of their own first hands them to a list, level by level, so
  // that each destruction below reaches at most two levels down.
  if (!is_container()) return;
  std::vector<JsonValue> pending;
  auto detach = [&pending](JsonValue& v) {
    auto take = [&pending](JsonValue& child) {
      if (!child.holds_nested()) return;
      try {
        pending.push_back(std::move(child));
      } catch (...) {
        // Without memory for the list the element is destroyed in place.
      }
    };
    if (v.kind() == Kind::Array) {
      for (JsonValue& child : std::get<JsonArray>(v.v_)) take(child);
    } else if (v.kind() == Kind::Object) {
      for (auto& entry : std::get<JsonObject>(v.v_).entries_) take(entry.second);
    }
  };
  detach(*this);
  while (!pending.empty()) {
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

void JsonValue::copy_level(const JsonValue& source, JsonValue& copy,
                           std::vector<std::pair<const JsonValue*, JsonValue*>>& pending) {
  auto element = [&pending](const JsonValue& from) {
    switch (from.kind()) {
      case Kind::Array: return JsonValue(JsonArray());
      case Kind::Object: return JsonValue(JsonObject());
      default: {
        JsonValue v;
        v.v_ = from.v_;  // a scalar or a string: no nesting
        return v;
      }
    }
  };
  if (source.kind() == Kind::Array) {
    const JsonArray& from = source.as_array();
    JsonArray& to = std::get<JsonArray>(copy.v_);
    to.reserve(from.size());
    for (const JsonValue& child : from) to.push_back(element(child));
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (from[i].is_container()) pending.emplace_back(&from[i], &to[i]);
    }
  } else {
    const JsonObject& from = source.as_object();
    std::vector<JsonObject::Entry>& to = std::get<JsonObject>(copy.v_).entries_;
    to.reserve(from.size());
    for (const auto& [key, child] : from) to.emplace_back(key, element(child));
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (from[i].second.is_container()) pending.emplace_back(&from[i].second, &to[i].second);
    }
  }
}

JsonValue::JsonValue(const JsonValue& other) {
  if (!other.is_container()) {
    v_ = other.v_;
    return;
  }
  // Built in a local first: should an allocation fail, the part built so far
  // is destroyed by ~JsonValue, without recursion.
  JsonValue built = other.kind() == Kind::Array ? JsonValue(JsonArray()) : JsonValue(JsonObject());
  // The elements of a container are placed before any of them is filled, so
  // the addresses listed stay valid.
  std::vector<std::pair<const JsonValue*, JsonValue*>> pending;
  copy_level(other, built, pending);
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    copy_level(*from, *to, pending);
  }
  v_ = std::move(built.v_);
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // The old content goes to a local, destroyed by ~JsonValue.
  JsonValue old(std::move(*this));
  v_ = std::move(other.v_);
  return *this;
}

}  // namespace tessaril
