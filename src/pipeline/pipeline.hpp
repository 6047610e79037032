// Build contexts, pipelines, their stages and the synchronous run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "diagnostics/trace.hpp"
#include "error/core_error.hpp"
#include "graph/graph.hpp"

namespace tessaril {

// Where a pipeline runs: a backend of its own and a counted reference to the
// store its events go to.
struct BuildContext {
  NullBackend backend;
  TraceStoreRef trace;
};

// What every stage of one run is handed. Refers to, never owns.
struct StageContext {
  const Backend& backend;
  TraceSink& trace;
};

// An ordered list of stage names; any text, duplicates allowed.
struct BuildPipeline {
  std::vector<std::string> stages;

  static BuildPipeline standard() { return {{"validation", "hashing"}}; }
  static BuildPipeline for_training() { return standard(); }
  static BuildPipeline for_inference() { return {{"hashing"}}; }
};

// Runs one named stage over the graph: "validation" fails on a graph without
// nodes, "hashing" records the graph's stable hash, any other name records a
// warning and is skipped.
Status run_stage(std::string_view name, const StageContext& context, const BuildGraph& graph);

// "Stage '{name}' failed: {error}".
std::string stage_failure_text(std::string_view name, const CoreError& error);

// The synchronous run: its start event, each stage after its own start event,
// then its completion event. Returns the failure text of the first stage that
// fails, with the events before it kept.
std::optional<std::string> execute_pipeline(const std::vector<std::string>& stages, const BuildContext& context,
                                            const BuildGraph& graph);

}  // namespace tessaril
