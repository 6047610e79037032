#include "python/config/stored_value.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "config/stored_value.hpp"
#include "python/config/conversion.hpp"

namespace tessaril::py {

namespace {

Ref checked(PyObject* made) {
  if (!made) fail_python();
  return Ref::steal(made);
}

Ref new_text(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A container being filled: a list, or a dict and the key of its next item.
struct Open {
  Ref container;
  Ref key;
};

// The containers being filled, innermost last: the first few in place, so
// that reading a value allocates nothing of its own unless it is deep.
class OpenStack {
 public:
  bool empty() const { return size_ == 0; }
  Open& back() { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }
  void push(Ref container) {
    if (size_ < kInline) {
      inline_[size_] = Open{std::move(container), Ref()};
    } else {
      more_.push_back(Open{std::move(container), Ref()});
    }
    ++size_;
  }
  // Takes the innermost container off the stack.
  Ref pop() {
    Ref container = std::move(back().container);
    back().key = Ref();
    if (size_ > kInline) more_.pop_back();
    --size_;
    return container;
  }

 private:
  static constexpr std::size_t kInline = 8;
  Open inline_[kInline];
  std::size_t size_ = 0;
  std::vector<Open> more_;
};

// The object for a scalar token, or nothing for a container token.
Ref scalar(const stored::Token& t) {
  using Kind = stored::Token::Kind;
  switch (t.kind) {
    case Kind::Null: return Ref::borrow(Py_None);
    case Kind::False: return Ref::borrow(Py_False);
    case Kind::True: return Ref::borrow(Py_True);
    case Kind::Unsigned:
      return checked(t.bits < (1u << 16) ? PyLong_FromLong(static_cast<long>(t.bits)) : PyLong_FromUnsignedLongLong(t.bits));
    case Kind::Negative: return checked(PyLong_FromLongLong(static_cast<long long>(t.bits)));
    case Kind::Float: {
      double d;
      std::memcpy(&d, &t.bits, sizeof d);
      return checked(PyFloat_FromDouble(d));
    }
    case Kind::String: return new_text(t.text);
    default: return Ref();
  }
}

// The object for the scalar token at `p`, told by its tag alone; nothing
// for a container token.
Ref scalar_at(const std::uint8_t* p) {
  using namespace stored;
  const std::uint8_t tag = *p;
  if (tag >= kShortString && tag < kShortKey) {
    return new_text(std::string_view(reinterpret_cast<const char*>(p + 1), tag & kShortLimit));
  }
  switch (tag) {
    // Below 2^16 a value fits any long, whose conversion is the direct one.
    case kUnsigned8: return checked(PyLong_FromLong(static_cast<long>(p[1])));
    case kUnsigned16: return checked(PyLong_FromLong(static_cast<long>(load_le<2>(p + 1))));
    case kFloat: return checked(PyFloat_FromDouble(std::bit_cast<double>(load_le<8>(p + 1))));
    default: {
      Token t;
      next_token(p, t);
      return scalar(t);
    }
  }
}

// Reads the value at `p`, a container, with `open` (empty on entry) holding
// the containers being filled, and returns it; `p` is left after the value.
// Short keys and strings, most tokens, are told by their tag before the
// token is decoded.
Ref build(const std::uint8_t*& p, OpenStack& open) {
  using Kind = stored::Token::Kind;
  stored::Token t;
  for (;;) {
    Ref value;
    const std::uint8_t tag = *p;
    if (tag >= stored::kShortString) {
      const std::string_view text(reinterpret_cast<const char*>(p + 1), tag & stored::kShortLimit);
      p += 1 + text.size();
      if (tag >= stored::kShortKey) {
        open.back().key = new_text(text);
        continue;
      }
      value = new_text(text);
    } else {
      p = stored::next_token(p, t);
      switch (t.kind) {
        case Kind::Key:
          open.back().key = new_text(t.text);
          continue;
        case Kind::ArrayBegin:
          open.push(checked(PyList_New(0)));
          continue;
        case Kind::ObjectBegin:
          open.push(checked(PyDict_New()));
          continue;
        case Kind::ArrayEnd:
        case Kind::ObjectEnd:
          value = open.pop();
          break;
        default:
          value = scalar(t);
          break;
      }
    }
    if (open.empty()) return value;
    Open& top = open.back();
    if (top.key) {
      if (PyDict_SetItem(top.container.get(), top.key.get(), value.get()) < 0) fail_python();
      top.key = Ref();
    } else if (PyList_Append(top.container.get(), value.get()) < 0) {
      fail_python();
    }
  }
}

}  // namespace

PyObject* stored_to_python(const std::uint8_t* p) {
  // A scalar, the usual parameter, without the walk.
  if (Ref value = scalar_at(p)) return value.release();
  OpenStack open;
  return build(p, open).release();
}

PyObject* stored_params_to_dict(const StoredParams& params) {
  // Entry by entry: most values are scalars, read without the walk, which
  // only a container value starts.
  Ref dict = checked(PyDict_New());
  std::optional<OpenStack> open;
  const std::uint8_t* p = params.begin;
  stored::Token t;
  while (p != params.end) {
    p = stored::next_token(p, t);
    Ref key = new_text(t.text);
    Ref value;
    const std::uint8_t* const next = stored::next_token(p, t);
    if (t.kind == stored::Token::Kind::ArrayBegin || t.kind == stored::Token::Kind::ObjectBegin) {
      if (!open) open.emplace();
      value = build(p, *open);
    } else {
      value = scalar(t);
      p = next;
    }
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) fail_python();
  }
  return dict.release();
}

}  // namespace tessaril::py
