// A child's tools within its parent's.
#include "pkg/actor/agent/children/child_tools.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

namespace quillnest::agent::children {

ZARVO_RECORD_DEFINE(ChildToolGrant, "agent", ZARVO_FIELD(Tools, "Tools", R"(json:"Tools")"),
                    ZARVO_FIELD(PermissionMode, "PermissionMode", R"(json:"PermissionMode,omitempty")"),
                    ZARVO_FIELD(AutoAllowTools, "AutoAllowTools", R"(json:"AutoAllowTools,omitempty")"));

namespace {

// The modes from the strictest; a text that is none of them ranks with
// the first.
constexpr std::string_view kModesByLooseness[] = {"permission", "auto", "autopilot", "allow-all", "yolo"};

std::size_t Looseness(std::string_view mode) {
  for (std::size_t i = 0; i < std::size(kModesByLooseness); ++i) {
    if (kModesByLooseness[i] == mode) return i;
  }
  return 0;
}

}  // namespace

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

std::vector<std::string> AutoAllowWithinGrant(std::vector<std::string> own,
                                              const std::optional<ChildToolGrant>& grant) {
  if (!grant) return {};
  const std::set<std::string> parent(grant->AutoAllowTools.begin(), grant->AutoAllowTools.end());
  std::erase_if(own, [&](const std::string& id) { return !parent.contains(id); });
  return own;
}

std::string StricterPermissionMode(std::string_view a, std::string_view b) {
  return std::string(kModesByLooseness[std::min(Looseness(a), Looseness(b))]);
}

}  // namespace quillnest::agent::children
