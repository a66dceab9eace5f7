// The workflows wing's end: ending a workflow: "workflow_stop" refuses while
// the workflow's child agents exist, merges the owner worktree only when it
// already holds the main branch's head (a merge that reports a failure after
// it landed is recognised by the map's cleared owner stamp), marks the map
// done, completes the turns left waiting and releases the workflow. After a
// goal completes outside a workflow, the agent's own worktree is merged; a
// failure is shown as a system step and keeps the binding. Every failure of
// the stop leaves the workflow active, so the stop can be called again. All of
// it runs on the owner queue.
#include "pkg/actor/agent/workflows/stop_calls.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/system_step.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/replies.h"
#include "pkg/actor/agent/goalrules/workflow_stop_rules.h"
#include "pkg/actor/agent/workflows/workflows_wing.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/step_fold.h"
#include "pkg/domain/turn_lifecycle.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

// Named: the folder's sources are compiled together in one unit.
namespace workflow_stop {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr wc::Duration kListLimit = std::chrono::seconds(5);
constexpr wc::Duration kMergeLimit = std::chrono::seconds(15);
constexpr wc::Duration kCardLimit = std::chrono::seconds(5);
constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kMapDone = "done";

// A merge answer names its status; one that does not is of another kind.
struct MergeReply {
  std::optional<std::string> Status;
  std::string ResiduePath;
};
ZARVO_RECORD_AS(MergeReply, "agentWorkflowStopMergeReply", "agent", ZARVO_FIELD(Status, "Status", R"(json:"Status")"),
                ZARVO_FIELD(ResiduePath, "ResiduePath", R"(json:"ResiduePath")"));
// A card read carries its text.
struct StampCardReply {
  std::optional<std::string> Raw;
};
ZARVO_RECORD_AS(StampCardReply, "agentWorkflowStopCardReply", "agent", ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));

zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

wc::ContextPtr LifeOf(const wa::PureContextPtr& ctx) {
  wc::ContextPtr life = ctx->Lifecycle();
  return life ? life : wc::Background();
}

// The merge of `worktree_id` into the main branch; the residue path.
zb::Result<std::string> MergeWorktree(const wa::PureContextPtr& ctx, const wa::RefPtr& parent,
                                      std::string_view worktree_id, bool require_synced, const wa::ClockPtr& clock) {
  if (!parent || !ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrMergeFailed)));
  domain::ProjectWorkflowStopMergeWorktreeReq req;
  req.WorktreeID = std::string(worktree_id);
  req.RequireSynced = require_synced;
  zb::Result<zs::Any> reply =
      CallProjectJSON(ctx, parent, kCallWorkflowStopMergeWorktree, ProjectRequestJSON(req), clock, kMergeLimit);
  if (!reply) return zb::Fail(reply.error());
  if (const auto* typed = reply->Get<domain::ProjectWorkflowStopMergeWorktreeResp>()) return typed->ResiduePath;
  std::optional<MergeReply> merged = context::DecodeReply<MergeReply>(*reply);
  if (!merged || !merged->Status) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(goalrules::kErrMergeType), reply->TypeName())));
  }
  return merged->ResiduePath;
}

// Whether the map's owner-worktree stamp is gone: the project clears it once
// the owner worktree was merged. Anything unreadable counts as not cleared.
bool OwnerWorktreeStampCleared(const wa::PureContextPtr& ctx, const wa::RefPtr& project, std::string_view map_id,
                               const wa::ClockPtr& clock) {
  if (!project || !ctx->Planner()) return false;
  domain::WikiGetCardReq req;
  req.ID = std::string(map_id);
  zb::Result<zs::Any> reply =
      CallProjectJSON(ctx, project, kCallWikiGetCard, ProjectRequestJSON(req), clock, kCardLimit);
  if (!reply) return false;
  std::string raw;
  if (const auto* typed = reply->Get<domain::WikiGetCardResp>()) {
    raw = typed->Raw;
  } else {
    std::optional<StampCardReply> card = context::DecodeReply<StampCardReply>(*reply);
    if (!card || !card->Raw) return false;
    raw = *card->Raw;
  }
  const auto [stamp, block] = goalrules::OwnerWorktreeStampFromRaw(raw);
  return block && stamp.empty();
}

zb::Status MarkMapDone(const wa::PureContextPtr& ctx, const wa::RefPtr& parent, std::string_view map_id,
                       const wa::ClockPtr& clock) {
  if (!parent || !ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrCompleteMapFailed)));
  domain::WikiSetStatusReq req;
  req.ID = std::string(map_id);
  req.Status = std::string(kMapDone);
  zb::Result<zs::Any> reply =
      CallProjectJSON(ctx, parent, kCallWikiSetStatus, ProjectRequestJSON(req), clock, kCardLimit);
  if (!reply) return zb::Fail(reply.error());
  return {};
}

}  // namespace workflow_stop

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wst = workflow_stop;

