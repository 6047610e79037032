// The unwind by which pthread_exit ends a thread (the interpreter ends its
// threads so when they ask for its lock while it exits) is caught by a
// handler of `abi::__forced_unwind&` and rethrown at once. It carries no
// object, so the C++ runtime binds that reference to none; functions with
// such a handler are marked, so that the sanitizer's null-reference check
// leaves the handler alone.
#pragma once

#include <cxxabi.h>

#define TESSARIL_HANDLES_FORCED_UNWIND [[gnu::no_sanitize("null")]]
