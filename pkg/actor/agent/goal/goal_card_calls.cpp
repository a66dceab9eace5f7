// The goal wing's binding of an unconfirmed goal to an existing task card:
// the proposal, its question to the user, the answer that claims the card
// (moves it from "todo" to "doing") and makes its body the confirmed goal,
// and the expiry with the waiting turn. The callable runs on the owner
// queue and the engine's callbacks on the turn loop; both change the
// proposal and the goal under the session lock only, and read the card with
// it released.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/replies.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/goal/goal_wing.h"
#include "pkg/actor/agent/goalrules/goal_card.h"
#include "pkg/actor/agent/goalrules/goal_rules.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace goal_card {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Takes a card proposal from the model to a bound goal. ApplyGoalCardSubmit stores the proposal
// under a new request id, EmitGoalCardSubmitEvent turns it into a stored and published question,
// and ResolveGoalCardSubmit closes that question and, on a confirming answer, lets
// ApplyGoalCardApproval claim the card and replace the goal. The request id ties these steps
// together, and a question is shown or expired only under its own id. The
// goal_card_submit_pending_ flag follows the question and has to be changed along with the
// session's state.
constexpr wendrel::concurrency::Duration kLimit = std::chrono::seconds(15);
constexpr std::string_view kCallGoalCardSubmit = "goal_card_submit";
constexpr std::string_view kProjectService = "project";

// The field is named CardID but its JSON key is "CardId", so callers write {"CardId":"t1"}.
struct SubmitReq {
  std::string CardID;
  std::string InterpretedGoal;
};
ZARVO_RECORD_AS(SubmitReq, "agentGoalCardSubmitReq", "agent", ZARVO_FIELD(CardID, "CardID", R"(json:"CardId")"),
                ZARVO_FIELD(InterpretedGoal, "InterpretedGoal", R"(json:"InterpretedGoal")"));

// A card read carries its text; an answer without one is of another kind.
struct CardReply {
  // Optional, so that a reply with no "Raw" key can be told from a card whose text is empty; only
  // the first is refused.
  std::optional<std::string> Raw;
};
ZARVO_RECORD_AS(CardReply, "agentGoalCardReply", "agent", ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));

// A reply that carries nothing: no value, or JSON that is empty or null.
bool EmptyReply(const zs::Any& reply) {
  if (reply.IsNil()) return true;
  // Bytes are judged after trimming, so " null " counts as empty while "{}" does not and goes on
  // to be decoded. A typed value other than bytes is not empty.
  if (const auto* bytes = reply.Get<zs::Bytes>()) {
    const std::string_view text = zb::TrimSpace(bytes->str());
    return text.empty() || text == "null";
  }
  return false;
}

}  // namespace goal_card

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace gc = goal_card;

// An empty handler tells the caller that the id is not served here; HandlerFor ends its own chain
// with this method. The handler captures the wing by pointer, so the wing must outlive it.
wa::Handler GoalWing::CardHandlerFor(std::string_view call_id) {
  if (call_id != gc::kCallGoalCardSubmit) return {};
  return [this](wa::ContextPtr ctx, gc::SubmitReq req) -> zb::Result<std::string> {
    return ApplyGoalCardSubmit(ctx, req.CardID, req.InterpretedGoal);
  };
}

// Takes the raw JSON of a tool call, where the handler above gets a decoded request; both then
// follow the same path. Input that does not decode fails before the session is touched.
zb::Result<std::string> GoalWing::SubmitGoalCard(const wa::ContextPtr& ctx, std::string_view input) {
  gc::SubmitReq req;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(input, req); !st) return zb::Fail(st.error());
  return ApplyGoalCardSubmit(ctx, req.CardID, req.InterpretedGoal);
}

zb::Status GoalWing::ShowGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view turn_id,
                                        std::string_view request_id) {
  return EmitGoalCardSubmitEvent(ctx, turn_id, request_id);
}

