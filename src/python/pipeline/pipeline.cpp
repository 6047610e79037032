// BuildPipeline and its synchronous run.
#include "pipeline/pipeline.hpp"

#include "pipeline/stage_quote.hpp"
#include "python/classes.hpp"
#include "python/frame/glue.hpp"
#include "python/pipeline/execute_async.hpp"

namespace tessaril::py {

namespace {

// The opening signature, closed by "--" and a blank line, is the form CPython splits off a
// docstring to fill __text_signature__; without that exact ending it stays in the help text as
// plain words.
constexpr const char* kPipelineDoc =
    "BuildPipeline()\n--\n\n"
    "Pipeline for executing build stages on a graph.\n"
    "\n"
    "A pipeline is an ordered list of stage names. Common stages:\n"
    "- \"validation\": checks that the graph has nodes;\n"
    "- \"hashing\": computes the graph's stable hash.\n"
    "Other names are skipped with a warning event when the pipeline runs.\n"
    "\n"
    "Why pipelines:\n"
    "- every run records the same trace events, in order;\n"
    "- stages run over a copy of the graph, never the caller's object;\n"
    "- the same pipeline runs synchronously or awaited from asyncio.\n"
    "\n"
    "Example:\n"
    "    >>> pipeline = BuildPipeline.standard()\n"
    "    >>> result = pipeline.execute(BuildContext.with_null_backend(), graph)\n"
    "\n"
    "Preset pipelines:\n"
    "- standard(): validation, hashing\n"
    "- for_training(): validation, hashing\n"
    "- for_inference(): hashing\n";

// The example shows the literal output of pipeline_repr, as does the one in kWithStageDoc, so a
// change of that format has to reach both texts.
constexpr const char* kStandardDoc =
    "standard()\n--\n\n"
    "Standard pipeline with validation and hashing.\n"
    "\n"
    "Validates that the graph has nodes, then computes its stable hash.\n"
    "\n"
    "Returns:\n"
    "    BuildPipeline: The stages \"validation\" and \"hashing\".\n"
    "\n"
    "Example:\n"
    "    >>> BuildPipeline.standard()\n"
    "    BuildPipeline(stages=[\"validation\", \"hashing\"])\n";

constexpr const char* kForTrainingDoc =
    "for_training()\n--\n\n"
    "Pipeline optimized for training workflows.\n"
    "\n"
    "The same stages as the standard pipeline.\n"
    "\n"
    "Returns:\n"
    "    BuildPipeline: The stages \"validation\" and \"hashing\".\n";

constexpr const char* kForInferenceDoc =
    "for_inference()\n--\n\n"
    "Minimal pipeline for inference.\n"
    "\n"
    "Only computes the graph's stable hash.\n"
    "\n"
    "Returns:\n"
    "    BuildPipeline: The one stage \"hashing\".\n";

constexpr const char* kWithStageDoc =
    "with_stage(name)\n--\n\n"
    "Add a stage to the pipeline.\n"
    "\n"
    "This pipeline is left unchanged; the stage is appended to a copy.\n"
    "\n"
    "Args:\n"
    "    name: Stage name; names other than \"validation\" and \"hashing\" are\n"
    "        skipped with a warning when the pipeline runs.\n"
    "\n"
    "Returns:\n"
    "    BuildPipeline: A new pipeline with the stage at the end.\n"
    "\n"
    "Example:\n"
    "    >>> BuildPipeline().with_stage(\"hashing\")\n"
    "    BuildPipeline(stages=[\"hashing\"])\n";

constexpr const char* kExecuteDoc =
    "execute(ctx, graph)\n--\n\n"
    "Execute the pipeline synchronously.\n"
    "\n"
    "Runs the stages in order over a copy of the graph, recording trace events\n"
    "into the context's sink.\n"
    "\n"
    "Args:\n"
    "    ctx: The BuildContext to run in.\n"
    "    graph: The BuildGraph to build; it is copied, never changed.\n"
    "\n"
    "Returns:\n"
    "    BuildGraph: A new graph equal to the input.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: When a stage fails.\n"
    "\n"
    "Example:\n"
    "    >>> result = BuildPipeline.standard().execute(ctx, graph)\n";

// No names and a count of 0: the constructor takes no arguments, and stages come from the presets
// or from with_stage.
constexpr ArgumentDescription kPipelineNewArgs{"BuildPipeline", "__new__", {}, 0};
constexpr const char* kName[] = {"name"};
constexpr ArgumentDescription kWithStageArgs{"BuildPipeline", "with_stage", kName, 1};
// The order here is the index the functions read: a[0] is ctx and a[1] is graph, in execute and
// execute_async alike. Reordering the names means changing both.
constexpr const char* kRun[] = {"ctx", "graph"};
constexpr ArgumentDescription kExecuteArgs{"BuildPipeline", "execute", kRun, 2};
constexpr ArgumentDescription kExecuteAsyncArgs{"BuildPipeline", "execute_async", kRun, 2};

// The empty braces give a pipeline without stages.
BuildPipeline construct_pipeline(const Arguments&) { return {}; }
PyObject* standard() { return create_object<BuildPipelineClass>(BuildPipeline::standard()); }
PyObject* for_training() { return create_object<BuildPipelineClass>(BuildPipeline::for_training()); }
PyObject* for_inference() { return create_object<BuildPipelineClass>(BuildPipeline::for_inference()); }

// Appends to a copy, so a pipeline already shared between callers never changes: from
// ["validation"], adding "hashing" returns a pipeline of two stages while p keeps its one. The
// name is not compared with the known stages or with those already present, so a repeated name is
// listed twice.
PyObject* with_stage(const BuildPipeline& p, const Arguments& a) {
  BuildPipeline next = p;
  next.stages.emplace_back(extract_text(a[0], "name"));
  return create_object<BuildPipelineClass>(std::move(next));
}

// Runs on the calling thread and returns only when the stages are done, whereas execute_async
// takes what it needs from the context and leaves the run to a worker.
PyObject* execute(const BuildPipeline& p, const Arguments& a) {
  // The borrow lasts until this function returns, because the run below reads the context through
  // it.
  Shared<BuildContextClass> ctx = borrow_argument<BuildContextClass>(a[0], "ctx");
  // Copied before the first stage, so the caller's graph stays as it was even when a later stage
  // fails.
  BuildGraph graph = extract_copy<BuildGraphClass>(a[1], "graph");
  // An empty result means success; otherwise it holds the failure's text, which becomes the
  // RuntimeError message, and the working copy is discarded.
  if (auto failure = execute_pipeline(p.stages, *ctx, graph)) throw PyError(PyExc_RuntimeError, *failure);
  // The last use of the copy, so it is moved into the new object instead of being copied again.
  return create_object<BuildGraphClass>(std::move(graph));
}

// Python also uses the length as the truth value when a class defines no other, so an empty
// pipeline counts as false.
Py_ssize_t pipeline_len(const BuildPipeline& p) { return static_cast<Py_ssize_t>(p.stages.size()); }

// Two stages give BuildPipeline(stages=["validation", "hashing"]) and none gives
// BuildPipeline(stages=[]). The text cannot be evaluated back into a pipeline, since the
// constructor accepts no stages.
PyObject* pipeline_repr(const BuildPipeline& p) {
  std::string out = "BuildPipeline(stages=[";
  for (std::size_t i = 0; i < p.stages.size(); ++i) {
    // The separator goes before every stage but the first, so none trails at the end.
    if (i > 0) out += ", ";
    append_quoted_stage_name(out, p.stages[i]);
  }
  out += "])";
  return new_str(out);
}

}  // namespace

// Built once, on the first call, and kept as a function-local static, so the returned reference
// stays valid after the call. The functions and argument descriptions are template arguments,
// hence the constexpr descriptions above. Every instance method asks for shared access only, which
// fits functions that take the pipeline as const; one that changed it in place would need another
// access mode.
const ClassDefinition& BuildPipelineClass::definition() {
  static const ClassDefinition def{
      .name = "BuildPipeline",
      .doc = kPipelineDoc,
      .methods =
          {
              static_method<standard>("standard", kStandardDoc),
              static_method<for_training>("for_training", kForTrainingDoc),
              static_method<for_inference>("for_inference", kForInferenceDoc),
              method<BuildPipelineClass, Access::Shared, kWithStageArgs, with_stage>(kWithStageDoc),
              method<BuildPipelineClass, Access::Shared, kExecuteArgs, execute>(kExecuteDoc),
              method<BuildPipelineClass, Access::Shared, kExecuteAsyncArgs, execute_async>(kExecuteAsyncDoc),
          },
      .getters = {},
      .slots =
          {
              constructor<BuildPipelineClass, kPipelineNewArgs, construct_pipeline>(),
              object_slot<Py_tp_repr, BuildPipelineClass, pipeline_repr>(),
              len_slot<BuildPipelineClass, pipeline_len>(),
          },
      .attributes = {},
  };
  return def;
}

}  // namespace tessaril::py
