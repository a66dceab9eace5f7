// Deleting agents one by one and the agents of an app: the agent with every
// agent below it goes to the cascade deletion (cascade_delete.cpp).
#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pkg/panicprobe/guard.h"
#include "pkg/actor/workspace/agents/agents_wing.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/registry/spawn.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using zb::Result;
using zb::Status;
namespace wa = wendrel::actor;

namespace {

// Both handlers follow one path: check the caller's role, pick the agents that go, expand each
// into itself and its descendants, and hand that list to CascadeDelete. The expansion reads a
// snapshot of the registry taken after the agent was picked, so the agent may be missing from it
// by then. For that case both handlers keep the entry they already hold and pass it on alone.
// AddDeleteHandlers ties the handlers to their call ids.
constexpr std::string_view kDeleteAgent = "workspace.delete_agent";
constexpr std::string_view kRemoveAppAgent = "workspace.remove_app_agent";

}  // namespace

// Tries the id as an actor id across the whole list before trying it as a registry id; an empty or
// unmatched id gives an empty list. Parent links hold actor ids: with A (actor a1), B (actor b1,
// parent a1), C (parent a1) and D (parent b1), asking for A gives A, B, C, D.
std::vector<domain::AgentRef> AgentsWing::ComputeDeletionSubtree(std::string_view id) {
  std::vector<domain::AgentRef> all = registry_->AgentRegistrySnapshot();
  if (id.empty()) return {};
  auto root = std::find_if(all.begin(), all.end(), [&](const domain::AgentRef& a) { return a.ActorID == id; });
  if (root == all.end())
    root = std::find_if(all.begin(), all.end(), [&](const domain::AgentRef& a) { return a.ID == id; });
  if (root == all.end()) return {};
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Children are kept as positions in the snapshot, so it must not be reordered or resized
    // before the walk ends.
    if (!all[i].ParentAgentID.empty()) children[all[i].ParentAgentID].push_back(i);
  }
  // Breadth first, so the result runs from the root down level by level.
  std::vector<bool> seen(all.size(), false);
  std::deque<std::size_t> queue{static_cast<std::size_t>(root - all.begin())};
  std::vector<domain::AgentRef> out;
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    // Two entries with the same actor id queue the same children twice; the second visit stops
    // here. Marking an agent before its children are queued also ends the walk when parent links
    // form a loop.
    if (seen[i]) continue;
    seen[i] = true;
    out.push_back(all[i]);
    if (all[i].ActorID.empty()) continue;
    if (auto it = children.find(all[i].ActorID); it != children.end()) {
      for (std::size_t c : it->second) {
        if (!seen[c]) queue.push_back(c);
      }
    }
  }
  return out;
}

Result<domain::AgentRef> AgentsWing::HandleDeleteAgent(const wa::PureContextPtr& ctx,
                                                       const domain::WorkspaceDeleteAgentReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  // Matches the registry id only; an actor id is answered with "not found".
  const std::optional<domain::AgentRef> entry =
      core_.FindAgent([&](const domain::AgentRef& a) { return a.ID == req.AgentID; });
  if (!entry) return zb::Fail(fmt::format("{}: agent {} not found", kDeleteAgent, zb::Quote(req.AgentID)));
  if (!registry_->CanDeleteAgentRef(*entry)) {
    return zb::Fail(fmt::format("{}: agent {} is built-in and cannot be deleted (kind={}, boundAppId={})", kDeleteAgent,
                                zb::Quote(req.AgentID), zb::Quote(entry->AgentKind), zb::Quote(entry->BoundAppID)));
  }
  std::vector<domain::AgentRef> subtree = ComputeDeletionSubtree(entry->ID);
  if (subtree.empty()) subtree.push_back(*entry);
  CascadeDelete(ctx, subtree);
  // The copy taken before the cascade, so the caller sees the agent as it was.
  return *entry;
}

Status AgentsWing::HandleRemoveAppAgent(const wa::PureContextPtr& ctx, const domain::WorkspaceRemoveAppAgentReq& req) {
  const std::string role = ctx->Identity().Role.Text();
  if (role != policy::kRoleSystem && role != policy::kRoleAdmin) {
    return zb::Fail(fmt::format("forbidden: requires system or admin role, got {}", zb::Quote(role)));
  }
  // An empty AppID would match every agent that is bound to no app.
  if (req.AppID.empty()) return zb::Fail(fmt::format("{}: AppId is required", kRemoveAppAgent));
  for (const domain::AgentRef& a : registry_->AgentRegistrySnapshot()) {
    if (a.BoundAppID != req.AppID) continue;
    std::vector<domain::AgentRef> subtree = ComputeDeletionSubtree(a.ID);
    if (subtree.empty()) subtree.push_back(a);
    CascadeDelete(ctx, subtree);
  }
  // An app without agents is a success too.
  return {};
}

void AgentsWing::AddDeleteHandlers(HandlerMap& h) {
  h.emplace(kDeleteAgent,
            [this](const wa::PureContextPtr& c, domain::WorkspaceDeleteAgentReq req) -> Result<domain::AgentRef> {
              return panicprobe::Guard(c, kDeleteAgent, req,
                                       [&]() -> Result<domain::AgentRef> { return HandleDeleteAgent(c, req); });
            });
  h.emplace(kRemoveAppAgent, [this](const wa::PureContextPtr& c, domain::WorkspaceRemoveAppAgentReq req) -> Status {
    return panicprobe::Guard(c, kRemoveAppAgent, req, [&]() -> Status { return HandleRemoveAppAgent(c, req); });
  });
}

}  // namespace quillnest::workspace
