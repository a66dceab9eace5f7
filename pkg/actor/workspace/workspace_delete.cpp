// Deleting agents one by one and the agents of an app: the agent with every
// agent below it is marked, its actors are torn down from the deepest level
// up, and the records of the agents whose actors are gone leave the registry.
#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/internal/panicprobe/guard.h"
#include "pkg/actor/workspace/workspace.h"
#include "pkg/actor/workspace/workspace_spawn.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// Turns a delete call into a list of agents and hands that list to one shared teardown. Both calls
// check the caller's role first, collect the subtree from a registry snapshot and end in
// CascadeDeleteAgents, which makes the edits to agents_. That list is shared under agents_mu_,
// which is held for short edits and let go before saves, events and Destroy calls. The order mark,
// save, destroy, erase, save must stay: the saved mark is the record of a deletion that has not
// finished.
constexpr std::string_view kDeleteAgent = "workspace.delete_agent";
constexpr std::string_view kRemoveAppAgent = "workspace.remove_app_agent";

}  // namespace

// Walks a snapshot, so agents_mu_ is not held here. The id is tried as an ActorID over the whole
// list before it is tried as an ID; an empty or unknown id gives an empty result, which callers
// must handle.
std::vector<domain::AgentRef> Actor::ComputeDeletionSubtree(std::string_view id) {
  std::vector<domain::AgentRef> all = AgentRegistrySnapshot();
  if (id.empty()) return {};
  auto root = std::find_if(all.begin(), all.end(), [&](const domain::AgentRef& a) { return a.ActorID == id; });
  if (root == all.end()) root = std::find_if(all.begin(), all.end(), [&](const domain::AgentRef& a) { return a.ID == id; });
  if (root == all.end()) return {};
  // Parents are named by ActorID. With A (actor a1), B (parent a1, actor b1) and C (parent b1),
  // the map leads from a1 to B and from b1 to C, so a start at A yields A, B, C.
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].ParentAgentID.empty()) children[all[i].ParentAgentID].push_back(i);
  }
  // Breadth first, so the result runs from the root down level by level.
  std::vector<bool> seen(all.size(), false);
  std::deque<std::size_t> queue{static_cast<std::size_t>(root - all.begin())};
  std::vector<domain::AgentRef> out;
  while (!queue.empty()) {
    const std::size_t i = queue.front();
    queue.pop_front();
    // Parent links may form a cycle; this check keeps an agent from coming out twice and lets the
    // loop end.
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

void Actor::CascadeDeleteAgents(const wa::PureContextPtr& ctx, const std::vector<domain::AgentRef>& agents) {
  if (agents.empty()) return;
  // The ID alone does not identify a record here: the project must match too.
  auto same = [](const domain::AgentRef& a, const domain::AgentRef& b) {
    return a.ID == b.ID && a.ProjectID == b.ProjectID;
  };
  std::vector<domain::AgentRef> marked;
  {
    std::unique_lock lk(agents_mu_);
    for (domain::AgentRef& a : agents_) {
      // An agent marked earlier is left to the deletion that marked it, so overlapping calls do
      // not both tear it down.
      if (a.DeletionStatus == kAgentDeleting) continue;
      if (std::none_of(agents.begin(), agents.end(), [&](const domain::AgentRef& g) { return same(a, g); })) continue;
      a.DeletionStatus = std::string(kAgentDeleting);
      if (!a.ActorID.empty()) agent_runtime_.erase(a.ActorID);
      marked.push_back(a);
    }
  }
  if (marked.empty()) return;
  // The mark is saved before any actor goes: a stopped process finds it.
  if (Status st = SaveAgentRegistry(); !st) {
    LogError("workspace: deletion mark registry save failed; reverting in-memory marks and aborting cascade",
             st.error());
    {
      // Undoes just the marks this call set; an agent that was already being deleted keeps its
      // own.
      std::unique_lock lk(agents_mu_);
      for (domain::AgentRef& a : agents_) {
        if (a.DeletionStatus != kAgentDeleting) continue;
        if (std::any_of(marked.begin(), marked.end(), [&](const domain::AgentRef& m) { return same(a, m); })) {
          a.DeletionStatus.clear();
        }
      }
    }
    EmitAgentsChanged(ctx);
    return;
  }
  EmitAgentsChanged(ctx);

  // The deepest level first, so no parent goes before its children.
  std::vector<domain::AgentRef> gone;
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
    // An agent without a live actor needs no Destroy and goes straight to `gone`, so its record
    // can still be erased.
    auto [ref, live] = LookupAgentRef(ctx, it->ActorID);
    if (live) {
      if (Status st = ctx->Destroy(ref); !st) {
        // The record stays marked while its actor may still run.
        LogError("workspace: destroy agent actor failed", st.error());
        continue;
      }
    }
    gone.push_back(*it);
  }
  if (gone.empty()) return;
  {
    std::unique_lock lk(agents_mu_);
    // The list may have changed while the lock was free, so each record is matched again and must
    // still carry the mark.
    std::erase_if(agents_, [&](const domain::AgentRef& a) {
      return a.DeletionStatus == kAgentDeleting &&
             std::any_of(gone.begin(), gone.end(), [&](const domain::AgentRef& g) { return same(a, g); });
    });
  }
  SaveOrLog();
  EmitAgentsChanged(ctx);
}