zb::Result<std::vector<domain::AgentRef>> ListProjectAgents(const wa::PureContextPtr& ctx, const wa::RefPtr& workspace,
                                                            const wa::ClockPtr& clock, const ListAgentsTexts& texts) {
  domain::WorkspaceListAgentsReq req;
  if (const wa::RefPtr parent = ctx->Parent()) req.ProjectID = parent->ID().String();
  const wa::ClockPtr use = clock ? clock : wa::RealClock();
  auto [limit, release] = wc::WithTimeout(wst::LifeOf(ctx), wst::kListLimit, *use);
  zb::Result<wa::CallPtr> started = workspace->Invoke(limit, components::kCallWorkspaceListAgents, zs::Any(req));
  if (!started || !*started) {
    release();
    return zb::Fail(zb::Error(std::string(texts.failed)));
  }
  zb::Result<zs::Any> reply = (*started)->Final(limit);
  (void)(*started)->Close();
  release();
  if (!reply) return zb::Fail(wst::Wrapped(texts.wrapped, reply.error()));
  const zs::Bytes* bytes = reply->Get<zs::Bytes>();
  if (reply->IsNil() || (bytes && zb::TrimSpace(bytes->str()) == "null")) {
    return zb::Fail(zb::Error(std::string(texts.nil)));
  }
  std::optional<domain::AgentRefListResp> listed = context::DecodeReply<domain::AgentRefListResp>(*reply);
  if (!listed) return zb::Fail(zb::Error(fmt::format(fmt::runtime(texts.typed), reply->TypeName())));
  return std::move(listed->Items);
}

wa::Handler WorkflowsWing::EndHandlerFor(std::string_view call_id) {
  if (call_id == kCallWorkflowStop) {
    return [this](wa::ContextPtr ctx) { return HandleWorkflowStop(ctx); };
  }
  if (call_id == kCallWorkflowPauseAll) {
    return [this](wa::ContextPtr ctx) { return HandleWorkflowPauseAll(ctx); };
  }
  return {};
}

zb::Result<domain::AgentWorkflowStopResp> WorkflowsWing::HandleWorkflowStop(const wa::ContextPtr& ctx) {
  const std::optional<domain::ActiveWorkflow> active = ActiveWorkflowNow();
  if (!active || active->MapCardID.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrStopNoWorkflow)));
  const std::string& map_id = active->MapCardID;
  const wa::RefPtr parent = ctx->Parent();
  if (!parent) return zb::Fail(zb::Error(std::string(goalrules::kErrStopNoProject)));
  if (zb::Status st = RequireNoWorkflowChildren(ctx); !st) return zb::Fail(st.error());

  std::string residue;
  std::optional<zb::Error> merge_failure;
  if (!active->WorktreeID.empty()) {
    zb::Result<std::string> merged = wst::MergeWorktree(ctx, parent, active->WorktreeID, true, core_.Clock());
    if (merged) {
      residue = std::move(*merged);
    } else {
      merge_failure = merged.error();
    }
  }
  if (merge_failure) {
    // The merge may have landed although its answer was lost or failed.
    if (!wst::OwnerWorktreeStampCleared(ctx, parent, map_id, core_.Clock())) {
      (void)core_.Mounted().RefreshWorktreeStatus(ctx, true);  // the stop's own error is the answer
      return zb::Fail(zb::Error::Wrap(
          fmt::format(fmt::runtime(goalrules::kErrStopCompleting), zb::Quote(map_id), merge_failure->Text()),
          *merge_failure));
    }
    ctx->Logger()->Info(goalrules::kLogStopStampCleared, {"map", map_id, "merge_error", merge_failure->Text()});
    residue.clear();
  }
  if (zb::Status st = wst::MarkMapDone(ctx, parent, map_id, core_.Clock()); !st) {
    (void)core_.Mounted().RefreshWorktreeStatus(ctx, true);
    return zb::Fail(zb::Error::Wrap(
        fmt::format(fmt::runtime(goalrules::kErrStopMarkDone), zb::Quote(map_id), st.error().Text()), st.error()));
  }
  NormalizeWaitingTurns(ctx);
  if (zb::Status cleared = ClearWorkflow(ctx); !cleared) {
    (void)core_.Mounted().RefreshWorktreeStatus(ctx, true);
    return zb::Fail(ChangeNotSaved(kPrefixWorkflowStop, cleared.error()));
  }
  // The merge and the workflow's end are kept; a mode card the store then
  // refuses to bring in step is taken back and fails the call.
  if (zb::Status synced = core_.Mounted().RefreshWorktreeStatus(ctx, true, kPrefixWorkflowStop); !synced) {
    return zb::Fail(synced.error());
  }
  domain::AgentWorkflowStopResp resp;
  resp.MapCardID = map_id;
  resp.ResiduePath = residue;
  return resp;
}

