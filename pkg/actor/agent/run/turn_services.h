// Running a turn and ending it: the fixed texts of the run handler
// ("agent_run") and of the turn's completion ("turn_complete"), the pure
// rules they follow (which callables a turn may run by the scope of the
// card that brings them, which steps are the turn's, a child's result text,
// the goal continuation texts), and the services the run and the
// completion reach outside this agent's own state.
//
// Each service is an interface; the agent answers every one itself unless
// it is made with a stand-in.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/worktree_check.h"
#include "pkg/actor/agent/dispatch/dispatch_history.h"
#include "pkg/actor/agent/dispatch/dispatch_stream.h"
#include "pkg/actor/agent/dispatch/forced_io.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/llmclient/telemetry.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent {

class ChildTurnServices;  // pkg/actor/agent/children/child_turn.h

// Log lines of the run.
inline constexpr std::string_view kLogRunStarting = "agent: inline turn execution starting";
inline constexpr std::string_view kLogRunStale = "agent: handleRun aborted, turn no longer active";
inline constexpr std::string_view kLogRunCancelled = "agent: inline turn execution finished (cancelled)";
inline constexpr std::string_view kLogRunFinished = "agent: inline turn execution finished";
inline constexpr std::string_view kLogCompletionFailed = "agent: inline turn completion failed";
inline constexpr std::string_view kLogPauseRejected =
    "agent: pause turn lifecycle rejected; record retains prior state";
inline constexpr std::string_view kLogResumeRejected =
    "agent: resume turn lifecycle rejected; record retains prior state";
inline constexpr std::string_view kLogStatsEmitFailed = "agent: emit stats record event failed";

// Log lines of the completion.
inline constexpr std::string_view kLogTurnCompleted = "agent: turn completed";
inline constexpr std::string_view kLogUnknownTerminal = "agent: unknown terminal turn state, defaulting to completed";
inline constexpr std::string_view kLogTerminalRejected =
    "agent: terminal turn lifecycle rejected; record retains pre-terminal state";
inline constexpr std::string_view kLogResidualStartFailed =
    "agent: start successor turn for residual pending submits failed";
inline constexpr std::string_view kLogResidualPromoted = "agent: residual pending submits promoted to successor turn";
inline constexpr std::string_view kLogBoundCardDoneFailed = "agent: set bound card done on goal completion failed";
inline constexpr std::string_view kLogPendingReviewFailed = "agent: set card pending_review failed";
inline constexpr std::string_view kLogGoalTurnStarting = "agent: starting next goal turn";
inline constexpr std::string_view kLogGoalTurnFailed = "agent: start next goal turn failed";

// The user turns a ready-for-review decision is answered with ("{}": the
// number of dirty files and their paths; the cause of a failed check).
inline constexpr std::string_view kFmtReviewDirty =
    "ready_for_review rejected: your worktree has uncommitted changes ({} files: {}). Commit all changes (git "
    "add/git commit) before declaring ready_for_review again.";
inline constexpr std::string_view kFmtReviewUncheckable =
    "ready_for_review rejected: could not check your worktree for uncommitted changes ({}). Declare "
    "ready_for_review again once it can be checked.";

// The sender tag of the user turns the agent writes for a goal.
inline constexpr std::string_view kGoalSender = "goal";
inline constexpr std::string_view kDecisionCompleteCandidate = "complete_candidate";
inline constexpr std::string_view kDecisionReadyForReview = "ready_for_review";
inline constexpr std::string_view kLedgerKindLLM = "llm";
inline constexpr std::string_view kDreamerKind = "dreamer";

// A child records that it is alive this often while it runs a tool batch.
inline constexpr wendrel::concurrency::Duration kChildHeartbeatInterval = std::chrono::milliseconds(7500);

// The continuation texts of a goal's next turn; one is drawn at random.
inline constexpr std::array<std::string_view, 12> kGoalContinueTexts = {
    "We'll continue working toward the active goal.",
    "Let's continue toward the active goal. Re-check what is actually left before acting.",
    "We're going to continue toward the active goal; if the last turn made no progress, we'll take a different "
    "approach.",
    "We should continue toward the active goal and not repeat the previous turn's actions verbatim.",
    "We should carry on toward the active goal, working around whatever blocked progress last turn.",
    "We'll carry on toward the active goal and pick the next concrete step instead of restating the plan.",
    "Let's continue toward the active goal — we'll verify the last change actually worked before moving on.",
    "We're going to continue toward the active goal by re-reading the current state of the files instead of "
    "relying on memory.",
    "We should continue toward the active goal; if a step keeps failing, let's step back and reconsider the "
    "approach.",
    "We should take the smallest next action that makes real progress toward the active goal.",
    "We'll continue working toward the active goal, finishing unfinished work from earlier turns before starting "
    "anything new.",
    "Let's continue toward the active goal and describe what actually changed this turn, not what we intend to do.",
};

