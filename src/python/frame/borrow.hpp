// Borrowing the value of an object: shared to read it, exclusive to change it.
//
// Each object's borrow flag is 0 when free, n > 0 with n shared borrows held,
// and -1 with one exclusive borrow held. A borrow lasts at most one call and
// is released on every path out of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "python/frame/error.hpp"
#include "python/frame/object.hpp"

namespace tessaril::py {

using BorrowFlag = std::atomic<std::int64_t>;

inline bool take_shared(BorrowFlag& flag) {
  std::int64_t seen = flag.load(std::memory_order_relaxed);
  while (seen != -1) {
    if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

inline bool take_exclusive(BorrowFlag& flag) {
  std::int64_t expected = 0;
  return flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

inline void release_shared(BorrowFlag& flag) { flag.fetch_add(-1, std::memory_order_release); }
inline void release_exclusive(BorrowFlag& flag) { flag.store(0, std::memory_order_release); }

// Whether `obj` is an instance of class C; a pointer compare in the common case.
template <class C>
bool check_class(PyObject* obj) {
  PyTypeObject* type = type_object<C>();
  return Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type);
}

// `obj` as an object of class C, or null; builds no error.
template <class C>
Object<C>* downcast_argument(PyObject* obj) {
  return check_class<C>(obj) ? object_cast<C>(obj) : nullptr;
}

// A shared borrow of an object's value, held until the guard goes.
template <class C>
class Shared {
 public:
  explicit Shared(Object<C>* o) : obj_(o) {}
  Shared(Shared&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (obj_) release_shared(obj_->borrow_flag);
  }
  const typename C::Value& operator*() const { return obj_->value; }
  const typename C::Value* operator->() const { return &obj_->value; }

 private:
  Object<C>* obj_;
};

// An exclusive borrow of an object's value, held until the guard goes.
template <class C>
class Exclusive {
 public:
  explicit Exclusive(Object<C>* o) : obj_(o) {}
  Exclusive(Exclusive&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  ~Exclusive() {
    if (obj_) release_exclusive(obj_->borrow_flag);
  }
  typename C::Value& operator*() const { return obj_->value; }
  typename C::Value* operator->() const { return &obj_->value; }

 private:
  Object<C>* obj_;
};

// Shared borrow of `obj` as C, or null when it is not one or is exclusively
// borrowed; builds no error.
template <class C>
bool try_borrow(PyObject* obj, Object<C>*& out) {
  Object<C>* o = downcast_argument<C>(obj);
  if (!o || !take_shared(o->borrow_flag)) return false;
  out = o;
  return true;
}

template <class C>
Shared<C> borrow_self(PyObject* self) {
  Object<C>* o = downcast_argument<C>(self);
  if (!o) throw PyError::cast(self, C::definition().name);
  if (!take_shared(o->borrow_flag)) throw already_mutably_borrowed();
  return Shared<C>(o);
}

template <class C>
Exclusive<C> borrow_self_mut(PyObject* self) {
  Object<C>* o = downcast_argument<C>(self);
  if (!o) throw PyError::cast(self, C::definition().name);
  if (!take_exclusive(o->borrow_flag)) throw already_borrowed();
  return Exclusive<C>(o);
}

// A class-typed argument, borrowed shared for the rest of the call.
template <class C>
Shared<C> borrow_argument(PyObject* obj, const char* name) {
  Object<C>* o = downcast_argument<C>(obj);
  if (!o) throw PyError::cast(obj, C::definition().name).prefixed(name);
  if (!take_shared(o->borrow_flag)) throw already_mutably_borrowed().prefixed(name);
  return Shared<C>(o);
}

// A copy of a class-typed argument's value, taken under a short shared borrow.
template <class C>
typename C::Value extract_copy(PyObject* obj, const char* name) {
  Shared<C> borrowed = borrow_argument<C>(obj, name);
  return *borrowed;
}

}  // namespace tessaril::py
