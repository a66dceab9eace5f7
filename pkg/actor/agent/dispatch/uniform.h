// The random factor the dispatch draws for its back-off jitter and for the
// choice among the loop guard's corrections, behind one injectable type so
// that tests can pin it.
#pragma once

#include <functional>

namespace quillnest::agent::dispatch {

// Returns a number uniform in [0, 1). Must be callable from any thread.
using Uniform01 = std::function<double()>;

// A process-wide generator seeded once from the system's entropy source.
Uniform01 SystemUniform01();

}  // namespace quillnest::agent::dispatch
