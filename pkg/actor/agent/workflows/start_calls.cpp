// The workflows wing's start: taking a workflow map: the model's proposal
// recorded as a start that waits for the user's confirmation, its
// announcement, answer and expiry, and the activation that claims the map for
// the agent, decides whether it is coding work (written into the map card),
// makes the owner worktree of coding work, mounts the workflow mode and has
// the workspace stamp the map's approved mutating effects. All of it runs on
// the turn loop, the direct "workflow_start" call included, so the checks and
// the changes follow one another; the session lock guards each change.
#include "pkg/actor/agent/workflows/workflows_wing.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/context/replies.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/goalrules/workflow_rules.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace workflow_start {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Given to each project call on its own, not to a whole start. Activating coding work can make
// five calls in turn (claim, task list, card read, card edit, worktree), so their limits add up to
// 75 s.
constexpr wc::Duration kLimit = std::chrono::seconds(15);
constexpr std::string_view kCallWorkflowStart = "workflow_start";
constexpr std::string_view kProjectService = "project";
constexpr std::string_view kWorkspaceService = "workspace";

// One shape serves the model's tool input, the direct call and, as StartResp, the direct call's
// answer, so a change to its key changes all three.
struct StartReq {
  std::string MapCardID;
};
ZARVO_RECORD_AS(StartReq, "agentWorkflowStartReq", "agent", ZARVO_FIELD(MapCardID, "MapCardID", R"(json:"MapCardId")"));
using StartResp = StartReq;

struct SetMapOwnerReq {
  std::string MapID;
  std::string OwnerActorID;
};
ZARVO_RECORD_AS(SetMapOwnerReq, "agentWorkflowSetMapOwnerReq", "agent", ZARVO_FIELD(MapID, "MapID", R"(json:"MapId")"),
                ZARVO_FIELD(OwnerActorID, "OwnerActorID", R"(json:"OwnerActorId")"));

struct CreateWorktreeReq {
  std::string WorkflowMapID;
  std::string AgentActorID;
};
ZARVO_RECORD_AS(CreateWorktreeReq, "agentWorkflowCreateWorktreeReq", "agent",
                ZARVO_FIELD(WorkflowMapID, "WorkflowMapID", R"(json:"WorkflowMapId")"),
                ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"AgentActorId")"));
// An answer names the worktree it made; one that does not is of another
// kind.
struct CreateWorktreeReply {
  std::optional<std::string> WorktreeID;
};
// The answer's key ends in "ID", while the requests above spell theirs "Id"; the two spellings are
// separate keys and must not be evened out.
ZARVO_RECORD_AS(CreateWorktreeReply, "agentWorkflowCreateWorktreeReply", "agent",
                ZARVO_FIELD(WorktreeID, "WorktreeID", R"(json:"WorktreeID")"));
// A card read carries its text; an answer without one must not be taken for
// an empty card that is then written back.
struct CardReply {
  std::optional<std::string> Raw;
};
ZARVO_RECORD_AS(CardReply, "agentWorkflowCardReply", "agent", ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));

// Unlike the project requests above, this one has snake_case keys, since it goes to the workspace
// service.
struct StampReq {
  std::string ProjectID;
  std::string MapCardID;
};
ZARVO_RECORD_AS(StampReq, "agentWorkflowStampReq", "agent", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"project_id")"),
                ZARVO_FIELD(MapCardID, "MapCardID", R"(json:"map_card_id")"));

// `format` must have one placeholder, for the cause's text. fmt::runtime turns off the
// compile-time check, so a format that asks for more arguments throws when the error is built. The
// cause is also handed to Wrap as an error, beside its text.
zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}
zb::Error Typed(std::string_view format, const zs::Any& reply) {
  return zb::Error(fmt::format(fmt::runtime(format), reply.TypeName()));
}