zb::Status WorkflowsWing::RequireNoWorkflowChildren(const wa::ContextPtr& ctx) {
  const wa::RefPtr workspace = ctx->LookupService(wst::kWorkspaceService);
  if (!workspace) return zb::Fail(zb::Error(std::string(goalrules::kErrStopNoWorkspace)));
  zb::Result<std::vector<domain::AgentRef>> listed =
      ListProjectAgents(ctx, workspace, core_.Clock(),
                        {goalrules::kErrStopListFailed, goalrules::kErrStopList, goalrules::kErrStopListNil,
                         goalrules::kErrStopListType});
  if (!listed) return zb::Fail(listed.error());
  const std::string owner = AgentActorID(ctx, core_.ActorID());
  std::vector<domain::AgentRef> children;
  for (domain::AgentRef& agent : *listed) {
    if (goalrules::LiveChildOf(agent, owner)) children.push_back(std::move(agent));
  }
  if (children.empty()) return {};
  return zb::Fail(zb::Error(goalrules::WorkflowChildrenError(children, owner)));
}

void WorkflowsWing::NormalizeWaitingTurns(const wa::ContextPtr& ctx) {
  std::vector<std::string> waiting;
  for (const domain::Turn& t : core_.Session().SharedTurns().Turns) {
    if (t.State == domain::kTurnWaiting) waiting.push_back(t.ID);
  }
  for (const std::string& id : waiting) {
    zb::Result<domain::Turn> applied = core_.Session().ApplyTurnLifecycle(ctx, domain::kTurnEventCompleted, id, {}, {});
    if (!applied) {
      ctx->Logger()->Warn(goalrules::kLogNormalizeFailed, {"turn", id, "error", applied.error().Text()});
      continue;
    }
    if (id != core_.GetActiveTurnRef()) continue;
    core_.SetActiveTurnRef({});
    core_.Session().ClearLiveTurn();
  }
}

zb::Status WorkflowsWing::ClearWorkflow(const wa::ContextPtr& ctx) {
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  const std::optional<domain::ActiveWorkflow> before = core_.Session().ReplaceActiveWorkflow(std::nullopt);
  core_.Mounted().DeactivateMode(ctx, components::kWorkflowModeCard);
  core_.Mounted().Invalidate(ctx);
  zb::Status saved = core_.SaveDocument(ctx);
  if (!saved) {
    // The agent keeps the workflow as stored; the map stays marked done.
    core_.Session().TakeBackWorkflowRemoval(before);
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
  }
  core_.TakeSnapshot();
  core_.NotifyWorkspaceStatus(ctx);
  return saved;
}

void WorkflowsWing::AutoMergeWorktreeAfterGoalCompletion(const wa::ContextPtr& ctx, std::string_view turn_id) {
  const std::string worktree_id = core_.Mounted().WorktreeState().id;
  if (worktree_id.empty()) return;
  if (const std::optional<domain::ActiveWorkflow> active = ActiveWorkflowNow(); active && !active->MapCardID.empty()) {
    return;  // the stop merges the workflow's worktree
  }
  const wa::RefPtr parent = ctx->Parent();
  if (!parent) {
    EmitWorktreeMergeFailureStep(ctx, turn_id, zb::Error(std::string(goalrules::kErrAutoMergeNoProject)));
    return;
  }
  zb::Result<std::string> merged = wst::MergeWorktree(ctx, parent, worktree_id, false, core_.Clock());
  if (!merged) {
    EmitWorktreeMergeFailureStep(ctx, turn_id, merged.error());
    return;
  }
  // No call waits on this merge (the goal's turn has ended): a mode card the
  // store refuses to bring in step is taken back, the refused save is
  // logged and noticed by the storage, and the next refresh tries again.
  (void)core_.Mounted().RefreshWorktreeStatus(ctx, true);
}

void WorkflowsWing::EmitWorktreeMergeFailureStep(const wa::ContextPtr& ctx, std::string_view turn_id,
                                                 const zb::Error& failure) {
  ctx->Logger()->Error(goalrules::kLogAutoMergeFailed,
                       {"error", failure.Text(), "worktreeID", core_.Mounted().WorktreeState().id});
  AppendSystemTextStep(core_.Session(), ctx, turn_id, goalrules::WorktreeMergeFailureText(failure.Text()));
  core_.TakeSnapshot();
}

}  // namespace quillnest::agent
