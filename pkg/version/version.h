// The program's version and build channel, fixed at build time.
#pragma once

#include <string_view>

namespace quillnest::version {

// Semantic version of this build ("0.1.0").
std::string_view Version();
// Build channel: "dev", "beta" or "release".
std::string_view Channel();

}  // namespace quillnest::version
