// The project's worktree records and which agent works in which of them:
// the binding tables and the lookups every path resolution and spawn reads.
//
// Locks: when both are held, `worktree_parent_mu` is taken before
// `binding_mu` (a merge's lock, held by the worktree code, comes before
// both); they are released in the reverse order.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/desktop.h"
#include "pkg/domain/gen/project_part2.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::project {

enum class BindingClass {
  kUnbound,
  kBoundActive,    // bound to a worktree whose status is "active"
  kBoundInactive,  // bound to a worktree that is missing or not active
};

struct Binding {
  BindingClass cls = BindingClass::kUnbound;
  std::string path;  // the active worktree's folder, as stored
  std::string name;  // the active worktree's name
};

class WorktreeTables {
 public:
  std::shared_mutex worktree_parent_mu;
  std::map<std::string, domain::ProjectWorktree> worktrees;  // guarded by worktree_parent_mu
  std::map<std::string, std::string> agent_parent;           // agent id -> parent id; worktree_parent_mu
  std::set<std::string> spawned_bound;  // children spawned into a worktree; guarded by worktree_parent_mu
  std::shared_mutex binding_mu;
  std::map<std::string, std::string> agent_worktree;  // agent id -> worktree id; guarded by binding_mu

  // The caller's binding; never fails.
  Binding Classify(std::string_view caller_id);
  // The worktree `agent_id` is bound to; empty when none.
  std::string BoundWorktree(std::string_view agent_id);
  // Records the binding; fails when the worktree is unknown or not active,
  // or the agent is bound to another worktree.
  zarvo::base::Status Bind(std::string_view agent_id, std::string_view worktree_id);
  void Unbind(std::string_view agent_id);
  // Records a spawned child's parent, and whether it was spawned into a
  // worktree of its own or its parent's.
  void SetParent(std::string_view agent_id, std::string_view parent_id, bool bound = false);
  // A spawned worker that lost its binding may not work on the main root.
  // A child that never had one works where its parent does: on the main
  // root while its parent works there too, and it is refused only while its
  // parent is bound to a worktree (it belongs there, not on the main root).
  zarvo::base::Status DenyUnboundSpawnChild(std::string_view operation, std::string_view caller_id);
};

// The calling actor's id as 32 lowercase hexadecimal digits; empty without
// a context or a calling actor.
std::string CallerID(const wendrel::actor::PureContextPtr& ctx);

}  // namespace quillnest::project