// The map card's text; `type_format` names a reply without one.
zb::Result<std::string> ReadMapRaw(const wa::PureContextPtr& ctx, const wa::RefPtr& project, std::string_view map_id,
                                   std::string_view type_format, const wa::ClockPtr& clock) {
  domain::WikiGetCardReq req;
  req.ID = std::string(map_id);
  zb::Result<zs::Any> reply = CallProjectJSON(ctx, project, kCallWikiGetCard, ProjectRequestJSON(req), clock, kLimit);
  if (!reply) return zb::Fail(Wrapped(goalrules::kErrFetchMap, reply.error()));
  // A reply that already holds the typed response is used as it is; any other is decoded into
  // CardReply, where the optional Raw tells a missing text from an empty one.
  if (const auto* typed = reply->Get<domain::WikiGetCardResp>()) return typed->Raw;
  std::optional<CardReply> card = context::DecodeReply<CardReply>(*reply);
  if (!card || !card->Raw) return zb::Fail(Typed(type_format, *reply));
  return *card->Raw;
}

// Where the map leads, what of it can be claimed now and the start text.
struct StartGoal {
  std::string text, summary, destination;
};
// Makes two reads, the map card and then its frontier, and writes nothing, so a failure at any
// step leaves nothing to undo. ApplyWorkflowStart relies on this and calls it before it touches
// the session.
zb::Result<StartGoal> DeriveWorkflowStartGoal(const wa::PureContextPtr& ctx, std::string_view map_id,
                                              const wa::ClockPtr& clock) {
  const wa::RefPtr project = ctx->LookupService(kProjectService);
  if (!project || !ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrProjectServiceUnavailable)));
  zb::Result<std::string> raw = ReadMapRaw(ctx, project, map_id, goalrules::kErrFetchMapType, clock);
  if (!raw) return zb::Fail(raw.error());
  StartGoal out;
  out.destination = goalrules::CardLineValue(*raw, "destination");
  // A card without a destination falls back to its map id: for a map "m1" the user is then asked
  // about "m1" instead of an empty condition.
  if (out.destination.empty()) out.destination = std::string(map_id);
  domain::WikiFrontierReq req;
  req.MapID = std::string(map_id);
  zb::Result<zs::Any> reply = CallProjectJSON(ctx, project, kCallWikiFrontier, ProjectRequestJSON(req), clock, kLimit);
  if (!reply) return zb::Fail(Wrapped(goalrules::kErrFetchFrontier, reply.error()));
  std::optional<domain::WikiFrontierResp> frontier = context::DecodeReply<domain::WikiFrontierResp>(*reply);
  if (!frontier) return zb::Fail(Typed(goalrules::kErrFetchFrontierType, *reply));
  out.summary = goalrules::FrontierSummary(frontier->TaskCards);
  out.text = goalrules::WorkflowStartText(map_id, out.destination, out.summary);
  return out;
}

// An empty map id gives an empty list without a call. Otherwise the list has one entry for each
// task card returned, in the reply's order.
zb::Result<std::vector<std::string>> ListMapTaskCardCategories(const wa::PureContextPtr& ctx, std::string_view map_id,
                                                               const wa::ClockPtr& clock) {
  if (map_id.empty()) return std::vector<std::string>{};
  const wa::RefPtr project = ctx->LookupService(kProjectService);
  if (!project) return zb::Fail(zb::Error(std::string(goalrules::kErrProjectService)));
  if (!ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrPlannerUnavailable)));
  domain::WikiListCardsReq req;
  req.Flat = true;
  req.Limit = -1;
  req.Type = "task";
  req.Parent = std::string(map_id);
  zb::Result<zs::Any> reply = CallProjectJSON(ctx, project, kCallWikiListCards, ProjectRequestJSON(req), clock, kLimit);
  if (!reply) return zb::Fail(reply.error());
  std::optional<domain::WikiListCardsResp> listed = context::DecodeReply<domain::WikiListCardsResp>(*reply);
  if (!listed) return zb::Fail(Typed(goalrules::kErrListCardsType, *reply));
  std::vector<std::string> out;
  for (const domain::DadaVaveListItem& card : listed->Cards) {
    auto it = card.Data.find("category");
    const std::string* text = it == card.Data.end() ? nullptr : it->second.Get<std::string>();
    // A card whose category is missing or is not a string still adds an entry, an empty one, so
    // CodingWorkflow also sees the cards without a category. Cards with "docs", " code " and no
    // category give "docs", "code" and "".
    out.emplace_back(text ? zb::TrimSpace(*text) : std::string_view());
  }
  return out;
}

