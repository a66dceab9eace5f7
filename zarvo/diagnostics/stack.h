// The native call stack as text, for logging unexpected faults (a caught
// exception in a handler) together with where they happened.
#pragma once

#include <cstddef>
#include <string>

namespace zarvo::diagnostics {

// The stack of the calling thread, innermost first, one frame per line
// ("<n># <function> at <file>:<line>" where known). `skip` leaves out that
// many frames above the caller.
std::string CurrentStack(std::size_t skip = 0);

}  // namespace zarvo::diagnostics
