// The asynchronous run of a pipeline: a state machine that a runtime task
// resumes, yielding between its steps.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/backend.hpp"
#include "diagnostics/trace.hpp"
#include "graph/graph.hpp"

namespace tessaril {

// How a run ended: the graph copy, unchanged, or the text "Stage '{}' failed: {}".
struct AsyncRunFailure {
  std::string text;
};
using AsyncRunOutcome = std::variant<BuildGraph, AsyncRunFailure>;

// One run over its own copies of the stage list, backend and graph, and one
// counted reference to the store its events go to. Touches nothing else, so
// any thread may resume it, one at a time.
//
// A run with n stages yields n + 1 times: once before its start event and once
// before each stage. "pipeline.async.complete" follows the last stage with no
// yield between. The copies and the store reference are released as soon as
// the run ends; a run dropped while suspended releases them too.
class AsyncPipelineRun {
 public:
  AsyncPipelineRun(std::vector<std::string> stages, NullBackend backend, BuildGraph graph, TraceStoreRef trace);

  // Runs to the next yield (returns nothing) or to the end (returns the
  // outcome). Must not be called again once the run has ended. An exception
  // (a broken invariant, no memory) leaves the run ended.
  std::optional<AsyncRunOutcome> resume();

 private:
  enum class Point { NotStarted, OpeningYield, BeforeStage, Finished };

  struct Copies {
    std::vector<std::string> stages;
    NullBackend backend;
    BuildGraph graph;
    TraceStoreRef trace;
  };

  std::optional<AsyncRunOutcome> step(Copies& copies);

  std::optional<Copies> copies_;  // empty once finished
  Point point_ = Point::NotStarted;
  std::size_t next_stage_ = 0;  // at BeforeStage: the stage that runs next
};

}  // namespace tessaril
