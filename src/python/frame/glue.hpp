// Entry points generated from typed bodies, so that a class source declares
// each member in one line and writes only what the member does.
//
// The order of one call is fixed here: entry guard, argument binding, the
// receiver (class check, then its borrow), then the body, which takes its
// parameters in declaration order. The first step that throws ends the call.
#pragma once

#include "python/frame/args.hpp"
#include "python/frame/borrow.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/object.hpp"

namespace tessaril::py {

enum class Access { Shared, Exclusive };

template <class C, Access A>
auto borrow_receiver(PyObject* self) {
  if constexpr (A == Access::Exclusive) {
    return borrow_self_mut<C>(self);
  } else {
    return borrow_self<C>(self);
  }
}

namespace detail {

template <class C, Access A, const ArgumentDescription& D, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&] {
    Arguments a{};
    parse_arguments(D, args, nargs, kwnames, a);
    auto receiver = borrow_receiver<C, A>(self);
    return Body(*receiver, a);
  });
}

template <class C, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&] {
    auto receiver = borrow_self<C>(self);
    return Body(*receiver);
  });
}

template <auto Body>
PyObject* static_entry(PyObject*, PyObject*) {
  return guard<PyObject*>(nullptr, [] { return Body(); });
}

template <class C, const ArgumentDescription& D, auto Body>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard<PyObject*>(nullptr, [&] {
    Arguments a{};
    parse_arguments(D, args, kwargs, a);
    return allocate_object<C>(type, Body(a));
  });
}

template <class C, auto Body>
PyObject* getter_entry(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    auto receiver = borrow_self<C>(self);
    return Body(*receiver);
  });
}

template <class C, class R, auto Body>
R unary_entry(PyObject* self) {
  return guard<R>(R(-1), [&] {
    auto receiver = borrow_self<C>(self);
    return static_cast<R>(Body(*receiver));
  });
}

template <class C, auto Body>
PyObject* object_slot_entry(PyObject* self) {
  return guard<PyObject*>(nullptr, [&] {
    auto receiver = borrow_self<C>(self);
    return Body(*receiver);
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace detail

// An instance method with parameters: PyObject* Body(Value&, const Arguments&)
// (const Value& for a shared receiver).
template <class C, Access A, const ArgumentDescription& D, auto Body>
PyMethodDef method(const char* doc) {
  return {D.function_name, detail::as_cfunction(&detail::method_entry<C, A, D, Body>), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

// An instance method without parameters: PyObject* Body(const Value&).
template <class C, auto Body>
PyMethodDef method_noargs(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::noargs_entry<C, Body>), METH_NOARGS, doc};
}

// A static method without parameters: PyObject* Body().
template <auto Body>
PyMethodDef static_method(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::static_entry<Body>), METH_NOARGS | METH_STATIC, doc};
}

// A read-only property: PyObject* Body(const Value&).
template <class C, auto Body>
PyGetSetDef getter(const char* name, const char* doc) {
  return {name, &detail::getter_entry<C, Body>, nullptr, doc, nullptr};
}

// The constructor: Value Body(const Arguments&).
template <class C, const ArgumentDescription& D, auto Body>
PyType_Slot constructor() {
  return {Py_tp_new, reinterpret_cast<void*>(&detail::constructor_entry<C, D, Body>)};
}

// __repr__, __str__, __int__: PyObject* Body(const Value&).
template <int Slot, class C, auto Body>
PyType_Slot object_slot() {
  return {Slot, reinterpret_cast<void*>(&detail::object_slot_entry<C, Body>)};
}

// __len__: an integer count from Body(const Value&).
template <class C, auto Body>
PyType_Slot len_slot() {
  return {Py_mp_length, reinterpret_cast<void*>(&detail::unary_entry<C, Py_ssize_t, Body>)};
}

// __hash__: Body(const Value&) returns the hash, never -1.
template <class C, auto Body>
PyType_Slot hash_slot() {
  return {Py_tp_hash, reinterpret_cast<void*>(&detail::unary_entry<C, Py_hash_t, Body>)};
}

// __bool__: Body(const Value&) returns the truth value.
template <class C, auto Body>
PyType_Slot bool_slot() {
  return {Py_nb_bool, reinterpret_cast<void*>(&detail::unary_entry<C, int, Body>)};
}

}  // namespace tessaril::py
