// The module's Python classes. Each tag names the native value its objects
// own; its definition() (name, docstring and member tables) lives in the
// class's own source.
#pragma once

#include <cstdint>
#include <memory>

#include "python/frame/object.hpp"

namespace tessaril {
class ModelConfig;
struct ModelConfigDraft;
struct GraphNode;
class BuildGraph;
class NullBackend;
enum class TraceLevel : std::uint8_t;
struct TraceEvent;
class TraceStore;
struct BuildContext;
struct BuildPipeline;
struct ValidationError;
struct CompositeValidator;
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

struct NullBackendClass {
  using Value = NullBackend;
  static const ClassDefinition& definition();
};
struct TraceLevelClass {
  using Value = TraceLevel;
  static const ClassDefinition& definition();
};
struct TraceEventClass {
  using Value = TraceEvent;
  static const ClassDefinition& definition();
};
struct InMemoryTraceSinkClass {
  using Value = std::shared_ptr<TraceStore>;
  static const ClassDefinition& definition();
};
struct BuildContextClass {
  using Value = BuildContext;
  static const ClassDefinition& definition();
};
struct BuildPipelineClass {
  using Value = BuildPipeline;
  static const ClassDefinition& definition();
};
struct ValidationErrorClass {
  using Value = ValidationError;
  static const ClassDefinition& definition();
};
// The value of a class whose objects carry no state.
struct NoValue {};
struct NameValidatorClass {
  using Value = NoValue;
  static const ClassDefinition& definition();
};
struct VersionValidatorClass {
  using Value = NoValue;
  static const ClassDefinition& definition();
};
struct CompositeValidatorClass {
  using Value = CompositeValidator;
  static const ClassDefinition& definition();
};

// Registers the classes with `module`, in the module's order.
void register_classes(PyObject* module);

}  // namespace tessaril::py
