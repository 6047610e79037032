// Python classes of the module: their descriptions, type objects and objects.
//
// A class is a tag type C with
//   using Value = ...;                           // the native value an object owns
//   static const ClassDefinition& definition();  // name, docstring and tables
// Objects are laid out as the interpreter's header, the value, then the
// object's borrow flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/frame/args.hpp"
#include "python/frame/entry.hpp"
#include "python/frame/error.hpp"
#include "python/frame/python.hpp"

namespace tessaril::py {

template <class C>
struct Object {
  PyObject_HEAD
  typename C::Value value;
  std::atomic<std::int64_t> borrow_flag;
};

template <class C>
Object<C>* object_cast(PyObject* obj) {
  return reinterpret_cast<Object<C>*>(obj);
}

// A class attribute, made once when the type object is built.
struct ClassAttribute {
  const char* name;
  PyObject* (*make)();  // a new reference; throws on failure
};

// Everything a class declares. Tables live as long as the process.
struct ClassDefinition {
  const char* name;  // the bare class name
  const char* doc;   // "Sig(...)\n--\n\ntext", or the text alone
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyType_Slot> slots;  // constructor and special slots
  std::vector<ClassAttribute> attributes;
};

// The process-wide cell of one class's type object. Nothing is stored in it
// before it is complete: a failed build or a failed setting of the class
// attributes leaves it as it was, and the next request tries again.
struct TypeCell {
  std::atomic<PyTypeObject*> type{nullptr};
  std::atomic<bool> ready{false};  // type built and class attributes set
  std::mutex mutex;                // guards `setting`
  std::vector<std::thread::id> setting;
};

// Builds a new type object from a definition (no caching). Throws PyError.
PyTypeObject* build_type_object(const ClassDefinition& def, int basic_size, destructor dealloc);

// The slow path of `type_object`: builds, stores and sets class attributes.
PyTypeObject* initialize_type(TypeCell& cell, const ClassDefinition& def, int basic_size, destructor dealloc);

template <class C>
void dealloc_object(PyObject* self);

template <class C>
constinit inline Immortal<TypeCell> g_type_cell;

template <class C>
TypeCell& type_cell() {
  return g_type_cell<C>.value;
}

// C's type object, built on first need. Throws PyError.
template <class C>
PyTypeObject* type_object() {
  TypeCell& cell = type_cell<C>();
  if (cell.ready.load(std::memory_order_acquire)) return cell.type.load(std::memory_order_relaxed);
  return initialize_type(cell, C::definition(), static_cast<int>(sizeof(Object<C>)), &dealloc_object<C>);
}

// Adds the name to `__all__`, then sets the module attribute.
void add_module_attribute(PyObject* module, const char* name, PyObject* value);

template <class C>
void register_class(PyObject* module) {
  add_module_attribute(module, C::definition().name, reinterpret_cast<PyObject*>(type_object<C>()));
}

// Allocates an object of `type` (C's type object) holding `value`. The
// classes have no subclasses, no instance dict and no cyclic garbage
// collection, so an object is a block from the object allocator whose
// header PyObject_Init fills (it also takes the reference that each object
// holds on its heap type); dealloc_object gives both back.
template <class C>
PyObject* allocate_object(PyTypeObject* type, typename C::Value&& value) {
  void* memory = PyObject_Malloc(sizeof(Object<C>));
  if (!memory) {
    PyErr_NoMemory();
    throw PyError::fetch();
  }
  auto* o = static_cast<Object<C>*>(memory);
  try {
    new (&o->value) typename C::Value(std::move(value));
  } catch (...) {
    PyObject_Free(memory);
    throw;
  }
  new (&o->borrow_flag) std::atomic<std::int64_t>(0);
  return PyObject_Init(reinterpret_cast<PyObject*>(o), type);
}

[[noreturn]] void type_unavailable(PyError&& error, const char* class_name);

// A new object of class C holding `value`; a new reference.
template <class C>
PyObject* create_object(typename C::Value value) {
  PyTypeObject* type;
  try {
    type = type_object<C>();
  } catch (PyError& e) {
    type_unavailable(std::move(e), C::definition().name);
  }
  return allocate_object<C>(type, std::move(value));
}

// A new list of new objects of class C, one per value, the values moved in.
template <class C, class Values>
PyObject* new_object_list(Values&& values) {
  return new_list(values.size(), [&](std::size_t i) { return create_object<C>(std::move(values[i])); });
}

void report_dealloc_failure();

template <class C>
void dealloc_object(PyObject* self) {
  EntryScope scope;
  try {
    using Value = typename C::Value;
    object_cast<C>(self)->value.~Value();
  } catch (...) {
    rethrow_forced_unwind();
    report_dealloc_failure();
  }
  PyTypeObject* type = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

}  // namespace tessaril::py