interact::GoalCardResolution GoalWing::AnswerGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::GoalCardResolution r = ResolveGoalCardSubmit(ctx, answer);
  // ResolveGoalCardSubmit reports the bare store error; it is turned into the turn's own error
  // only here, at the edge to the engine.
  if (r.not_saved) r.not_saved = TurnNotSaved(*r.not_saved);
  return r;
}

void GoalWing::DropGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view request_id) {
  ExpireGoalCardSubmit(ctx, request_id);
}

// Returns the request id under which the question is shown, answered or expired. The session is
// asked twice, before and after the card is read, because the read is a call to another actor and
// the goal can change meanwhile.
zb::Result<std::string> GoalWing::ApplyGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view card_id,
                                                      std::string_view interpretation) {
  const std::string card(zb::TrimSpace(card_id));
  // Refusals that need no card, such as a blank id or a goal already confirmed, come first and so
  // cost no project call.
  if (zb::Status st = core_.Session().CheckGoalCardProposal(card); !st) return zb::Fail(st.error());
  // Only a card that can be read is proposed; its body is read again on
  // approval.
  if (zb::Result<std::string> body = GoalCardTaskContent(ctx, card); !body) return zb::Fail(body.error());
  const std::string request_id = ctx->NewID().String();
  // The goal may have been confirmed while the card was read.
  if (zb::Status st = core_.Session().ProposeGoalCard(
          GoalCardProposal{card, std::string(zb::TrimSpace(interpretation))}, request_id);
      !st) {
    return zb::Fail(st.error());
  }
  core_.Mounted().Invalidate(ctx);
  // Raised only after the session took the proposal, so a refused one leaves the flag as it was.
  goal_card_submit_pending_.store(true);
  core_.SaveDocument(ctx);
  core_.TakeSnapshot();
  return request_id;
}

// Shows the question in a fixed order: the step and the pending interaction enter the session, the
// document is saved, and only then is the event published. Nobody is thus asked a question that
// the store does not hold.
zb::Status GoalWing::EmitGoalCardSubmitEvent(const wa::ContextPtr& ctx, std::string_view turn_id,
                                             std::string_view request_id) {
  domain::StepEvent event;
  const std::optional<GoalCardProposal> proposal = core_.Session().OpenGoalCardProposal(request_id);
  // Nothing to show: the engine then does not wait for an answer.
  if (!proposal) return zb::Fail(zb::Error(std::string(goalrules::kErrGoalCardNoProposal)));
  event.Task = {{"cardId", zs::Any(proposal->card_id)}};
  // The key is left out when there is no interpretation, so a reader sees an absent key and not an
  // empty text.
  if (!proposal->interpreted_goal.empty()) event.Task["interpretedGoal"] = zs::Any(proposal->interpreted_goal);
  event.Kind = std::string(domain::kStepInteractionRequested);
  // For turn "turn-1" and request "abc" the step id is "turn-1-goal-card-submit-abc".
  event.StepID = fmt::format("{}{}{}", turn_id, goalrules::kGoalCardStepInfix, request_id);
  event.TurnID = std::string(turn_id);
  event.RequestID = std::string(request_id);
  event.InteractionType = std::string(goalrules::kGoalCardInteraction);
  event.Seq = core_.Session().AllocSeq();
  core_.Session().ApplyStepEvent(event);
  // Keeps the same step id and task as the event, so the question can be rebuilt with its card
  // after a restart.
  core_.Session().AwaitInteraction(
      session::PendingInteraction{std::string(turn_id), event.StepID, std::string(request_id),
                                  std::string(goalrules::kGoalCardInteraction), event.Task});
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // Returning here skips the publishing below; the helper gets the session and the request id
    // along with the store's error.
    return zb::Fail(InteractionNotSaved(core_.Session(), request_id, saved.error()));
  }
  zb::Status published = core_.Session().EmitActorStepEvent(ctx, event);
  core_.TakeSnapshot();
  return published;
}

