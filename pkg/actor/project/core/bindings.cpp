// The binding tables' lookups.
#include "pkg/actor/project/core/bindings.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/actor/project/core/errors.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;

// BoundWorktree has released `binding_mu` by the time `worktree_parent_mu` is taken here. Holding
// on to it would reverse the lock order the header sets.
Binding WorktreeTables::Classify(std::string_view caller_id) {
  if (caller_id.empty()) return {};
  const std::string wt_id = BoundWorktree(caller_id);
  if (wt_id.empty()) return {};
  std::shared_lock lk(worktree_parent_mu);
  auto it = worktrees.find(wt_id);
  // A binding to an unknown worktree id counts as inactive, not unbound, so the caller can still
  // tell it from an agent that has no binding.
  if (it == worktrees.end() || it->second.Status != kWorktreeActive)
    return Binding{BindingClass::kBoundInactive, {}, {}};
  return Binding{BindingClass::kBoundActive, it->second.Path, it->second.Name};
}

std::string WorktreeTables::BoundWorktree(std::string_view agent_id) {
  std::shared_lock lk(binding_mu);
  auto it = agent_worktree.find(std::string(agent_id));
  return it == agent_worktree.end() ? std::string() : it->second;
}

zb::Status WorktreeTables::Bind(std::string_view agent_id, std::string_view worktree_id) {
  {
    std::shared_lock lk(worktree_parent_mu);
    auto it = worktrees.find(std::string(worktree_id));
    if (it == worktrees.end()) return zb::Fail(zb::Errorf(msg::kBindNotFound, zb::Quote(worktree_id)));
    if (it->second.Status != kWorktreeActive) {
      return zb::Fail(zb::Errorf(msg::kBindNotActive, zb::Quote(worktree_id), it->second.Status));
    }
  }
  std::unique_lock lk(binding_mu);
  // try_emplace leaves an existing entry alone, so binding again to the same worktree succeeds,
  // while an agent bound to "old" that asks for "live" is refused and stays on "old".
  auto [it, inserted] = agent_worktree.try_emplace(std::string(agent_id), std::string(worktree_id));
  if (!inserted && it->second != worktree_id) {
    return zb::Fail(zb::Errorf(msg::kBindElsewhere, zb::Quote(agent_id), zb::Quote(it->second)));
  }
  return {};
}

// Does nothing for an agent without a binding. The parent record and the `spawned_bound` mark
// stay, which is how DenyUnboundSpawnChild recognises a worker that lost its worktree.
void WorktreeTables::Unbind(std::string_view agent_id) {
  std::unique_lock lk(binding_mu);
  agent_worktree.erase(std::string(agent_id));
}

void WorktreeTables::SetParent(std::string_view agent_id, std::string_view parent_id, bool bound) {
  std::unique_lock lk(worktree_parent_mu);
  agent_parent[std::string(agent_id)] = std::string(parent_id);
  if (bound) {
    spawned_bound.insert(std::string(agent_id));
  } else {
    // Recording an agent again with `bound` false clears an earlier mark.
    spawned_bound.erase(std::string(agent_id));
  }
}

// Passes callers that are empty, have no recorded parent or are still bound themselves. Parent and
// mark are copied out under the lock, as BoundWorktree takes `binding_mu` for itself.
zb::Status WorktreeTables::DenyUnboundSpawnChild(std::string_view operation, std::string_view caller_id) {
  if (caller_id.empty()) return {};
  std::string parent;
  bool was_bound = false;
  {
    std::shared_lock lk(worktree_parent_mu);
    auto it = agent_parent.find(std::string(caller_id));
    if (it == agent_parent.end()) return {};
    parent = it->second;
    was_bound = spawned_bound.contains(std::string(caller_id));
  }
  if (!BoundWorktree(caller_id).empty()) return {};
  // Only the direct parent's binding is looked at, not that of its ancestors.
  if (!was_bound && BoundWorktree(parent).empty()) return {};
  return zb::Fail(zb::Errorf(msg::kUnboundSpawnChild, operation, parent));
}

std::string CallerID(const wendrel::actor::PureContextPtr& ctx) {
  if (!ctx) return {};
  wendrel::actor::RefPtr caller = ctx->Caller();
  return caller ? caller->ID().String() : std::string();
}

}  // namespace quillnest::project