// A start marked non-coding is settled without asking the project. Otherwise the task cards'
// categories decide, and a failed listing is returned as an error instead of a guess;
// ActivateWorkflow picks the fallback.
zb::Result<bool> ResolveWorkflowCoding(const wa::PureContextPtr& ctx, std::string_view map_id, bool non_coding,
                                       const wa::ClockPtr& clock) {
  if (non_coding) return false;
  zb::Result<std::vector<std::string>> categories = ListMapTaskCardCategories(ctx, map_id, clock);
  if (!categories) return zb::Fail(Wrapped(goalrules::kErrListTaskCards, categories.error()));
  return goalrules::CodingWorkflow(*categories);
}

// Reads the whole card, changes one value in its text and writes the whole text back. That is why
// ReadMapRaw must fail on a reply without text: an empty string here would replace the card's
// content.
zb::Status StampWorkflowCoding(const wa::PureContextPtr& ctx, std::string_view map_id, bool coding,
                               const wa::ClockPtr& clock) {
  if (map_id.empty()) return {};
  const wa::RefPtr project = ctx->LookupService(kProjectService);
  if (!project) return zb::Fail(zb::Error(std::string(goalrules::kErrProjectService)));
  if (!ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrPlannerUnavailable)));
  zb::Result<std::string> raw = ReadMapRaw(ctx, project, map_id, goalrules::kErrGetCardType, clock);
  if (!raw) return zb::Fail(raw.error());
  const std::string next = goalrules::SetCardDataBoolInRaw(*raw, "coding", coding);
  // When the card already reads as wanted no edit is sent.
  if (next == *raw) return {};
  // The doubled braces are fmt's escape for single ones. Both values go through
  // ProjectRequestJSON, which encodes them as JSON strings, so quotes and line breaks in the card
  // cannot break the request. For a map "m1" it begins {"Id":"m1","Raw":
  zb::Result<zs::Any> edited = CallProjectJSON(
      ctx, project, kCallWikiEditCard,
      fmt::format(R"({{"Id":{},"Raw":{}}})", ProjectRequestJSON(std::string(map_id)), ProjectRequestJSON(next)), clock,
      kLimit);
  if (!edited) return zb::Fail(Wrapped(goalrules::kErrEditMap, edited.error()));
  return {};
}

// Sent without waiting for the answer; the call's deadline is released once
// it settles.
void StampWorkflowMutatingEffects(const wa::PureContextPtr& ctx, std::string_view map_id, const wa::ClockPtr& clock) {
  const wa::RefPtr parent = ctx->Parent();
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  // A missing map id, parent, workspace or planner ends this quietly: the workflow is already
  // active and saved by now, and the caller gets no status to act on.
  if (map_id.empty() || !parent || !workspace || !ctx->Planner()) return;
  const wa::ClockPtr use = clock ? clock : wa::RealClock();
  // The deadline hangs on the background context, not on the actor's, so 15 s is the bound set
  // here on the call after the handler has returned.
  auto [bounded, release] = wc::WithTimeout(wc::Background(), kLimit, *use);
  const std::string json = ProjectRequestJSON(StampReq{parent->ID().String(), std::string(map_id)});
  ctx->Planner()
      ->Call(bounded, workspace, kCallStampMutatingEffects, zs::Any(zs::Bytes(json)))
      .AsCallback([release = std::move(release)](zb::Result<zs::Any>) mutable { release(); });
}

}  // namespace workflow_start

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace ws = workflow_start;

