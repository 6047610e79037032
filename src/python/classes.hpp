// The module's Python classes. Each tag names the native value its objects
// own; its definition() (name, docstring and member tables) lives in the
// class's own source.
#pragma once

#include <cstdint>

#include "python/frame/object.hpp"

namespace tessaril {
class ModelConfig;
struct ModelConfigDraft;
struct GraphNode;
class BuildGraph;
}  // namespace tessaril

namespace tessaril::py {

struct ModelConfigClass {
  using Value = ModelConfig;
  static const ClassDefinition& definition();
};
struct ModelConfigBuilderClass {
  using Value = ModelConfigDraft;
  static const ClassDefinition& definition();
};
struct NodeIdClass {
  using Value = std::uint64_t;
  static const ClassDefinition& definition();
};
struct GraphNodeClass {
  using Value = GraphNode;
  static const ClassDefinition& definition();
};
struct BuildGraphClass {
  using Value = BuildGraph;
  static const ClassDefinition& definition();
};

// Registers the classes with `module`, in the module's order.
void register_classes(PyObject* module);

}  // namespace tessaril::py
