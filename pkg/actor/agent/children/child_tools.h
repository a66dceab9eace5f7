// What a delegated child may be offered: at most the tools its parent is
// offered itself. The parent answers "child_tool_grant" with the tools of
// its own surface (name and callable only); the child keeps of its kind's
// surface only the tools that grant holds, and nothing without one.
#pragma once

#include <chrono>
#include <optional>
#include <span>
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
// callable id, nothing else of its specification.
struct ChildToolGrant {
  std::vector<domain::ToolSpec> Tools;
};
ZARVO_RECORD_DECLARE(ChildToolGrant);

// The grant `surface` gives: its tools by name and callable, in order.
ChildToolGrant GrantOf(std::span<const domain::ToolSpec> surface);

// The tools of `tools` whose name and callable id are both the grant's, in
// their order; none without a grant (a parent that could not say what it
// may use lends nothing).
std::vector<domain::ToolSpec> WithinGrant(std::vector<domain::ToolSpec> tools,
                                          const std::optional<ChildToolGrant>& grant);

}  // namespace quillnest::agent::children
