// How a message reaches an agent's session: as a user turn of its own
// (the turn record and its one closed user step, announced as step events),
// or as a pending submit queued for the active turn, which the running turn
// takes in at its next dispatch as one injected step per sender, which can
// be withdrawn until then, and which a turn that ends without taking it
// hands on as successor user turns.
//
// Threading: the queue and the session record are guarded by the session
// lock; these functions take it themselves unless named *Locked. The owner
// queue queues and cancels, the execution loop consumes; either may make
// user turns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::session {

class AgentSession;  // agent_session.h

// Fixed texts of the chat operations.
inline constexpr std::string_view kUserTurnIDFormat = "user-turn-{}";
inline constexpr std::string_view kAttachmentLine = "[Attachment: {} ({})]";
inline constexpr std::string_view kErrMessageIDRequired = "MessageId is required";
inline constexpr std::string_view kLogQueueNoActiveTurn = "agent: queuePendingSubmit no active turn";
inline constexpr std::string_view kLogQueuedPendingSubmit = "agent: chat.submit queued as pending submit";
inline constexpr std::string_view kLogCancelledPendingSubmit = "agent: cancelled pending submit";
inline constexpr std::string_view kLogCancelPendingNotFound =
    "agent: cancel pending submit not found (already consumed?)";
// The call that withdraws a queued message.
inline constexpr std::string_view kCallChatCancelPending = "chat_cancel_pending";

// A user turn as made: its id, its message index and the turn record, with
// the user step that shows it.
struct UserTurn {
  std::string id;
  std::int32_t idx = 0;
  domain::Turn turn;
  domain::Step step;
};

// The pending submits of one turn that share one sender tag.
struct PendingGroup {
  std::string meta;
  std::vector<domain::PendingSubmit> submits;
};

// "user-turn-N" over the next turn order number, without drawing it.
// REQUIRES: the session lock held.
std::string NextUserTurnIDLocked(AgentSession& session);

// Makes the user turn for `input` (text, attachments, images, sender tag;
// the unit, title and thinking settings are not recorded): appends the turn
// record and its step, draws its Idx, Seq and turn order. Announces nothing,
// moves no head, saves nothing and starts nothing. REQUIRES: the session
// lock held.
UserTurn MakeUserTurnLocked(AgentSession& session, const domain::TurnInput& input);

// MakeUserTurnLocked, then the step announced to the page: "step.opened"
// with the first block and one "block.appended" per further block when
// there is content, and always "step.closed". Takes the session lock itself.
UserTurn CreateUserTurn(const wendrel::actor::ContextPtr& ctx, AgentSession& session, const domain::TurnInput& input);
// The announcement CreateUserTurn makes, for a turn made with
// MakeUserTurnLocked once it is kept (saved).
void AnnounceUserTurn(const wendrel::actor::ContextPtr& ctx, AgentSession& session, const UserTurn& made);
// Takes back a user turn made with MakeUserTurnLocked and not announced:
// its record and its step leave the session, wherever they now stand.
// REQUIRES: the session lock held.
void WithdrawUserTurnLocked(AgentSession& session, const UserTurn& made);

// A user turn made and moved to the session head, and the name of the turn
// that is to answer it, all under one lock take; the head it moved from is
// kept for a take-back.
struct HeadUserTurn {
  UserTurn made;
  std::int32_t head_before = 0;
  std::int32_t head_made = 0;
  std::string answer_name;  // "turn-N" over the next turn order number
};
// Without `move_head` the head stays where it is (head_made is head_before).
// Takes the session lock itself.
HeadUserTurn MakeUserTurnAtHead(AgentSession& session, const domain::TurnInput& input, bool move_head = true);
// Takes back a turn MakeUserTurnAtHead made and the store refused, and the
// head with it unless a newer change moved it. Takes the session lock itself.
void WithdrawUserTurnAtHead(AgentSession& session, const HeadUserTurn& made);

// MakeUserTurnLocked and WithdrawUserTurnLocked, each taking the session
// lock itself.
UserTurn MakeUserTurn(AgentSession& session, const domain::TurnInput& input);
void WithdrawUserTurn(AgentSession& session, const UserTurn& made);
// Withdraws `made` and, in the same lock take, every other step of turn
// `turn_name` (what the turn's start added, as a skill's mount step). The
// steps withdrawn, made.step first.
std::vector<domain::Step> WithdrawUserTurnAndSteps(AgentSession& session, const UserTurn& made,
                                                   std::string_view turn_name);
