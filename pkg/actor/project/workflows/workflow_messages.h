// The chat texts the workflow updater sends a map's owner: the status
// update listing the workers and cards that need it, the frontier message,
// the completion prompt, the done message, and the short nudges that stand
// in for a text that has not changed since it was last sent. Each message
// has a hint, the few words its nudge carries instead of the whole text.
//
// The page folds these messages and reads its summary line from them: the
// number before "frontier ticket(s) ready", the number in "Workflow status
// update (N items):", a leading "We'll continue:" and the sentence "No
// frontier tasks or active workers remain". Those phrases keep their form.
//
// Everything here is pure; VaryNudge draws from the random source it is
// given.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::project {

// The kinds of item an owner must deal with.
inline constexpr std::string_view kWfEventReadyForReview = "ready_for_review";
inline constexpr std::string_view kWfEventOrphanReview = "orphan_review";
inline constexpr std::string_view kWfEventOrphanedCard = "orphaned_card";
inline constexpr std::string_view kWfEventFailed = "failed";
inline constexpr std::string_view kWfEventDead = "dead";

// One item a map's owner must deal with; built on every pass, never stored.
struct WfWorkerEvent {
  std::string ActorID;  // empty for an orphaned card
  std::string AgentID;  // empty for an orphaned card
  std::string TaskCardID;
  std::string EventType;       // one of the kinds above
  std::string WorktreeBranch;  // empty without a worktree
};

// Every nudge begins with this; it is how a sent nudge is told from a full
// message.
inline constexpr std::string_view kNudgePrefix = "We'll continue";

inline constexpr std::string_view kWorkflowCompletionPrompt =
    "No frontier tasks or active workers remain. Assess whether the overall goal is met. If it is: commit all work "
    "in your worktree, rebase it onto the latest main branch (git rebase <base>), resolve conflicts and verify "
    "tests, then call workflow_stop (it verifies the worktree contains the latest main HEAD before merging back). "
    "Otherwise extend the task tree and continue.";

// The endings a nudge is varied with; the first leaves it unchanged.
inline constexpr std::array<std::string_view, 6> kNudgeEndings = {
    "",
    " (this is unchanged since the last reminder; we'll take a different action this time)",
    " (this condition has persisted; we should reconsider our approach)",
    " (if we already tried this and it did not help, we'll try something else)",
    " (progress is stalled \u2014 we'll re-check what is actually blocking it)",
    " (we won't just wait; we'll act on the outstanding item now)",
};

// A uniform index in [0, n).
using NudgeRandom = std::function<std::size_t(std::size_t n)>;

// The status update of one or more events.
std::string FormatWorkerEventSummary(const std::vector<WfWorkerEvent>& events);
// "review 2 ready for review, retry 1 failed": one group per label, in the
// order the labels first occur.
std::string NudgeHintForEvents(const std::vector<WfWorkerEvent>& events);
// The message listing a map's frontier tasks (one or more), in order.
std::string FormatFrontierMessage(std::string_view map_id, const std::vector<std::string>& task_ids);
// "advance N frontier ticket(s)"; empty below one.
std::string NudgeHintForFrontier(std::size_t count);
// The message to the owner of a finished map that still holds it.
std::string WorkflowDoneMessage(std::string_view map_id);
// "We'll continue." or "We'll continue: <hint>." with the hint trimmed.
std::string MakeNudge(std::string_view hint);
// The nudge with one ending drawn from `random`.
std::string VaryNudge(std::string_view nudge, const NudgeRandom& random);

}  // namespace quillnest::project
