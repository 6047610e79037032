// The unwind by which pthread_exit ends a thread (the interpreter ends its
// threads so when they ask for its lock while it exits) is the one foreign
// exception, no C++ one, that reaches the module's handlers. A catch-all
// handler tells it apart with caught_forced_unwind() and rethrows it at once.
// No handler names its type (abi::__forced_unwind): the C++ runtime binds such
// a reference to no object, which the sanitizer's null check reports wherever
// the handler is inlined.
#pragma once

#include <exception>

namespace tessaril::runtime {

// Called in a catch-all handler: whether what it caught is a forced unwind,
// for which the C++ runtime has no exception object to give.
inline bool caught_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace tessaril::runtime