Result<domain::AgentRef> Actor::HandleDeleteAgent(const wa::PureContextPtr& ctx,
                                                  const domain::WorkspaceDeleteAgentReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  std::optional<domain::AgentRef> entry;
  {
    // The entry is copied out because CascadeDeleteAgents takes agents_mu_ exclusively: holding
    // the shared lock until then would deadlock.
    std::shared_lock lk(agents_mu_);
    auto it = std::find_if(agents_.begin(), agents_.end(), [&](const domain::AgentRef& a) { return a.ID == req.AgentID; });
    if (it != agents_.end()) entry = *it;
  }
  if (!entry) return zb::Fail(fmt::format("{}: agent {} not found", kDeleteAgent, zb::Quote(req.AgentID)));
  if (!CanDeleteAgentRef(*entry)) {
    return zb::Fail(fmt::format("{}: agent {} is built-in and cannot be deleted (kind={}, boundAppId={})", kDeleteAgent,
                                zb::Quote(req.AgentID), zb::Quote(entry->AgentKind), zb::Quote(entry->BoundAppID)));
  }
  std::vector<domain::AgentRef> subtree = ComputeDeletionSubtree(entry->ID);
  // The agent may have left the registry since the lookup; the cascade then finds nothing to mark
  // and returns.
  if (subtree.empty()) subtree.push_back(*entry);
  CascadeDeleteAgents(ctx, subtree);
  // The answer is the record as it stood at the lookup, before the mark.
  return *entry;
}

Status Actor::HandleRemoveAppAgent(const wa::PureContextPtr& ctx, const domain::WorkspaceRemoveAppAgentReq& req) {
  const std::string role = ctx->Identity().Role.Text();
  if (role != policy::kRoleSystem && role != policy::kRoleAdmin) {
    return zb::Fail(fmt::format("forbidden: requires system or admin role, got {}", zb::Quote(role)));
  }
  // Must stay ahead of the loop: an agent bound to no app has an empty BoundAppID, so an empty
  // AppID would match it.
  if (req.AppID.empty()) return zb::Fail(fmt::format("{}: AppId is required", kRemoveAppAgent));
  for (const domain::AgentRef& a : AgentRegistrySnapshot()) {
    if (a.BoundAppID != req.AppID) continue;
    // Computed anew in each round, since an earlier one may have removed this agent as a
    // descendant of another. The list is then just `a`, which matches no record, and the cascade
    // does nothing.
    std::vector<domain::AgentRef> subtree = ComputeDeletionSubtree(a.ID);
    if (subtree.empty()) subtree.push_back(a);
    CascadeDeleteAgents(ctx, subtree);
  }
  return {};
}

// emplace keeps a row that `h` already holds under the same call id. The handlers capture `this`,
// so they must not run once the actor is gone.
void Actor::AddDeleteHandlers(Handlers& h) {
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
