// What a delegated child may be offered and run without asking: at most
// what its parent may. The parent answers "child_tool_grant" with the
// tools of its own surface (name and callable only), its permission mode
// and the tools its turns run without asking; the child keeps of its
// kind's surface only the tools that grant holds, runs under the stricter
// of its own mode and the parent's, and runs without asking only what both
// its kind and its parent list. Without a grant it is offered nothing and
// runs nothing without asking.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::children {

inline constexpr std::string_view kCallChildToolGrant = "child_tool_grant";
inline constexpr std::chrono::seconds kToolGrantCallLimit{40};
inline constexpr std::string_view kFmtToolGrantUnavailable = "child agent: the parent's tools are unknown: {}";
inline constexpr std::string_view kErrNoParent = "no parent to ask";

// The parent's tools as a child may have them: each tool's name and
// callable id, nothing else of its specification; the parent's permission
// mode and the callables its turns run without asking (its kind's list as
// the parent runs under it), when the child asked.
struct ChildToolGrant {
  std::vector<domain::ToolSpec> Tools;
  std::string PermissionMode;
  std::vector<std::string> AutoAllowTools;
};
ZARVO_RECORD_DECLARE(ChildToolGrant);

// The grant `surface` gives: its tools by name and callable, in order.
ChildToolGrant GrantOf(std::span<const domain::ToolSpec> surface);

// The tools of `tools` whose name and callable id are both the grant's, in
// their order; none without a grant (a parent that could not say what it
// may use lends nothing).
std::vector<domain::ToolSpec> WithinGrant(std::vector<domain::ToolSpec> tools,
                                          const std::optional<ChildToolGrant>& grant);

// The callables of `own` (a child kind's list of tools run without asking)
// that the grant's list holds too, in their order; none without a grant.
std::vector<std::string> AutoAllowWithinGrant(std::vector<std::string> own, const std::optional<ChildToolGrant>& grant);

// The stricter of two permission modes, from the strictest: "permission"
// (and any text that is no mode, the empty one included, which the
// decision reads as "permission"), "auto" (changes reviewed), "autopilot"
// (reviewed, questions answered without the user), "allow-all" (nothing
// reviewed), "yolo" (nothing reviewed, no question put to the user).
// Never returns a text that is no mode: the strictest is "permission".
std::string StricterPermissionMode(std::string_view a, std::string_view b);

}  // namespace quillnest::agent::children
