// The agent's permission mode and title as the core keeps them: the
// accepted modes, the title's length, and the fixed texts their changes
// log.
#pragma once

#include <string>
#include <string_view>

namespace quillnest::agent {

// The accepted permission modes: the text itself when it is exactly "auto",
// "yolo", "allow-all" or "autopilot" (no trimming, case matters), otherwise
// "permission".
std::string NormalizePermissionMode(std::string_view mode);

// A title cut to its first 64 characters (code points, not bytes).
std::string LimitTitle(std::string_view title);

// Log lines.
inline constexpr std::string_view kLogPermissionModeSet = "agent: permission mode set";
inline constexpr std::string_view kLogInferredTitleDropped = "agent: inferred title dropped — title already set";

}  // namespace quillnest::agent