// The empty handler for a foreign id is what lets HandlerFor go on to the next group. The direct
// call activates at once, with no question to the user, and passes non_coding as false, so the
// task cards decide whether it is coding work.
wa::Handler WorkflowsWing::StartHandlerFor(std::string_view call_id) {
  if (call_id != ws::kCallWorkflowStart) return {};
  return [this](wa::ContextPtr ctx, ws::StartReq req) -> zb::Result<ws::StartResp> {
    if (req.MapCardID.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrStartMapRequired)));
    std::optional<zb::Error> not_saved;
    if (zb::Status st = ActivateWorkflow(ctx, req.MapCardID, false, &not_saved); !st) {
      // A refused save already comes back worded by ChangeNotSaved, so it is passed on as it is;
      // other failures get the start's own wrapping.
      if (not_saved) return zb::Fail(st.error());
      return zb::Fail(ws::Wrapped(goalrules::kErrStartWrap, st.error()));
    }
    return ws::StartResp{req.MapCardID};
  };
}

// Each group answers an unknown id with an empty handler, which tests false. The first group that
// knows the id wins, and an id that none of them knows ends as the plan group's empty handler.
wa::Handler WorkflowsWing::HandlerFor(std::string_view call_id) {
  if (wa::Handler start = StartHandlerFor(call_id)) return start;
  if (wa::Handler ending = EndHandlerFor(call_id)) return ending;
  return PlanHandlerFor(call_id);
}

// Input that does not decode fails before any state changes. A missing map id decodes to an empty
// one, which ApplyWorkflowStart refuses.
zb::Result<std::string> WorkflowsWing::SubmitWorkflowStart(const wa::ContextPtr& ctx, std::string_view input) {
  ws::StartReq req;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(input, req); !st) return zb::Fail(st.error());
  return ApplyWorkflowStart(ctx, req.MapCardID);
}

zb::Status WorkflowsWing::ShowWorkflowStart(const wa::ContextPtr& ctx, std::string_view turn_id,
                                            std::string_view request_id) {
  return EmitWorkflowStartEvent(ctx, turn_id, request_id);
}

interact::SubmitResolution WorkflowsWing::AnswerWorkflowStart(const wa::ContextPtr& ctx, std::string_view answer) {
  return ResolveWorkflowStart(ctx, answer);
}

// The caller hears nothing of a refused save; ExpireWorkflowStart has then tried to put the
// question back itself.
void WorkflowsWing::DropWorkflowStart(const wa::ContextPtr& ctx, std::string_view request_id) {
  (void)ExpireWorkflowStart(ctx, request_id);
}

// The lambda returns by value, so callers get a copy that later session changes do not touch.
std::optional<domain::ActiveWorkflow> WorkflowsWing::ActiveWorkflowNow() const {
  return core_.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw().ActiveWorkflow; });
}

// Sets the flag together with the session's question, the same pair that ApplyWorkflowStart sets
// and ExpireWorkflowStart clears. Nothing is saved or announced here.
void WorkflowsWing::RestoreWorkflowStartWait(std::string request_id) {
  workflow_start_pending_.store(true);
  core_.Session().RestoreWorkflowStartQuestion(std::move(request_id));
}

