// The agent's start-up, stop and destroy hooks, and the fetch of its kind's
// configuration that the restore reads.
//
// Start-up order (each numbered group is one step; stateless and named-loop
// calls are served as soon as they are registered, so they answer while the
// later steps still run, from a snapshot marked not ready):
//   1  log "agent: starting"          2  look up the topology resource
//   3  first repair stage (normal agents; the record is still empty here)
//   4  first snapshot, ready only for a child
//   5  event kinds "turn" and "step"  6  a child goes its own way here
//   7-13 the domain, the loops, the event kinds and the call table in order
//   15 load the document and the request ledger (a stored file that cannot
//      be read marks the agent failed, and the start ends there)
//   16 restore: mounts and kind configuration, then the second repair stage,
//      which saves after each group that changed something
//   17 the ready snapshot   20 the status push   21 the spawn goal, once
// The start-done signal is given on every way out.
#include <fmt/format.h>

#include <utility>

#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/api.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/core/repair.h"
#include "pkg/actor/agent/agent_start.h"
#include "pkg/actor/agent/session/errors.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/skills/skills.h"
#include "pkg/actor/agent/skills/skills_wing.h"
#include "pkg/actor/agent/goal/goal_wing.h"
#include "pkg/actor/agent/workflows/workflows_wing.h"
#include "pkg/agentkit/kinds.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/unsaved.h"
#include "pkg/topology/provider.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

zb::Status Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause));
}

// Gives the start-done signal when OnStart leaves, whichever way.
class StartDoneGuard {
 public:
  explicit StartDoneGuard(Actor& actor) : actor_(actor) {}
  ~StartDoneGuard() { actor_.MarkStarted(); }
  StartDoneGuard(const StartDoneGuard&) = delete;
  StartDoneGuard& operator=(const StartDoneGuard&) = delete;

 private:
  Actor& actor_;
};

}  // namespace

zb::Status Actor::OnStart(const wa::ContextPtr& ctx) {
  StartDoneGuard started(*this);
  ctx->Logger()->Info(kLogStarting, {"id", ActorID(), "kind", Kind()});
  if (wa::RegistryPtr resources = ctx->Resources()) SetTopology(topology::PublishedProvider(*resources));

  if (!Child()) RepairBeforeLoad(ctx);
  if (Child()) MarkSnapshotReady();
  TakeSnapshot();

  if (zb::Status st = ctx->RegisterEventKind(domain::kTurnEventKind, zs::Any(domain::TurnEvent{}),
                                             {wa::WithVisibility(wa::kVisibilityPublic)});
      !st) {
    return Wrapped(kErrRegisterTurnKind, st.error());
  }
  if (zb::Status st = ctx->RegisterEventKind(domain::kStepEventKind, zs::Any(domain::StepEvent{}),
                                             {wa::WithVisibility(wa::kVisibilityPublic)});
      !st) {
    return Wrapped(kErrRegisterStepKind, st.error());
  }
  // A child answers its own, smaller set of calls and starts its task.
  if (Child()) return OnStartChild(ctx);

  if (zb::Status st = RegisterCalls(ctx); !st) return st;

  // A stored file that cannot be read keeps the agent from its work: it
  // never runs on a session with a hole in it, and nothing is written over
  // the file. It stays up failed, every call answering with the cause.
  if (zb::Status loaded = Storage().LoadMailbox(ctx); !loaded) return ctx->MarkFailed(loaded.error());
  Mounted().PublishLists();
  Storage().LoadRequestRecords();
  Restore(ctx);

  MarkSnapshotReady();
  TakeSnapshot();
  run_->Request().RefreshPromptViews(ctx);
  NotifyWorkspaceStatus(ctx);

  if (std::optional<domain::AgentInternalAssignGoalReq> goal = std::exchange(pending_spawn_goal_, std::nullopt)) {
    if (apply_spawn_goal_) {
      apply_spawn_goal_(ctx, *goal);
    } else if (zb::Result<domain::GoalSummary> assigned = goal_->AssignGoal(ctx, *goal); !assigned) {
      ctx->Logger()->Error(goalrules::kLogScheduleSpawnGoal, {"error", assigned.error().Text()});
    }
  }
  return {};
}

zb::Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // Waits while a sender runs, taking up the newest sender's done signal
  // each time (a push may start a new sender as the old one ends), for one
  // send's deadline in all: waiting longer would only delay the save. A
  // sender clears its flag before it gives its signal, a faulted one too.
  AwaitStatusPush(Clock()->MonotonicNow() + kStatusSendDeadline);
  run_->Request().Prompts().CloseRefresh();
  return SaveAtEnd(ctx);
}

