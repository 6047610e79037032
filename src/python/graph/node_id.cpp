// NodeId: an immutable, hashable wrapper around an unsigned 64-bit id.
#include "python/classes.hpp"
#include "python/frame/glue.hpp"

namespace tessaril::py {

namespace {

using Id = std::uint64_t;

constexpr const char* kDoc =
    "NodeId(value)\n--\n\n"
    "Unique identifier for a graph node.\n"
    "\n"
    "BuildGraph.add_node assigns 1, 2, 3, ... in the order nodes are added; an\n"
    "identifier can also be made from any integer from 0 to 2**64 - 1. Identifiers\n"
    "compare and hash by value, so they serve as dictionary keys.\n"
    "\n"
    "Example:\n"
    "    >>> a = graph.add_node(\"encoder\", config)\n"
    "    >>> a == NodeId(1)\n"
    "    True\n";

constexpr const char* kNewParameters[] = {"value"};
constexpr ArgumentDescription kNew{"NodeId", "__new__", kNewParameters, 1};

// Accepts 0 as well, although `add_node` starts at 1; whether a graph has a node with this number
// is not looked at.
Id construct(const Arguments& a) { return extract_u64(a[0], "value"); }

// Serves both the `value` getter and `int()`. The number stays unsigned, so identifiers from 2**63
// up do not turn negative.
PyObject* value(const Id& id) { return new_u64(id); }

// With a 64-bit Py_hash_t, 5 hashes to 5, while 2**64 - 1 casts to -1 and is moved to -2. That is
// also the hash of 2**64 - 2; the collision is harmless because equality tells the two apart.
Py_hash_t hash(const Id& id) {
  // The value itself; -1 is the interpreter's error value.
  auto h = static_cast<Py_hash_t>(id);
  return h == -1 ? -2 : h;
}

PyObject* repr(const Id& id) { return new_str("NodeId(" + std::to_string(id) + ")"); }

// == compares values; != negates the pair's full equality; no ordering.
PyObject* richcompare(PyObject* self, PyObject* other, int op) {
  // This function goes into the slot table as a plain pointer, without a helper such as
  // `object_slot`, so it has to call `guard` itself to keep C++ exceptions from reaching the
  // interpreter.
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    switch (op) {
      case Py_EQ: {
        Object<NodeIdClass>* a = nullptr;
        Object<NodeIdClass>* b = nullptr;
        // NotImplemented lets Python ask the other operand and then fall back to identity, so
        // `NodeId(1) == 1` ends up False instead of raising.
        if (!try_borrow(self, a)) return not_implemented();
        // Takes charge of the first borrow before the second is tried, so the early return below
        // gives it back.
        Shared<NodeIdClass> left(a);
        if (!try_borrow(other, b)) return not_implemented();
        Shared<NodeIdClass> right(b);
        return new_bool(*left == *right);
      }
      case Py_NE: {
        // Runs the whole `==` protocol, which settles NotImplemented into a real answer:
        // `NodeId(1) != 1` gets False here and returns True.
        Ref eq = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
        if (!eq) throw PyError::fetch();
        int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) throw PyError::fetch();
        return new_bool(!truth);
      }
      case Py_LT:
      case Py_LE:
      case Py_GT:
      case Py_GE:
        return not_implemented();
      default:
        throw InternalFailure("invalid compareop");
    }
  });
}

}  // namespace

const ClassDefinition& NodeIdClass::definition() {
  static const ClassDefinition def{
      .name = "NodeId",
      .doc = kDoc,
      .methods = {},
      .getters = {getter<NodeIdClass, value>("value", "Numeric value of this identifier.")},
      .slots =
          {
              constructor<NodeIdClass, kNew, construct>(),
              object_slot<Py_tp_repr, NodeIdClass, repr>(),
              hash_slot<NodeIdClass, hash>(),
              {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
              object_slot<Py_nb_int, NodeIdClass, value>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