// Records a start as waiting and returns its request id; it neither activates the workflow nor
// announces the question. ShowWorkflowStart publishes it under this id and AnswerWorkflowStart
// settles it. At most one start waits at a time, and a proposal for another map is refused.
zb::Result<std::string> WorkflowsWing::ApplyWorkflowStart(const wa::ContextPtr& ctx, std::string_view map_id) {
  if (map_id.empty()) return zb::Fail(zb::Error(std::string(goalrules::kErrWorkflowMapRequired)));
  // The request id of the same start already waiting, else none.
  zb::Result<std::optional<std::string>> waiting = core_.Session().Read(
      [&](const session::SessionRecord& rec, const session::DocumentState&) -> zb::Result<std::optional<std::string>> {
        const domain::RawSession& raw = rec.Raw();
        // Only a workflow on another map stands in the way. With map A active, a start of B fails
        // here, while a start of A goes on, and its approval later ends in ActivateWorkflow's
        // early return.
        if (raw.ActiveWorkflow && raw.ActiveWorkflow->MapCardID != map_id) {
          return zb::Fail(zb::Error(
              fmt::format(fmt::runtime(goalrules::kErrWorkflowActive), zb::Quote(raw.ActiveWorkflow->MapCardID))));
        }
        if (!raw.PendingWorkflowStart) return std::nullopt;
        if (raw.PendingWorkflowStart->MapCardID != map_id) {
          return zb::Fail(zb::Error(fmt::format(fmt::runtime(goalrules::kErrWorkflowPending),
                                                zb::Quote(raw.PendingWorkflowStart->MapCardID))));
        }
        return raw.PendingWorkflowStart->RequestID;
      });
  if (!waiting) return zb::Fail(waiting.error());
  // Proposing the same map again gives back the id of the question already waiting, with no
  // project call, no save and no second question.
  if (*waiting) return std::move(**waiting);
  // Runs before any change to the session, so a project that does not answer leaves nothing to
  // take back.
  zb::Result<ws::StartGoal> goal = ws::DeriveWorkflowStartGoal(ctx, map_id, core_.Clock());
  if (!goal) return zb::Fail(ws::Wrapped(goalrules::kErrWorkflowDerive, goal.error()));

  const std::string request_id = ctx->NewID().String();
  domain::PendingWorkflowStart pending;
  pending.MapCardID = std::string(map_id);
  pending.Destination = goal->destination;
  pending.InterpretedGoal = goal->text.empty() ? std::string(map_id) : goal->text;
  pending.FrontierSummary = goal->summary;
  pending.RequestID = request_id;
  // What comes back is the request id held before this start, empty if there was none; the
  // take-back below needs it to restore the earlier state.
  std::string request_before = core_.Session().AwaitWorkflowStart(std::move(pending));
  workflow_start_pending_.store(true);
  core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // Read before the string is moved into the take-back, after which its content can no longer be
    // relied on. The flag follows only when the session really took this request back.
    const bool had_question = !request_before.empty();
    if (core_.Session().TakeBackWorkflowStartWait(request_id, std::move(request_before))) {
      workflow_start_pending_.store(had_question);
    }
    // The earlier Invalidate ran with the start in place, so it is repeated now that the session
    // has changed back.
    core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixWorkflowStart, saved.error()));
  }
  core_.TakeSnapshot();
  return request_id;
}

// Shows a start that ApplyWorkflowStart recorded. If it was answered, dropped or replaced in the
// meantime, nothing is emitted and the result is still success.
zb::Status WorkflowsWing::EmitWorkflowStartEvent(const wa::ContextPtr& ctx, std::string_view turn_id,
                                                 std::string_view request_id) {
  domain::StepEvent event;
  const bool shown = core_.Session().Read([&](const session::SessionRecord& rec, const session::DocumentState&) {
    const std::optional<domain::PendingWorkflowStart>& pending = rec.Raw().PendingWorkflowStart;
    if (!pending || pending->RequestID != request_id) return false;
    // The fields are copied into the event inside Read, so the rest of the method does not touch
    // the pending start again.
    event.Task = {{"condition", zs::Any(pending->Destination)}, {"interpretedGoal", zs::Any(pending->InterpretedGoal)}};
    return true;
  });
  if (!shown) return {};
  event.Kind = std::string(domain::kStepInteractionRequested);
  // Built from the turn and the request, so two questions in one turn get different steps.
  event.StepID = fmt::format("{}{}{}", turn_id, goalrules::kWorkflowStepInfix, request_id);
  event.TurnID = std::string(turn_id);
  event.RequestID = std::string(request_id);
  // The page shows the start as a goal confirmation.
  event.InteractionType = std::string(goalrules::kInteractionType);
  // The order matters: the event gets its number, is applied to the session and recorded as
  // waiting, then saved, and only then published. The user is thus not shown a question that the
  // store refused.
  event.Seq = core_.Session().AllocSeq();
  core_.Session().ApplyStepEvent(event);
  core_.Session().AwaitInteraction(
      session::PendingInteraction{std::string(turn_id), event.StepID, std::string(request_id),
                                  std::string(goalrules::kWorkflowInteraction), event.Task});
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    return zb::Fail(InteractionNotSaved(core_.Session(), request_id, saved.error()));
  }
  zb::Status published = core_.Session().EmitActorStepEvent(ctx, event);
  // The workspace lists the agent as waiting on the user from now on.
  core_.NotifyWorkspaceStatus(ctx);
  core_.TakeSnapshot();
  // A failed publish is reported only after the workspace notice and the snapshot, because the
  // question is saved and waits either way.
  return published;
}

