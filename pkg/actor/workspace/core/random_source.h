// Where the workspace takes its random bytes from (agent id suffixes,
// random names): the options' source, or the system's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace quillnest::workspace {

// Fills the span with random bytes; false when it could not.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

}  // namespace quillnest::workspace
