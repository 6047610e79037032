/*
 * Builds Python type objects from class definitions and publishes each through a TypeCell.
 * initialize_type installs the type pointer first, then makes and sets the class attributes, and
 * raises `ready` last, because an attribute's value may itself be an instance that needs the type.
 * Threads may race through these steps: one type wins the cell, and a thread that re-enters while
 * setting attributes gets the unfinished type back instead of recursing. The remaining functions
 * add names to a module and report failures of type creation and deallocation.
 */
#include "python/frame/object.hpp"

#include <algorithm>
#include <memory>

#include "python/frame/args.hpp"

namespace tessaril::py {

namespace {

// RuntimeError(message) whose __cause__ is `cause`.
PyError runtime_error_caused_by(const std::string& message, PyError&& cause) {
  Ref exc = PyError(PyExc_RuntimeError, message).value();
  if (!exc) return PyError::fetch();
  PyException_SetCause(exc.get(), cause.value().release());
  return PyError::from_exception(std::move(exc));
}

// Produces a chain of three: for attribute `BAR` of class `Foo`, "An error occurred while
// initializing class Foo" is caused by the same phrase for `Foo.BAR`, which is caused by the
// original error.
PyError attribute_failure(const ClassDefinition& def, const std::string& what, PyError&& cause) {
  PyError inner = runtime_error_caused_by("An error occurred while initializing `" + std::string(def.name) + "." +
                                              what + "`",
                                          std::move(cause));
  return runtime_error_caused_by("An error occurred while initializing class " + std::string(def.name),
                                 std::move(inner));
}

// This thread's place in a cell's list of threads setting class attributes,
// left on every path out.
class SettingMark {
 public:
  explicit SettingMark(TypeCell& cell) : cell_(cell) {}
  SettingMark(const SettingMark&) = delete;
  SettingMark& operator=(const SettingMark&) = delete;

  // Enters the list; false when this thread is already in it.
  bool enter() {
    // The mutex covers only the list access, not the making of attributes, so no Python code runs
    // while it is held.
    std::lock_guard lock(cell_.mutex);
    auto me = std::this_thread::get_id();
    if (std::find(cell_.setting.begin(), cell_.setting.end(), me) != cell_.setting.end()) return false;
    cell_.setting.push_back(me);
    entered_ = true;
    return true;
  }

  ~SettingMark() {
    // A nested mark that was refused must not remove the entry of the outer one, which belongs to
    // the same thread id.
    if (!entered_) return;
    std::lock_guard lock(cell_.mutex);
    auto me = std::this_thread::get_id();
    cell_.setting.erase(std::remove(cell_.setting.begin(), cell_.setting.end(), me), cell_.setting.end());
  }

 private:
  TypeCell& cell_;
  bool entered_ = false;
};

// Makes and sets the class attributes. Returns false when this thread is
// already doing so further up its stack (the attributes' own objects need
// the type object).
bool set_class_attributes(TypeCell& cell, const ClassDefinition& def, PyTypeObject* type) {
  SettingMark mark(cell);
  if (!mark.enter()) return false;
  // All values are made before the first is set, so a failing make() leaves the type without any
  // attribute from this attempt.
  std::vector<Ref> values;
  values.reserve(def.attributes.size());
  for (const ClassAttribute& attr : def.attributes) {
    // Only these two exception types are wrapped. Anything else, a forced unwind included, passes
    // through without a handler here catching it.
    try {
      values.push_back(Ref::steal(attr.make()));
    } catch (PyError& e) {
      throw attribute_failure(def, attr.name, std::move(e));
    } catch (const std::bad_alloc&) {
      throw attribute_failure(def, attr.name, PyError::no_memory());
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def.attributes[i].name, values[i].get()) < 0) {
      throw attribute_failure(def, "__dict__", PyError::fetch());
    }
  }
  return true;
}

// What the interpreter reads from while a type object lives: once handed to
// PyType_FromSpec, kept for the rest of the process.
struct TypeTables {
  std::string qualified_name;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyType_Slot> slots;
};

}  // namespace