// After a confirming answer exactly one outcome is set: card_id when the goal was bound, not_saved
// when the store refused the document, claim_error for the other failures. A rejection sets none
// of them and carries only the decision and the feedback.
interact::GoalCardResolution GoalWing::ResolveGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view answer) {
  interact::GoalCardResolution out;
  goal_card_submit_pending_.store(false);
  out.request_id = core_.Session().CloseGoalCardQuestion();
  // An answer that does not decode or names no decision is a rejection:
  // only an explicit approval claims the card.
  goalrules::Answer decided = goalrules::DecodeAnswer(answer);
  out.decision = std::move(decided.decision);
  out.feedback = std::move(decided.feedback);
  // "edit" confirms just as "approve" does; the decision is still passed back as it was given.
  if (goalrules::Confirms(out.decision)) {
    if (zb::Result<std::string> bound = ApplyGoalCardApproval(ctx, &out.not_saved); bound) {
      out.card_id = std::move(*bound);
    } else if (!out.not_saved) {
      out.claim_error = bound.error();
    }
  }
  // Not kept, the question stays open with its proposal, as stored.
  core_.Session().SettleGoalCardQuestion(out.request_id, out.not_saved.has_value());
  // The flag was lowered above on the assumption that the question is done. It goes up again only
  // if there was a request id, that is, a question to keep open.
  if (out.not_saved) goal_card_submit_pending_.store(!out.request_id.empty());
  core_.Mounted().Invalidate(ctx);
  return out;
}

// Works from the least binding step to the most: read the card, claim it, change the goal in
// memory, save. A failure up to the claim leaves goal and mounts untouched; a refused save takes
// both back. Through not_saved, which may be null, the caller can tell a refused save from a
// refused claim.
zb::Result<std::string> GoalWing::ApplyGoalCardApproval(const wa::ContextPtr& ctx,
                                                        std::optional<zb::Error>* not_saved) {
  const std::optional<GoalCardProposal> proposal = core_.Session().GoalCardProposalNow();
  if (!proposal) return zb::Fail(zb::Error(std::string(goalrules::kErrGoalCardNoProposal)));
  // The body is read afresh because it becomes the goal's condition and may have been edited since
  // the proposal. Reading before claiming also means that an unreadable card is not moved.
  zb::Result<std::string> body = GoalCardTaskContent(ctx, proposal->card_id);
  if (!body) return zb::Fail(body.error());
  if (zb::Status st = ClaimGoalCardTaskCard(ctx, proposal->card_id); !st) return zb::Fail(st.error());

  domain::SessionGoal goal;
  goal.Condition = *body;
  // The 0 says that no turn budget was asked for, so the agent kind's configured number is the one
  // to go by.
  goal.MaxTurns = goalrules::GoalBudget(0, core_.FetchAgentKindConfig(ctx).MaxTurns);
  goal.TurnCount = 0;
  goal.InterpretedGoal = proposal->interpreted_goal;
  goal.Confirmed = true;
  goal.Status = std::string(goalrules::kStatusActive);
  goal.BoundTaskCardID = proposal->card_id;
  // A copy, not a reference: EnsureModeActive changes the lists below, and the rollback needs them
  // as they were.
  const components::MountLists mounts_before = *core_.Mounted().Lists();
  const std::optional<domain::SessionGoal> goal_before = core_.Session().ReplaceGoal(goal);
  core_.Mounted().EnsureModeActive(ctx, components::kGoalModeCard);
  core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // Both goals are handed over: the one just set, to be withdrawn, and the earlier one, to be
    // put back.
    core_.Session().TakeBackGoalBinding(goal, goal_before);
    (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& lists) {
      lists = mounts_before;
      return true;
    });
    core_.TakeSnapshot();
    if (not_saved) *not_saved = saved.error();
    return zb::Fail(saved.error());
  }
  core_.TakeSnapshot();
  core_.NotifyWorkspaceStatus(ctx);
  // The title follows the goal only after the save, so a goal that was taken back does not leave
  // its title behind.
  core_.ApplyGoalTitle(ctx, proposal->interpreted_goal, *body);
  return proposal->card_id;
}

