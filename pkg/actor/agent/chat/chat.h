// Where a message enters an agent: "chat_submit" decides, in a fixed order,
// what a message becomes (a mode switch, a command or a command turn, a
// skill or bundle request, a goal's condition, an injection into the
// running turn, a message queued on a paused turn, or a user turn started
// at once or left for the finishing turn), and starts the title inference
// beside it; "internal_start_turn" hands a prepared turn to the turn start
// and defers itself while the aggregator is not reachable yet; peer
// messages from other agents enter through "message_receive" and are kept
// in the mailbox.
//
// Threading: every handler here runs on the agent's owner queue, one at a
// time. The session is read and changed under its own lock, taken around
// each read and change; none is held while another actor is asked or an
// event is published. The title inference runs as a background task and
// hands its result back to the agent as a "title_set" call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_message.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::session {
class AgentSession;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::components {
class Components;  // pkg/actor/agent/components/agent_component.h
}  // namespace quillnest::agent::components

namespace quillnest::agent::context {
class AggregatorRefs;  // pkg/actor/agent/context/unit_window.h
}  // namespace quillnest::agent::context

namespace quillnest::agent::turn {
class TurnEngine;  // pkg/actor/agent/turn/turn_engine.h
}  // namespace quillnest::agent::turn

namespace quillnest::agent::chat {

// Call ids.
inline constexpr std::string_view kCallChatSubmit = "chat_submit";
inline constexpr std::string_view kCallMessageReceive = "message_receive";
inline constexpr std::string_view kCallMessageClear = "message_clear";
inline constexpr std::string_view kCallTitleSet = "title_set";
inline constexpr std::string_view kCallIntent = "aiaggregator.intent";

// Errors.
inline constexpr std::string_view kErrInputRequired = "text, images, or attachments are required";
inline constexpr std::string_view kErrLoadBuiltinModes = "agent: load builtin modes: ";
inline constexpr std::string_view kErrGoalDependencies = "agent: goal mode dependencies unavailable: ";
inline constexpr std::string_view kErrScheduleGoal = "agent: schedule goal start_turn: ";
inline constexpr std::string_view kErrScheduleStart = "agent: schedule start_turn: ";
inline constexpr std::string_view kErrSchedulePeer = "agent: schedule start_turn for peer message: ";
inline constexpr std::string_view kErrEmitReceived = "agent: emit message received event: ";
// What the turn start and the slot resolution fail with while the agent
// cannot reach an aggregator yet.
inline constexpr std::string_view kStartupNoAggregator = "no aggregator available";
inline constexpr std::string_view kStartupNoTarget = "no model target available";

// Log lines.
inline constexpr std::string_view kLogSubmitReceived = "agent: chat.submit received";
inline constexpr std::string_view kLogTitleSkipped =
    "agent: title inference skipped: no aggregator target for fast slot";
inline constexpr std::string_view kLogTitleFallback =
    "agent: title inference failed on fast aggregator, falling back to system";
inline constexpr std::string_view kLogTitleFailed = "agent: title inference failed";
inline constexpr std::string_view kLogTitleEmpty = "agent: title inference returned empty";
inline constexpr std::string_view kLogTitleDelivery = "agent: title_set delivery failed";
inline constexpr std::string_view kLogGoalIntercept =
    "agent: goal component mounted, intercepting message as goal condition";
inline constexpr std::string_view kLogGoalCancel = "agent: cancelling active turn for goal condition";
inline constexpr std::string_view kLogGoalCancelFailed = "agent: failed to cancel superseded turn for goal";
inline constexpr std::string_view kLogQueueOnPaused = "agent: queueing message onto recovered paused turn";
inline constexpr std::string_view kLogParkedWaiting =
    "agent: turn already parked waiting behind live engine pointer; finalizing";
inline constexpr std::string_view kLogTurnFinishing = "agent: turn finishing, queueing user turn for next cycle";
inline constexpr std::string_view kLogCancelledStart =
    "agent: active turn cancelled, starting new turn for queued user message";
inline constexpr std::string_view kLogScheduleAfterCancelFailed = "agent: failed to schedule start_turn after cancel";
inline constexpr std::string_view kLogFinalizeWaiting = "agent: finalizing waiting turn for new user message";
inline constexpr std::string_view kLogFinalizeWaitingFailed = "agent: finalize waiting turn failed";
inline constexpr std::string_view kLogCancelPaused = "agent: cancelling paused turn for new user message";
inline constexpr std::string_view kLogCancelPausedFailed = "agent: failed to cancel superseded paused turn";
inline constexpr std::string_view kLogStartingTurn = "agent: starting new turn";
inline constexpr std::string_view kLogScheduleFailed = "agent: failed to schedule start_turn";
inline constexpr std::string_view kLogStartAborted = "agent: start_turn aborted, cancelled before start";
inline constexpr std::string_view kLogDeferStart = "agent: aggregator not ready, deferring turn start";
inline constexpr std::string_view kLogRescheduleFailed = "agent: failed to re-schedule start_turn for aggregator retry";
inline constexpr std::string_view kLogStartFailed = "agent: start turn failed";
inline constexpr std::string_view kLogPeerFinalizeFailed = "agent: finalize waiting turn for peer message failed";
inline constexpr std::string_view kLogPeerCancelFailed = "agent: cancel superseded turn for peer message failed";

// Step tags and texts.
inline constexpr std::string_view kMetaGoalSubmit = "goal_submit";
inline constexpr std::string_view kMetaWorkflowSubmit = "workflow_submit";
inline constexpr std::string_view kDreamingText = "Dreaming…";
inline constexpr std::string_view kDreamFailedText = "Memory dream failed to start.";
inline constexpr std::string_view kDreamStepSuffix = "-dream";
inline constexpr std::string_view kTitleTaskName = "title_inference";

// Deferral of a turn start while the aggregator is not reachable.
inline constexpr int kStartRetryLimit = 10;
inline constexpr std::chrono::milliseconds kStartRetryBase{200};
inline constexpr std::chrono::milliseconds kStartRetryMax{3000};
// The title inference's limits: the model call and the delivery.
inline constexpr std::chrono::seconds kTitleCallLimit{30};
inline constexpr std::chrono::seconds kTitleDeliveryLimit{5};
// A goal's turn limit when the kind gives none.
inline constexpr std::int32_t kDefaultGoalMaxTurns = 200;

// Whether a start failed only because no aggregator is reachable yet.
bool IsAggregatorStartupError(const zarvo::base::Error& error);
// The delay before the start's retry number `retries` + 1: 200 ms doubled
// per earlier retry, at most 3 s.
std::chrono::milliseconds StartRetryDelay(std::int64_t retries);

// Hands an inferred title to the agent as "title_set"; any thread. The
// title task keeps it and may outlive the agent: it holds nothing of it.
using TitleDelivery =
    std::function<zarvo::base::Status(const wendrel::actor::PureContextPtr& ctx, const std::string& title)>;

// A skill-mount step put into a new turn: its id, and the mount's failure,
// whose steps are then to be announced.
struct SkillMountStep {
  std::string step_id;
  std::optional<zarvo::base::Error> error;
};

// What the entry point needs of the agent: its core's state and what the
// shell lends it. The chat wing implements it over the core and the shell;
// methods taking `ctx` act for the handler's call.
class ChatHost {
 public:
  virtual session::AgentSession& Session() const = 0;
  virtual components::Components& Components() const = 0;
  virtual context::AggregatorRefs& Aggregators() const = 0;
  virtual const wendrel::actor::ClockPtr& Clock() const = 0;
  virtual std::string Kind() const = 0;
  // The running turn engine, or null.
  virtual std::shared_ptr<turn::TurnEngine> Engine() const = 0;
  virtual domain::ModelSlot FastSlot() const = 0;
  virtual std::string Title() const = 0;
  virtual domain::AgentKindConfig KindConfig(const wendrel::actor::ContextPtr& ctx) const = 0;
  virtual void TakeSnapshot() const = 0;
  // The store's error when it refused the save.
  virtual zarvo::base::Status Save(const wendrel::actor::ContextPtr& ctx) const = 0;
  // Takes withdrawn steps back out of the step logs, which a refused save
  // may have appended them to; call without the session lock.
  virtual void TakeBackSteps(const std::vector<domain::Step>& steps) const = 0;
  virtual void NotifyStatus(const wendrel::actor::ContextPtr& ctx) const = 0;
  // The turn start: records the named turn and sends it to the run loop.
  virtual zarvo::base::Result<std::string> StartTurn(const wendrel::actor::ContextPtr& ctx, std::string_view name,
                                                     domain::TurnInput input) const = 0;
  // Cancels the active turn as "turn_cancel" does.
  virtual zarvo::base::Status CancelTurn(const wendrel::actor::ContextPtr& ctx) const = 0;
  // Clears the session as "/clear" asks.
  virtual zarvo::base::Status ClearSession(const wendrel::actor::ContextPtr& ctx) const = 0;
  // Starts a memory dream now for the turn; false when none started.
  virtual bool StartDream(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) const = 0;
  // Whether a project skill card of the name exists.
  virtual bool ProjectSkill(const wendrel::actor::ContextPtr& ctx, std::string_view name) const = 0;
  // Puts a skill-mount tool step into the new turn.
  virtual SkillMountStep SynthesizeSkillMount(const wendrel::actor::ContextPtr& ctx, std::string_view turn_name,
                                              std::string_view user_turn_id, std::string_view skill,
                                              std::string_view args) const = 0;
  // Announces the steps of a failed skill mount under the requesting turn.
  virtual void EmitSkillStepEvents(const wendrel::actor::ContextPtr& ctx, std::string_view step_id,
                                   std::string_view user_turn_id) const = 0;
  // Remembers the skill-mount step for the run.
  virtual void SetPendingSkillStep(std::string step_id) const = 0;
  // Applies, publishes and snapshots a step event the agent produced.
  virtual zarvo::base::Status RecordStepEvent(const wendrel::actor::ContextPtr& ctx, domain::StepEvent event) const = 0;
  // Rebuilds the step list from the session files and the summaries.
  virtual void RebuildSteps() const = 0;
  // Hands an inferred title to the agent as "title_set"; any thread.
  virtual TitleDelivery DeliverTitle() const = 0;
  // Publishes a received peer message and forwards it to plug-ins.
  virtual zarvo::base::Status EmitMessageReceived(const wendrel::actor::ContextPtr& ctx,
                                                  const domain::AgentMessage& message) const = 0;

 protected:
  ~ChatHost() = default;
};

// "chat_submit". The snapshot is rebuilt on every way out.
zarvo::base::Result<domain::AgentChatSubmitResp> HandleChatSubmit(const wendrel::actor::ContextPtr& ctx,
                                                                  const ChatHost& host,
                                                                  const domain::AgentChatSubmitReq& req);

// "internal_start_turn": never fails; a turn that cannot start is reported
// through the status and the event "turn.failed".
void HandleStartTurnInternal(const wendrel::actor::ContextPtr& ctx, const ChatHost& host,
                             const StartTurnInternalReq& req);

// "message_receive". The snapshot is taken on every way out.
zarvo::base::Status HandleReceiveMessage(const wendrel::actor::ContextPtr& ctx, const ChatHost& host,
                                         const domain::AgentMessageReceiveReq& req);

// "message_clear": empties the mailbox, saves and takes the snapshot. A
// save the store refuses puts the messages back and fails the call.
zarvo::base::Status HandleMessageClear(const wendrel::actor::ContextPtr& ctx, const ChatHost& host);

}  // namespace quillnest::agent::chat