PyTypeObject* build_type_object(const ClassDefinition& def, int basic_size, destructor dealloc) {
  // The interpreter is given addresses inside these tables, so they live on the heap. Until the
  // hand-over the unique_ptr frees them should an allocation throw.
  auto tables = std::make_unique<TypeTables>();
  TypeTables& t = *tables;
  // PyType_FromSpec splits at the last dot: "builtins.Foo" yields `__module__` "builtins" and
  // `__name__` "Foo".
  t.qualified_name = std::string("builtins.") + def.name;
  t.methods = def.methods;
  // The null entry ends the array for the interpreter. It also means a size of 1 stands for no
  // methods, which the checks below use. The address is taken only after this push, since growing
  // the vector could move its storage.
  t.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  t.getters = def.getters;
  t.getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  // The 6 extra places are for doc, base, methods, getset, dealloc and the terminating zero slot.
  t.slots.reserve(def.slots.size() + 6);
  if (def.doc && *def.doc) t.slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  t.slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (t.methods.size() > 1) t.slots.push_back({Py_tp_methods, t.methods.data()});
  if (t.getters.size() > 1) t.slots.push_back({Py_tp_getset, t.getters.data()});
  bool has_constructor = false;
  for (const PyType_Slot& s : def.slots) {
    t.slots.push_back(s);
    has_constructor = has_constructor || s.slot == Py_tp_new;
  }
  t.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  t.slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without this flag a class that declares no constructor would inherit object's `__new__`, and
  // Python code could create instances whose C++ value was never constructed.
  if (!has_constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{t.qualified_name.c_str(), basic_size, 0, flags, t.slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  // The interpreter may keep pointers into the tables from here on, even for
  // a type it then refused, so they are never freed.
  tables.release();
  if (!type) throw PyError::fetch();
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* initialize_type(TypeCell& cell, const ClassDefinition& def, int basic_size, destructor dealloc) {
  PyTypeObject* type = cell.type.load(std::memory_order_acquire);
  if (!type) {
    PyTypeObject* made = build_type_object(def, basic_size, dealloc);
    PyTypeObject* expected = nullptr;
    // If another thread installed its type meanwhile, `expected` now holds that one. The type made
    // here is dropped and the winner used, so all threads share one type object.
    if (cell.type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      type = made;
    } else {
      Py_DECREF(reinterpret_cast<PyObject*>(made));
      type = expected;
    }
  }
  // False means an outer call on this thread is still setting the attributes, so `ready` is left
  // for that call to raise. If setting them throws, the type stays in the cell, and the next call
  // skips building and retries only the attributes.
  if (def.attributes.empty() || set_class_attributes(cell, def, type)) {
    cell.ready.store(true, std::memory_order_release);
  }
  return type;
}

void add_module_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is replaced by a new list; any other lookup error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError::fetch();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyError::fetch();
  } else if (!PyList_Check(all.get())) {
    throw PyError::cast(all.get(), "list");
  }
  Ref text = Ref::steal(new_str(name));
  if (PyList_Append(all.get(), text.get()) < 0) {
    throw InternalFailure("could not append __name__ to __all__: " + PyError::fetch().text());
  }
  if (PyObject_SetAttrString(module, name, value) < 0) throw PyError::fetch();
}

void type_unavailable(PyError&& error, const char* class_name) {
  // PyErr_WriteUnraisable reports and clears the current exception, so the error has to be
  // restored first. The InternalFailure thrown afterwards names just the class, leaving the Python
  // cause in that report.
  std::move(error).restore();
  PyErr_WriteUnraisable(nullptr);
  throw InternalFailure(std::string("failed to create type object for `") + class_name + "`");
}

void report_dealloc_failure() {
  // Deallocation may run while an exception is propagating: keep it.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Must run inside a catch handler, as this converts the C++ exception in flight. The fetch above
  // emptied the error state, so the report covers this failure alone; the saved exception, or
  // none, is put back afterwards.
  raise_current_exception();
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

}  // namespace tessaril::py