// Takes back a goal submitted with its first turn (made with
// MakeUserTurnAtHead) while the goal is still `goal` and has run no turn:
// the goal, the turn and the head go, all at once. Takes the session lock
// itself.
void WithdrawGoalTurn(AgentSession& session, const HeadUserTurn& made, const domain::SessionGoal& goal);

// A command's user turn ("/compact", "/dream" ...), made at the head: for
// "/recompact" the summaries and the steps they were folded into, taken out
// for the take-back.
struct CommandUserTurn {
  UserTurn made;
  std::int32_t head_before = 0;
  std::int32_t head_made = 0;
  bool recompact = false;
  std::vector<domain::SummarySegment> segments_before;
  std::vector<domain::CompactionEvent> events_before;
  std::vector<domain::Step> steps_before;
};
// Makes the command turn for `input`'s text: its one closed user step, a
// record already completed or (`running`) running from now, the head on it;
// with `recompact` the summaries and compaction events are cleared. Takes
// the session lock itself.
CommandUserTurn MakeCommandTurn(AgentSession& session, const domain::TurnInput& input, bool running, bool recompact);
// Takes back a command turn the store refused: the summaries and step list
// unless newer ones replaced them, the turn, and the head unless a newer
// change moved it. Takes the session lock itself.
void WithdrawCommandTurn(AgentSession& session, CommandUserTurn made);

// Queues `input` for the active turn (the active turn reference, else the
// turn at ActiveHead) and saves. Without such a turn it logs a warning and
// answers an empty reply, queuing nothing. A save the store refuses takes
// the submit back out of the queue and answers the store's error.
zarvo::base::Result<domain::AgentChatSubmitResp> QueuePendingSubmit(const wendrel::actor::ContextPtr& ctx,
                                                                    AgentSession& session,
                                                                    const domain::TurnInput& input);

// Queues `input` for `turn_id` and saves, but only while `turn_id` is still
// the active turn, checked under the same lock as the queuing: a turn's
// completion clears the reference before it takes up the messages queued
// for it, so a message queued here is never left behind a finished turn.
// Nullopt, queuing nothing, when `turn_id` is empty or no longer active. A
// save the store refuses is taken back as QueuePendingSubmit's.
std::optional<zarvo::base::Result<domain::AgentChatSubmitResp>> QueuePendingSubmitWhileActive(
    const wendrel::actor::ContextPtr& ctx, AgentSession& session, std::string_view turn_id,
    const domain::TurnInput& input);

// The handler of "chat_cancel_pending": removes the queued submit with the
// message id and saves; Cancelled false when none is queued any more. A
// save the store refuses puts the submit back where it stood and answers
// the store's error. Refreshes the snapshot on every way out.
zarvo::base::Result<domain::AgentChatCancelPendingResp> HandleCancelPendingSubmit(
    const wendrel::actor::ContextPtr& ctx, AgentSession& session, const domain::AgentChatCancelPendingReq& req);

// The turn engine's consumePendingSubmits: takes the active turn's queued
// submits, records and announces each sender group as one injected
// "user_inject" step, and gives one user message per group (a named
// sender's with its notice in front). Saves nothing.
std::vector<domain::ChatMessage> ConsumePendingSubmits(const wendrel::actor::ContextPtr& ctx, AgentSession& session);

// The submits grouped by sender tag ("user" for none), groups in the order
// their tag first occurs, submits in order within each.
std::vector<PendingGroup> GroupPendingSubmitsByMeta(const std::vector<domain::PendingSubmit>& submits);

// One group's content: its non-empty texts joined by line feeds as the
// first block, then each submit's images and attachment lines; one empty
// text block when that gives nothing.
std::vector<domain::ContentBlock> MergePendingGroupContent(const std::vector<domain::PendingSubmit>& submits);

// The inputs of the successor user turns for submits left over when their
// turn ended: one per sender group.
std::vector<domain::TurnInput> PendingSubmitsToTurnInputs(const std::vector<domain::PendingSubmit>& submits);

}  // namespace quillnest::agent::session