// Ends in one of three ways: the start is approved and activated, it is rejected, or the store
// refused a save and not_saved says so.
interact::SubmitResolution WorkflowsWing::ResolveWorkflowStart(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::SubmitResolution out;
  const std::optional<domain::PendingWorkflowStart> pending = core_.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Raw().PendingWorkflowStart; });
  // With no start waiting the request id stays empty, and an approval skips the activation below.
  if (pending) out.request_id = pending->RequestID;
  // An answer that does not decode or names no decision is a rejection:
  // only an explicit approval activates anything.
  goalrules::Answer decided = goalrules::DecodeAnswer(answer);
  out.decision = std::move(decided.decision);
  out.feedback = std::move(decided.feedback);
  if (goalrules::Confirms(out.decision) && pending) {
    std::optional<zb::Error> not_saved;
    if (zb::Status st = ActivateWorkflow(ctx, pending->MapCardID, pending->NonCoding, &not_saved); !st) {
      // A workflow the store cannot keep is not started: the question stays
      // open, as stored, and the turn ends saying why.
      if (not_saved) {
        out.not_saved = TurnNotSaved(*not_saved);
        // Leaves before the expiry below, which would otherwise close the question that has to
        // stay open.
        return out;
      }
      // Any other failure turns the approval into a rejection that carries the reason. If the user
      // approves map A while map B is active, the decision becomes "reject", the feedback holds
      // the activation error, and the start is closed below.
      out.decision = "reject";
      out.feedback = fmt::format(fmt::runtime(goalrules::kErrActivationFailed), st.error().Text());
    }
  }
  if (goalrules::Confirms(out.decision) || out.decision == "reject") {
    // The activation may already be saved when this save is refused. The start is then put back as
    // waiting, and approving it again is harmless: ActivateWorkflow finds the map active and
    // returns at once.
    if (zb::Status expired = ExpireWorkflowStart(ctx, out.request_id); !expired) {
      out.not_saved = TurnNotSaved(expired.error());
    }
  }
  return out;
}

zb::Status WorkflowsWing::ExpireWorkflowStart(const wa::ContextPtr& ctx, std::string_view request_id) {
  const std::optional<domain::PendingWorkflowStart> before = core_.Session().ExpireWorkflowStart(request_id);
  // Nothing expired counts as success, so a start that was already settled can be dropped again
  // without a save or a notice.
  if (!before) return {};
  workflow_start_pending_.store(false);
  core_.Mounted().Invalidate(ctx);
  zb::Status saved = core_.SaveDocument(ctx);
  if (!saved) {
    // The flag is raised again only if the session took the start back. Unlike the other
    // take-backs this one does not return early: the snapshot and the notice below are due in both
    // cases.
    if (core_.Session().TakeBackWorkflowStartExpiry(*before)) workflow_start_pending_.store(true);
    core_.Mounted().Invalidate(ctx);
  }
  core_.TakeSnapshot();
  // Answered or dropped, the start no longer waits on the user.
  core_.NotifyWorkspaceStatus(ctx);
  return saved;
}

