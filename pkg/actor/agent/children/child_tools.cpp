// A child's tools within its parent's.
#include "pkg/actor/agent/children/child_tools.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace quillnest::agent::children {

ZARVO_RECORD_DEFINE(ChildToolGrant, "agent", ZARVO_FIELD(Tools, "Tools", R"(json:"Tools")"));

ChildToolGrant GrantOf(std::span<const domain::ToolSpec> surface) {
  ChildToolGrant grant;
  grant.Tools.reserve(surface.size());
  for (const domain::ToolSpec& t : surface) {
    domain::ToolSpec kept;
    kept.Name = t.Name;
    kept.CallableID = t.CallableID;
    grant.Tools.push_back(std::move(kept));
  }
  return grant;
}

std::vector<domain::ToolSpec> WithinGrant(std::vector<domain::ToolSpec> tools,
                                          const std::optional<ChildToolGrant>& grant) {
  if (!grant) return {};
  // Both must match: one callable serves several tools (every fork tool
  // spawns through the same call, each a kind of its own), and one name
  // may be another callable's under another parent's components.
  std::set<std::pair<std::string, std::string>> granted;
  for (const domain::ToolSpec& t : grant->Tools) granted.emplace(t.Name, t.CallableID);
  std::erase_if(tools, [&](const domain::ToolSpec& t) { return !granted.contains({t.Name, t.CallableID}); });
  return tools;
}

}  // namespace quillnest::agent::children
