// The agent's permission mode and title as the core keeps them: the
// accepted modes, the title's length, the requests of the calls that set
// them ("permission_mode_set", "title_set"), and the fixed texts their
// changes log.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

// The accepted permission modes: the text itself when it is exactly "auto",
// "yolo", "allow-all" or "autopilot" (no trimming, case matters), otherwise
// "permission".
std::string NormalizePermissionMode(std::string_view mode);

// A title cut to its first 64 characters (code points, not bytes).
std::string LimitTitle(std::string_view title);

struct SetPermissionModeReq {
  std::string Mode;
};
ZARVO_RECORD_DECLARE(SetPermissionModeReq);

struct SetTitleReq {
  std::string Title;
};
ZARVO_RECORD_DECLARE(SetTitleReq);

// The answer of "title_set": empty, so that the title task, which awaits
// it through the planner, gets a value rather than a call that ended
// without one (which the planner refuses).
struct SetTitleResp {};
ZARVO_RECORD_DECLARE(SetTitleResp);

// Log lines.
inline constexpr std::string_view kLogPermissionModeSet = "agent: permission mode set";
inline constexpr std::string_view kLogInferredTitleDropped = "agent: inferred title dropped — title already set";

}  // namespace quillnest::agent
