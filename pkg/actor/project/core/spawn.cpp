// Spawning an agent in the project: the agent constructors' factory, the
// default bundles, the worktree the agent works in and its parent.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

domain::ModelSlot SlotOf(const std::optional<domain::ModelSlot>& slot) { return slot ? *slot : domain::ModelSlot{}; }

}  // namespace

Result<domain::ProjectSpawnAgentResp> Core::SpawnAgent(const wa::PureContextPtr& ctx,
                                                       domain::ProjectSpawnAgentReq req) {
  if (req.SpawnName.empty()) return zb::Fail(zb::Error(std::string(msg::kSpawnNameRequired)));
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) {
    return zb::Fail(zb::Error::Wrap(fmt::format(msg::kSpawnReadBundles, card.error().Text()), card.error()));
  }
  req.ExtraBundleIDs = MergeExtraBundleIDs(card->DefaultExtraBundleIDs, req.ExtraBundleIDs);

  // The worktree: the one asked for, else the clone source's, else the
  // parent agent's.
  std::string worktree = req.WorktreeID;
  if (worktree.empty() && !req.CloneSourceActorID.empty()) worktree = tables_.BoundWorktree(req.CloneSourceActorID);
  if (worktree.empty() && req.ChildConfig && !req.ChildConfig->ParentActorID.empty()) {
    worktree = tables_.BoundWorktree(req.ChildConfig->ParentActorID);
  }

  std::optional<wendrel::id::ActorID> actor_id;
  if (!req.ActorID.empty()) {
    Result<wendrel::id::ActorID> id = wendrel::id::Parse(req.ActorID);
    if (!id) {
      return zb::Fail(zb::Error::Wrap(fmt::format(msg::kSpawnInvalidActorID, zb::Quote(req.ActorID), id.error().Text()),
                                      id.error()));
    }
    actor_id = *id;
  }

  // An agent knows its id only from its spawner, so it is chosen here.
  if (!actor_id) actor_id = ctx->NewID();
  wa::ActorFactory factory;
  if (req.ChildConfig) {
    if (!options_.agents.new_child_actor) return zb::Fail(zb::Error(std::string(msg::kSpawnNoChildConstructor)));
    const domain::ChildSpawnConfig& cc = *req.ChildConfig;
    ChildAgentArgs args;
    args.ActorID = actor_id->String();
    args.AgentKind = req.AgentKind;
    args.Task = cc.Task;
    args.Prompt = cc.Prompt;
    args.WorkspaceID = req.WorkspaceID;
    args.ExtraBundleIDs = req.ExtraBundleIDs;
    if (!cc.ParentActorID.empty()) {
      if (Result<wendrel::id::ActorID> pid = wendrel::id::Parse(cc.ParentActorID); pid)
        args.Parent = ctx->LookupID(*pid);
    }
    args.ParentTurnID = cc.ParentTurnID;
    args.ParentStepID = cc.ParentStepID;
    args.ParentToolUseID = cc.ParentToolUseID;
    args.MaxIterations = cc.MaxIterations;
    args.HotContext = cc.HotContext;
    args.PermissionMode = req.PermissionMode;
    args.Primary = SlotOf(req.Primary);
    args.Fast = SlotOf(req.Fast);
    args.Execution = SlotOf(req.Execution);
    args.Review = SlotOf(req.Review);
    args.Summary = SlotOf(req.Summary);
    factory = [make = options_.agents.new_child_actor, args = std::move(args)] { return make(args); };
  } else {
    TopLevelAgentArgs args;
    args.ActorID = actor_id->String();
    args.WorkspaceID = req.WorkspaceID;
    args.AgentKind = req.AgentKind;
    args.DisplayName = req.DisplayName;
    args.Primary = SlotOf(req.Primary);
    args.Fast = SlotOf(req.Fast);
    args.Execution = SlotOf(req.Execution);
    args.Review = SlotOf(req.Review);
    args.Summary = SlotOf(req.Summary);
    if (!req.GoalCondition.empty()) {
      args.Goal = domain::AgentInternalAssignGoalReq{req.GoalCondition, req.InterpretedGoal, req.GoalMaxTurns,
                                                     req.BoundTaskCardID, req.PromptPrelude};
    }
    args.PermissionMode = req.PermissionMode;
    args.ParentAgentID = req.ParentAgentID;
    args.ExtraBundleIDs = req.ExtraBundleIDs;
    factory = [make = options_.agents.new_actor, args = std::move(args)] { return make(args); };
  }
  // A child inherits its parent's role; a project's agents must call as
  // agents, never as the system the project itself runs as. The spawn
  // answers once the agent has started, or with why it could not (a stored
  // file it cannot read), so nobody is told of an agent that is not there.
  wa::Props props =
      wa::Props(std::move(factory)).WithAwaitStart().WithPlanner().WithRole(std::string(policy::kRoleAgent));
  if (actor_id) props = props.WithID(*actor_id);
  Result<wa::RefPtr> child = ctx->Spawn(props, req.SpawnName);
  if (!child) return zb::Fail(zb::Error::Wrap(fmt::format(msg::kSpawnFailed, child.error().Text()), child.error()));
  const std::string child_id = (*child)->ID().String();

  if (!worktree.empty()) {
    // An agent spawned again under its fixed id starts without its old binding.
    tables_.Unbind(child_id);
    if (Status st = tables_.Bind(child_id, worktree); !st) {
      ctx->Logger()->Warn(msg::kLogSpawnBindFailed, {"worktreeId", worktree, "error", st.error().Text()});
      worktree.clear();
    }
  }
  if (!req.ParentAgentID.empty()) tables_.SetParent(child_id, req.ParentAgentID, !worktree.empty());
  if (!worktree.empty() && options_.worktrees) {
    if (Status st = options_.worktrees->PersistManifest(tables_, worktree); !st) {
      ctx->Logger()->Warn(msg::kLogSpawnManifestFailed, {"worktreeId", worktree, "error", st.error().Text()});
    }
  }
  return domain::ProjectSpawnAgentResp{child_id};
}

}  // namespace quillnest::project
