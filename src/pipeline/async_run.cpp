/*
 * Runs pipeline stages as a state machine that the caller drives by calling resume() until it
 * returns an outcome. The first call only yields, the second records the start event, and each
 * later call runs one stage on the run's own graph. The call that runs the last stage also records
 * completion and hands the graph over, so two stages take four calls and an empty pipeline takes
 * two.
 */
#include "pipeline/async_run.hpp"

#include <stdexcept>
#include <utility>

#include "pipeline/pipeline.hpp"

namespace tessaril {

AsyncPipelineRun::AsyncPipelineRun(std::vector<std::string> stages, NullBackend backend, BuildGraph graph,
                                   TraceStoreRef trace)
    : copies_(Copies{std::move(stages), std::move(backend), std::move(graph), std::move(trace)}) {}

std::optional<AsyncRunOutcome> AsyncPipelineRun::resume() {
  if (point_ == Point::Finished || !copies_) throw std::logic_error("an asynchronous run was resumed after its end");
  std::optional<AsyncRunOutcome> outcome;
  try {
    outcome = step(*copies_);
  } catch (...) {
    // An exception ends the run as an outcome does: the copies are released and a further resume()
    // throws logic_error.
    point_ = Point::Finished;
    copies_.reset();
    throw;
  }
  if (outcome) {
    point_ = Point::Finished;
    copies_.reset();
  }
  return outcome;
}

std::optional<AsyncRunOutcome> AsyncPipelineRun::step(Copies& copies) {
  const std::size_t count = copies.stages.size();
  switch (point_) {
    case Point::NotStarted:
      point_ = Point::OpeningYield;
      return std::nullopt;

    case Point::OpeningYield:
      copies.trace->record(TraceEvent::make(
          "pipeline.async.start", "Executing async pipeline with " + std::to_string(count) + " stages",
          TraceLevel::Info));
      next_stage_ = 0;
      break;

    case Point::BeforeStage: {
      const std::string& name = copies.stages[next_stage_];
      const StageContext context{copies.backend, *copies.trace};
      if (Status failure = run_stage(name, context, copies.graph)) {
        // A failing stage ends the run here, so later stages don't run and no completion event is
        // recorded by this function.
        return AsyncRunFailure{stage_failure_text(name, *failure)};
      }
      ++next_stage_;
      break;
    }

    case Point::Finished:  // refused by resume()
      break;
  }

  // Shared by the opening step and each successful stage; with no stages, the opening step falls
  // straight through to completion.
  if (next_stage_ < count) {
    point_ = Point::BeforeStage;
    return std::nullopt;
  }
  const StageContext context{copies.backend, *copies.trace};
  context.trace.record(TraceEvent::make(
      "pipeline.async.complete", "Async pipeline completed successfully (" + std::to_string(count) + " stages)",
      TraceLevel::Info));
  return AsyncRunOutcome{std::move(copies.graph)};
}

}  // namespace tessaril
