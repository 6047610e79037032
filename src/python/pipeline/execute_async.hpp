// BuildPipeline.execute_async: the run on the async runtime and its asyncio
// future.
#pragma once

#include "python/frame/args.hpp"
#include "python/frame/python.hpp"

namespace tessaril {
struct BuildPipeline;
}

namespace tessaril::py {

extern const char* const kExecuteAsyncDoc;

// Starts an asynchronous run of `pipeline` over a copy of the graph and
// returns an asyncio future of the caller's running loop for its result.
// Arguments: ctx (BuildContext), graph (BuildGraph).
PyObject* execute_async(const BuildPipeline& pipeline, const Arguments& a);

}  // namespace tessaril::py
