// Steering an agent's turn from outside it: the fixed texts of cancel,
// pause, resume and answer, and the interface through which steering
// reaches the parts that own the memory dream, the goal and plan
// resolutions and the child's end. The live children it cancels are the core's registry.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/core/child_registry.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

// Call ids.
inline constexpr std::string_view kCallTurnCancel = "turn_cancel";
inline constexpr std::string_view kCallTurnPause = "turn_pause";
inline constexpr std::string_view kCallTurnResume = "turn_resume";
inline constexpr std::string_view kCallTurnAnswer = "turn_answer";
inline constexpr std::string_view kCallWorkspaceLoadAgent = "workspace.load_agent";

// Texts written into the session.
inline constexpr std::string_view kCancelStepText = "用户停止了生成。";
inline constexpr std::string_view kDreamCancelledText = "Memory dream cancelled.";
inline constexpr std::string_view kAnsweredInput = "[answered]";
inline constexpr std::string_view kPermissionDeniedInput = "[permission denied]";

// Error texts ("{}" in place of %q, %s and %w as their comments say).
inline constexpr std::string_view kErrNoActiveTurnToPause = "agent: no active turn to pause";
inline constexpr std::string_view kErrResumeWaitingLifecycle = "agent: resume waiting turn lifecycle: {}";  // %w
inline constexpr std::string_view kErrPendingInteraction =
    "agent: turn has a pending {} interaction awaiting your response";  // %s
inline constexpr std::string_view kErrNoPausedTurn = "agent: no paused turn to resume";
inline constexpr std::string_view kErrScheduleResume = "agent: schedule resume turn: {}";                         // %w
inline constexpr std::string_view kErrNotWaitingForAnswer = "agent: turn not waiting for answer (requestId={})";  // %q
inline constexpr std::string_view kErrNoActiveTurnToAnswer = "agent: no active turn to answer";
inline constexpr std::string_view kErrAnswerMismatch =
    "agent: answer requestId {} does not match pending interaction {}";                                  // %q, %q
inline constexpr std::string_view kErrCancelBeforeClear = "agent: cancel active turn before clear: {}";  // %w

// Log lines.
inline constexpr std::string_view kLogCancelNoActiveTurn = "agent: handleTurnCancel no active turn, returning";
inline constexpr std::string_view kLogCancelOpenedFailed = "agent: emit cancel step.opened failed";
inline constexpr std::string_view kLogCancelClosedFailed = "agent: emit cancel step.closed failed";
inline constexpr std::string_view kLogCancelRejected =
    "agent: cancel turn lifecycle rejected; record retains pre-cancel state";
inline constexpr std::string_view kLogPauseIgnored = "agent: pause ignored, turn waiting for interaction answer";
inline constexpr std::string_view kLogPauseRequested = "agent: pause requested";
inline constexpr std::string_view kLogResumingUserPaused = "agent: resuming user-paused turn";
inline constexpr std::string_view kLogResumingFromWaiting = "agent: resuming paused-from-waiting workflow turn";
inline constexpr std::string_view kLogResumeWaitingRejected = "agent: resume waiting turn lifecycle rejected";
inline constexpr std::string_view kLogResumingInPlace = "agent: resuming paused turn in place";
inline constexpr std::string_view kLogResumeInPlaceRejected =
    "agent: resume turn lifecycle rejected on crash-recovery; record retains prior state";
inline constexpr std::string_view kLogScheduleResumeFailed = "agent: failed to schedule resume turn";
inline constexpr std::string_view kLogAnswerReceived = "agent: turn answer received";
inline constexpr std::string_view kLogAnswerNotAccepted = "agent: turn answer not accepted by engine";
inline constexpr std::string_view kLogResolvedGoalSubmit = "agent: resolved pending goal_submit after restart";
inline constexpr std::string_view kLogResolvedPlanApproval = "agent: resolved pending plan_approval after restart";
inline constexpr std::string_view kLogResolvedWorkflowStart = "agent: resolved pending workflow_start after restart";
inline constexpr std::string_view kLogResolvedGoalCardSubmit = "agent: resolved pending goal_card_submit after restart";
inline constexpr std::string_view kLogScheduledInteractionResume =
    "agent: scheduled resume of pending-interaction turn";
inline constexpr std::string_view kLogAnswerResumeRejected =
    "agent: resume turn lifecycle rejected on interaction answer; record retains prior state";
inline constexpr std::string_view kLogScheduleAnswerResumeFailed =
    "agent: failed to schedule resume turn after interaction";
inline constexpr std::string_view kLogWorkspaceUnavailable = "agent: workspace unavailable, cannot resume child agents";
inline constexpr std::string_view kLogNoParentProject = "agent: no parent project, cannot resume child agents";
inline constexpr std::string_view kLogListAgentsCallFailed = "agent: workspace.list_agents call failed";
inline constexpr std::string_view kLogListChildrenFailed = "agent: failed to list child agents";
inline constexpr std::string_view kLogLazyLoadInvokeFailed =
    "agent: lazy-load child invoke failed, skipping turn_resume";
inline constexpr std::string_view kLogLazyLoadFailed = "agent: lazy-load child failed, skipping turn_resume";
inline constexpr std::string_view kLogLazyLoaded = "agent: lazy-loaded child for turn_resume";
inline constexpr std::string_view kLogChildIDUnparsed = "agent: cannot parse child actor id for turn_resume";
inline constexpr std::string_view kLogChildUnresolved = "agent: cannot resolve child ref for turn_resume";

// What steering calls on parts owned elsewhere. The shell's run host
// answers them through the wings that own each; a test may stand in.
class SteerHooks {
 public:
  virtual ~SteerHooks();

  // The dream child was cancelled: clear the dream flags and close its
  // step with `text`.
  virtual void CancelDream(const wendrel::actor::ContextPtr& ctx, std::string_view text) = 0;
  // A child agent ends itself: removed through the workspace, else
  // destroyed directly.
  virtual void TerminateSelf(const wendrel::actor::ContextPtr& ctx) = 0;
  // An answer to a question kept across a restart that no turn resumes
  // from, applied as its kind decides; the store's error when it refused
  // the change, which was then taken back.
  virtual zarvo::base::Status ResolveGoalSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view answer) = 0;
  virtual zarvo::base::Status ResolvePlanApproval(const wendrel::actor::ContextPtr& ctx, std::string_view answer) = 0;
  virtual zarvo::base::Status ResolveWorkflowStart(const wendrel::actor::ContextPtr& ctx, std::string_view answer) = 0;
  virtual zarvo::base::Status ResolveGoalCardSubmit(const wendrel::actor::ContextPtr& ctx, std::string_view answer) = 0;
};

}  // namespace quillnest::agent