// Accepts the card as a typed response or as any reply that decodes to a record with "Raw".
// Failures fall into three kinds: no project to ask, a card that is unavailable, and a reply of
// the wrong kind, which is reported with its type name.
zb::Result<std::string> GoalWing::GoalCardTaskContent(const wa::PureContextPtr& ctx, std::string_view card_id) {
  const wa::RefPtr project = ctx->LookupService(gc::kProjectService);
  if (!project || !ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrGoalCardProject)));
  domain::WikiGetCardReq req;
  req.ID = std::string(card_id);
  zb::Result<zs::Any> reply =
      CallProjectJSON(ctx, project, kCallWikiGetCard, ProjectRequestJSON(req), core_.Clock(), gc::kLimit);
  if (!reply) {
    return zb::Fail(zb::Error::Wrap(
        fmt::format(fmt::runtime(goalrules::kErrGoalCardUnavailable), zb::Quote(card_id), reply.error().Text()),
        reply.error()));
  }
  // A call that succeeds with nothing in it is reported as a card not found. This has to come
  // before the decoding, which would otherwise blame the type of the reply.
  if (gc::EmptyReply(*reply)) {
    return zb::Fail(zb::Error(
        fmt::format(fmt::runtime(goalrules::kErrGoalCardUnavailable), zb::Quote(card_id), goalrules::kCauseNotFound)));
  }
  if (const auto* typed = reply->Get<domain::WikiGetCardResp>()) return goalrules::TaskCardBody(typed->Raw);
  std::optional<gc::CardReply> card = context::DecodeReply<gc::CardReply>(*reply);
  if (!card || !card->Raw) {
    return zb::Fail(
        zb::Error(fmt::format(fmt::runtime(goalrules::kErrGoalCardReturned), zb::Quote(card_id), reply->TypeName())));
  }
  return goalrules::TaskCardBody(*card->Raw);
}

zb::Status GoalWing::ClaimGoalCardTaskCard(const wa::PureContextPtr& ctx, std::string_view card_id) {
  const wa::RefPtr project = ctx->LookupService(gc::kProjectService);
  if (!project || !ctx->Planner()) return zb::Fail(zb::Error(std::string(goalrules::kErrGoalCardProject)));
  domain::WikiSetStatusReq req;
  req.ID = std::string(card_id);
  req.Status = std::string(goalrules::kTaskDoing);
  req.ExpectedStatus = std::string(goalrules::kTaskTodo);
  zb::Result<zs::Any> reply =
      CallProjectJSON(ctx, project, kCallWikiSetStatus, ProjectRequestJSON(req), core_.Clock(), gc::kLimit);
  if (!reply) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(goalrules::kErrGoalCardClaim), reply.error().Text()), reply.error()));
  }
  // An empty reply does not prove that the card moved, so it counts as a failed claim and the goal
  // is not bound.
  if (gc::EmptyReply(*reply)) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(goalrules::kErrGoalCardClaim), goalrules::kCauseEmptyResponse)));
  }
  return {};
}

void GoalWing::ExpireGoalCardSubmit(const wa::ContextPtr& ctx, std::string_view request_id) {
  // A request id that is not the open one changes nothing, so a late expiry of an old question
  // cannot lower the flag of a newer one.
  if (!core_.Session().ExpireGoalCardQuestion(request_id)) return;
  goal_card_submit_pending_.store(false);
  core_.Mounted().Invalidate(ctx);
}

// Puts back a question found in the stored document. The proposal is restored with it, since
// without one the question can be neither shown again nor approved.
void GoalWing::RestoreGoalCardWait(std::string request_id, std::optional<GoalCardProposal> proposal) {
  goal_card_submit_pending_.store(true);
  core_.Session().RestoreGoalCardQuestion(std::move(request_id), std::move(proposal));
}

}  // namespace quillnest::agent
