// The fixed texts of a turn's run ("agent_run") and of its completion
// ("turn_complete"): their log lines, the user turns a ready-for-review
// decision is answered with, the sender tags and kinds the agent writes,
// and the continuation texts of a goal's next turn.
#pragma once

#include <array>
#include <string_view>

namespace quillnest::agent {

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
inline constexpr std::string_view kLogIdleTrim = "agent: no turn runs, allocator gave free memory back";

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

}  // namespace quillnest::agent