zb::Status Actor::OnDestroy(const wa::ContextPtr& ctx) { return SaveAtEnd(ctx); }

zb::Status Actor::SaveAtEnd(const wa::ContextPtr& ctx) {
  // A session whose load failed was never changed: its refusal loses nothing.
  if (Storage().LoadError()) return {};
  const std::string owner = UnsavedOwner(ActorID());
  // What the agent last wrote is still what it holds when nothing changed
  // since: the stop and the destroy both end here, one after the other.
  return persist::NoteFinalSave(owner, Storage().SaveMailbox(ctx, session::SessionStorage::UnchangedDocument::kSkip));
}

void Actor::RepairBeforeLoad(const wa::ContextPtr&) {
  // The repair pass's first stage (the next step number, then the answers
  // of unanswered tool calls); the record is still the constructor's here,
  // so the loaded session is repaired by the second stage (Restore).
  RepairBeforeRegistration(*this);
}

void Actor::Restore(const wa::ContextPtr& ctx) {
  // The mount reconciliation (memory mode, built-in mounts and bundles, the
  // goal and workflow modes, the mount metadata, the kind's card references
  // and skills) reports whether it changed anything; the packages that own
  // those steps report into `changed`.
  bool changed = false;
  memory_->Sync(ctx, Mounted().CardRefEnabled(components::kMemoryModeCard), false);
  const domain::AgentKindConfig kind_config = SeedKindConfig(ctx);
  // The kind's built-in cards: retired ids moved to their successors and
  // what the kind carries seeded (that reaches the document with the next
  // save), then the seeded bundles the kind no longer lists removed, then
  // the display fields the stored card references do not keep filled back
  // from the descriptors.
  skills_->SeedBuiltinComponentMounts(ctx, kind_config);
  changed = skills_->ReconcileBuiltinBundleMounts(ctx) || changed;
  // A goal or an active workflow brings its mode back; the two share one
  // flow, so an agent with both ends in the workflow mode.
  bool has_goal = false;
  bool has_workflow = false;
  Session().Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    const domain::RawSession& raw = rec.Raw();
    has_goal = raw.Goal.has_value();
    has_workflow = raw.ActiveWorkflow && !raw.ActiveWorkflow->MapCardID.empty();
  });
  if (has_goal) changed = Mounted().EnsureModeActive(ctx, components::kGoalModeCard) || changed;
  if (has_workflow) changed = Mounted().EnsureModeActive(ctx, components::kWorkflowModeCard) || changed;
  changed = skills_->RestoreComponentMountMetadata(ctx) || changed;
  // The kind's default card references, then the skills the wikis list.
  const skills::Host skill_host = skills_->SkillHost(ctx);
  changed = skills::SyncDefaultCardRefs(ctx, skill_host, kind_config) || changed;
  if (zb::Result<bool> synced = skills::SyncSkillMounts(ctx, skill_host); !synced) {
    ctx->Logger()->Warn(kLogSkillMountFailed, {"error", synced.error().Text()});
  } else {
    changed = *synced || changed;
  }
  // The repair pass's second stage: turns normalised and ordered, steps
  // rebuilt (then the next step number raised and unanswered tool calls
  // answered over the loaded session), open steps closed, orphans
  // recovered, the turn status and an open question brought back. It saves
  // after each group that changed something, the first also when `changed`.
  const RestoredWaits waits = RepairLoadedSession(ctx, *this, changed);
  // The goal, goal card and workflow waits are kept on the actor.
  if (waits.goal_submit_pending) goal_->RestoreGoalSubmitWait(waits.goal_submit_request_id);
  if (waits.workflow_start_pending) workflows_->RestoreWorkflowStartWait(waits.workflow_start_request_id);
  if (waits.goal_card_submit_pending) {
    std::optional<GoalCardProposal> proposal;
    if (waits.goal_card_proposal) {
      proposal = GoalCardProposal{waits.goal_card_proposal->card_id, waits.goal_card_proposal->interpreted_goal};
    }
    goal_->RestoreGoalCardWait(waits.goal_card_submit_request_id, std::move(proposal));
  }
}

domain::AgentKindConfig Actor::SeedKindConfig(const wa::PureContextPtr& ctx) {
  domain::AgentKindConfig kind_config = FetchAgentKindConfig(ctx);
  if (!kind_config.Kind.empty()) return kind_config;
  for (domain::AgentKindConfig& base : agentkit::BaseKindConfigs()) {
    if (base.Kind == Kind()) return std::move(base);
  }
  return kind_config;
}

}  // namespace quillnest::agent
