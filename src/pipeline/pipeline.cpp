/*
 * Runs a list of named stages over a read-only graph and reports what happens as trace events.
 * execute_pipeline walks the names in order, records a start event for each and hands the name to
 * run_stage, which adds an event of its own or returns an error. The first error ends the walk and
 * comes back as text built by stage_failure_text; an empty result means the run succeeded.
 */
#include "pipeline/pipeline.hpp"

#include "hash/stable_hash.hpp"

namespace tessaril {

Status run_stage(std::string_view name, const StageContext& context, const BuildGraph& graph) {
  if (name == "validation") {
    // The failing branch returns before anything is recorded, so a refused graph leaves no
    // "stage.validation" event.
    if (graph.nodes().empty()) {
      return CoreError{ErrorKind::ValidationFailure, "graph must contain at least one node", nullptr, {}};
    }
    std::string message = "validated " + std::to_string(graph.nodes().size()) + " nodes";
    context.trace.record(TraceEvent::make("stage.validation", std::move(message), TraceLevel::Info));
  } else if (name == "hashing") {
    std::string message = "computed graph hash: " + stable_hash(graph);
    context.trace.record(TraceEvent::make("stage.hashing", std::move(message), TraceLevel::Info));
  } else {
    std::string id = "stage." + std::string(name);
    std::string message = "Unknown stage '" + std::string(name) + "' skipped";
    context.trace.record(TraceEvent::make(std::move(id), std::move(message), TraceLevel::Warn));
  }
  return std::nullopt;
}

std::string stage_failure_text(std::string_view name, const CoreError& error) {
  return "Stage '" + std::string(name) + "' failed: " + error.to_string();
}

std::optional<std::string> execute_pipeline(const std::vector<std::string>& stages, const BuildContext& context,
                                            const BuildGraph& graph) {
  // Dereferenced without a test, so context.trace must refer to a store.
  TraceStore& store = *context.trace;
  const std::string n = std::to_string(stages.size());
  store.record(TraceEvent::make("pipeline.start", "Executing pipeline with " + n + " stages", TraceLevel::Info));
  StageContext stage_context{context.backend, store};
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const std::string& name = stages[i];
    // The position is counted from one: for {"validation", "hashing"}, i = 1 gives "Starting stage
    // 'hashing' (2/2)".
    std::string message = "Starting stage '" + name + "' (" + std::to_string(i + 1) + "/" + n + ")";
    store.record(TraceEvent::make("stage." + name + ".start", std::move(message), TraceLevel::Debug));
    // Leaving here skips "pipeline.complete", so a trace that has "pipeline.start" without it
    // belongs to a run that did not succeed.
    if (Status failure = run_stage(name, stage_context, graph)) return stage_failure_text(name, *failure);
  }
  store.record(
      TraceEvent::make("pipeline.complete", "Pipeline completed successfully (" + n + " stages)", TraceLevel::Info));
  return std::nullopt;
}

}  // namespace tessaril