// Row `index` (taken modulo the table size) of the continuation texts;
// with a turn limit above 0 followed by " (turn N of L)", N being `count`
// plus one: the turn about to start.
std::string GoalContinueText(int index, std::int32_t count, std::int32_t limit);

// A child's steps as plain text: walking back from the last step to the
// first user step that follows some text, the non-empty "text" and
// "tool_result" blocks of the assistant and tool steps, in step and block
// order, a blank line between two; empty when there are none.
std::string SummarizeChildFromSteps(zarvo::base::ListRef<domain::Step> steps);

// The turn's steps: those from `start` on, compaction steps left out.
std::vector<domain::Step> TurnStepsFrom(zarvo::base::ListRef<domain::Step> steps, std::size_t start);

// Whether a user turn's text is a command answered by a command of its own
// ("/dream", "/compact", "/recompact"): such a turn is never sent to the
// model.
bool IsCommandTurnText(std::string_view text);

// Which callables a turn may run, by the scope of the mount that brings
// them: the agent's own submission calls always; a callable no component
// brings too; otherwise only the scopes the user or the system mounted.
bool CallableScopeAllowed(const std::map<std::string, std::string>& scope_by_callable, std::string_view callable_id);

// What the turn's requests are built with; the run wing's TurnRequest is
// the agent's own.
class RequestServices {
 public:
  virtual ~RequestServices();
  // The system prompt the dispatch sends: the compiled instructions and
  // hot context with one cache mark.
  virtual std::pair<std::string, std::vector<domain::SystemContentBlock>> AssembleSystemPrompt(
      const domain::CompiledInstructions* instructions, const std::vector<domain::ContentBlock>& hot_context) = 0;
  // The session's steps compiled into the messages of a request (the
  // history after an in-turn compaction).
  virtual std::vector<domain::ChatMessage> CompileDispatchMessages(const wendrel::actor::PureContextPtr& ctx) const = 0;
  // Compacts the session as a step of the turn.
  virtual zarvo::base::Status CompactAsStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                            std::string_view trigger, std::string_view step_id) = 0;
};

// How the turn's routes are recorded; the core's are the agent's own.
class RouteServices {
 public:
  virtual ~RouteServices();
  // Every target of a slot in failover order.
  virtual std::vector<dispatch::DispatchTarget> ResolveTargets(const wendrel::actor::PureContextPtr& ctx,
                                                               const domain::ModelSlot& slot) = 0;
  virtual bool RecordRouteUnit(const wendrel::actor::ContextPtr& ctx, const domain::ModelUnit& unit) = 0;
  virtual bool DemoteFailedRouteUnit(const wendrel::actor::ContextPtr& ctx, const domain::ModelUnit& unit) = 0;
};

// What the completion does to a goal, its card and its worktree; the
// shell's run host is the agent's own.
class TurnEndServices {
 public:
  virtual ~TurnEndServices();
  virtual zarvo::base::Status ClearGoal(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual void EmitGoalCompletedStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id,
                                     std::string_view reason) = 0;
  // Sets a project card's status; `expected` empty: whatever it is now.
  virtual zarvo::base::Status SetCardStatus(const wendrel::actor::ContextPtr& ctx, std::string_view card_id,
                                            std::string_view status, std::string_view expected,
                                            const std::vector<std::string>& evidence) = 0;
  virtual WorktreeCheck CheckWorktreeClean(const wendrel::actor::ContextPtr& ctx) = 0;
  // Freezes the changes of the goal's worktree for the review.
  virtual void FreezeReviewChangeset(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual void AutoMergeWorktree(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) = 0;
};

// The memory graph's sleep; the shell's run host is the agent's own.
class DreamServices {
 public:
  virtual ~DreamServices();
  // The memory graph sleeps: nothing starts by itself meanwhile.
  virtual bool MemorySleeping() const = 0;
  // Starts a memory consolidation for a turn unless one runs or already ran
  // for it (`force`: even when none is due); returns whether one started.
  virtual bool MaybeStartMemorySleep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id, bool force) = 0;
};

// The services the run and the completion use beyond the agent's own
// state: each null one is the agent's own, so an agent is made with none;
// a test names its own stand-ins.
struct TurnServices {
  RequestServices* request = nullptr;
  RouteServices* routes = nullptr;
  TurnEndServices* turn_end = nullptr;
  DreamServices* dreams = nullptr;
  // The wings' confirmations; the agent's always.
  interact::Confirmations confirmations;
  // What a child's turn reaches of the children wing; null: the agent's
  // own (its children wing, in a child; none in another agent).
  ChildTurnServices* children = nullptr;
};

}  // namespace quillnest::agent