// Steps run from the outside in: claim the map, settle whether it is coding work, make the
// worktree, and only then change and save the session. `not_saved` is filled only when that save
// is refused, which is how callers tell it from other failures.
zb::Status WorkflowsWing::ActivateWorkflow(const wa::ContextPtr& ctx, std::string_view map_id, bool non_coding,
                                           std::optional<zb::Error>* not_saved) {
  {
    const std::optional<domain::ActiveWorkflow> active = ActiveWorkflowNow();
    if (active && active->MapCardID != map_id) {
      return zb::Fail(
          zb::Error(fmt::format(fmt::runtime(goalrules::kErrActivateActive), zb::Quote(active->MapCardID))));
    }
    // The same map again is a success with no calls at all, so a repeated approval makes no second
    // worktree.
    if (active) return {};
  }
  const wa::RefPtr parent = ctx->Parent();
  if (!parent) return zb::Fail(zb::Error(std::string(goalrules::kErrProjectUnavailable)));
  if (!ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrSetMapOwner)));
  // The same id goes into the map's claim and the worktree request, so both name one owner.
  const std::string agent_id = AgentActorID(ctx, core_.Session().Who().actor_id);
  zb::Result<zs::Any> claimed =
      CallProjectJSON(ctx, parent, kCallWikiSetMapOwner,
                      ProjectRequestJSON(ws::SetMapOwnerReq{std::string(map_id), agent_id}), core_.Clock(), ws::kLimit);
  if (!claimed) return zb::Fail(claimed.error());

  // Coding is the fallback when the cards cannot be listed: the failure is only logged, the card
  // is stamped as coding, and a worktree is made.
  bool coding = true;
  if (zb::Result<bool> decided = ws::ResolveWorkflowCoding(ctx, map_id, non_coding, core_.Clock()); decided) {
    coding = *decided;
  } else {
    ctx->Logger()->Warn(goalrules::kLogCodingFailed, {"error", decided.error().Text(), "mapID", std::string(map_id)});
  }
  // A failed stamp does not stop the start, because the steps below go by the local `coding`, not
  // by what the card says.
  if (zb::Status st = ws::StampWorkflowCoding(ctx, map_id, coding, core_.Clock()); !st) {
    ctx->Logger()->Warn(goalrules::kLogStampCodingFailed,
                        {"error", st.error().Text(), "mapID", std::string(map_id), "coding", coding});
  }

  domain::ActiveWorkflow active;
  active.MapCardID = std::string(map_id);
  // Work that is not coding gets no worktree, and WorktreeID keeps its default. A failure in this
  // block returns before the session or the mounts have changed.
  if (coding) {
    zb::Result<zs::Any> made = CallProjectJSON(ctx, parent, kCallWorkflowCreateWorktree,
                                               ProjectRequestJSON(ws::CreateWorktreeReq{std::string(map_id), agent_id}),
                                               core_.Clock(), ws::kLimit);
    if (!made) return zb::Fail(ws::Wrapped(goalrules::kErrCreateWorktreeWrap, made.error()));
    std::optional<ws::CreateWorktreeReply> worktree = context::DecodeReply<ws::CreateWorktreeReply>(*made);
    if (!worktree || !worktree->WorktreeID) return zb::Fail(ws::Typed(goalrules::kErrCreateWorktreeType, *made));
    active.WorktreeID = *worktree->WorktreeID;
  }
  // A copy, taken before EnsureModeActive can change the lists; it is what the take-back restores
  // if the save is refused.
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  core_.Session().ReplaceActiveWorkflow(std::move(active));
  core_.Mounted().RefreshWorktreeStatus(ctx, false);
  core_.Mounted().EnsureModeActive(ctx, components::kWorkflowModeCard);
  core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // The agent holds no workflow, as stored; the map's claim and the
    // worktree stay where the project made them.
    core_.Session().TakeBackWorkflowActivation(map_id);
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    // The first refresh saw the new workflow, so the status is worked out again without it.
    core_.Mounted().RefreshWorktreeStatus(ctx, false);
    core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    core_.NotifyWorkspaceStatus(ctx);
    // The caller gets the store's own error here, beside the worded one returned below;
    // ResolveWorkflowStart words it for the turn instead.
    if (not_saved) *not_saved = saved.error();
    return zb::Fail(ChangeNotSaved(kPrefixWorkflowStart, saved.error()));
  }
  core_.TakeSnapshot();
  core_.NotifyWorkspaceStatus(ctx);
  // Sent last, once the activation is saved, so a start that was taken back never asks the
  // workspace to stamp anything.
  ws::StampWorkflowMutatingEffects(ctx, map_id, core_.Clock());
  return {};
}

}  // namespace quillnest::agent
