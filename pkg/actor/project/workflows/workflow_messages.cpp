// The workflow updater's chat texts (see workflow_messages.h).
#include "pkg/actor/project/workflows/workflow_messages.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zarvo/base/text.h"

namespace quillnest::project {

namespace {

// How one kind of event is worded. The label stands in the list lines and in a hint for one item,
// the plural in a hint for several, and the verb opens the hint.
struct EventKind {
  std::string_view type;
  std::string_view label;
  std::string_view verb;
  std::string_view plural;
};

// The plural is spelled out because it follows no rule: "failed" turns into "failures", while
// "unresponsive" stays as it is. A new kind needs a row here and a larger array size.
constexpr std::array<EventKind, 5> kEventKinds = {{
    {kWfEventReadyForReview, "ready for review", "review", "ready for review"},
    {kWfEventOrphanReview, "orphaned review", "dispose", "orphaned reviews"},
    {kWfEventOrphanedCard, "orphaned review card", "dispose", "orphaned review cards"},
    {kWfEventFailed, "failed", "retry", "failures"},
    {kWfEventDead, "unresponsive", "handle", "unresponsive"},
}};

// An unknown type shows under its own name.
EventKind KindOf(std::string_view type) {
  for (const EventKind& k : kEventKinds) {
    if (k.type == type) return k;
  }
  // The result views the caller's string, so it must not outlive the event it came from. Two
  // events of an unlisted type "paused" would read "handle 2 paused" in a hint.
  return {type, type, "handle", type};
}

// A format string with two slots, the merge commands and the optional note on branchless workers.
// A literal brace added here would have to be doubled, unlike in the paragraphs below, which are
// appended as they are.
constexpr std::string_view kReadyParagraph =
    "\nFor each ready_for_review worker above: first merge its branch into your own worktree ({} \u2014 a true "
    "merge, not cherry-pick/squash), resolve conflicts, verify, then call workspace.agent_review to approve. The "
    "approve call verifies the merge landed and cleans up the child worktree. To reject with feedback, no git "
    "operation is needed \u2014 the system rebases the child for you.{}";
// Begins with a space because it follows the full stop of the paragraph above directly.
constexpr std::string_view kNoBranchNote =
    " Workers without a branch (no-worktree / main-repo edits) write directly into the trunk \u2014 no merge is "
    "needed for them; just review and approve.";
constexpr std::string_view kOrphanReviewParagraph =
    "\nFor each orphaned-review worker above: its task card is already resolved but the worker is still registered "
    "and its worktree is not released. Call workspace.agent_terminate on the worker's ActorID to dispose it and "
    "free the worktree \u2014 no git merge is needed (approve would fail because the card is no longer "
    "pending_review).";
constexpr std::string_view kOrphanedCardParagraph =
    "\nFor each orphaned review card above: its worker agent no longer exists (torn down or unloaded), so "
    "workspace.agent_review cannot dispose it. Re-dispose the card yourself: inspect its body and review evidence, "
    "merge any worker branch it references if that work is not already in your worktree, then "
    "project.wiki_set_status it to done (or failed, or backlog to re-spawn) and append an audit note. Never leave "
    "it in pending_review.";
constexpr std::string_view kMandatoryParagraph =
    "\nMandatory: every item above must reach an explicit disposition this turn \u2014 see your Workflow Tools for "
    "the review procedure and edge-case handling.";
constexpr std::string_view kFrontierCheck =
    "\nCheck: are these truly the right next tickets? Reorder if dependencies or priorities have shifted "
    "(depends_on via project.wiki_set_task_dependencies), defer any you do not start, then advance per your "
    "Workflow Tools.";

bool AnyOf(const std::vector<WfWorkerEvent>& events, std::string_view type) {
  return std::any_of(events.begin(), events.end(), [&](const WfWorkerEvent& e) { return e.EventType == type; });
}

}  // namespace

// Builds the text in three parts: a heading with the count, one line per event in the given order,
// and then instructions for the kinds that occur. Each instruction paragraph appears once, however
// many events call for it.
std::string FormatWorkerEventSummary(const std::vector<WfWorkerEvent>& events) {
  std::string out =
      fmt::format("Workflow status update ({} {}):\n\n", events.size(), events.size() == 1 ? "item" : "items");
  for (const WfWorkerEvent& e : events) {
    std::vector<std::string> details;
    if (!e.ActorID.empty()) details.push_back("actor: " + e.ActorID);
    if (!e.TaskCardID.empty()) details.push_back("task: " + e.TaskCardID);
    const std::string suffix = details.empty() ? std::string() : fmt::format(" ({})", fmt::join(details, ", "));
    const std::string_view label = KindOf(e.EventType).label;
    // An event without an agent is named by its task card, and the bracketed details are left out,
    // since they would only repeat that id.
    if (!e.AgentID.empty()) {
      out += fmt::format("- Agent {}{}: {}", e.AgentID, suffix, label);
    } else {
      out += fmt::format("- Task card {}: {}", e.TaskCardID, label);
    }
    // Only a worker ready for review shows its branch; a failed one with a branch gets the plain
    // line.
    if (e.EventType == kWfEventReadyForReview && !e.WorktreeBranch.empty()) out += " branch: " + e.WorktreeBranch;
    out += '\n';
  }
  // Set by each kind that has instructions of its own. Failed and dead events have none, so a list
  // of only those gets the general paragraph, while one ready and one failed worker get just the
  // merge text.
  bool paragraph = false;
  if (AnyOf(events, kWfEventReadyForReview)) {
    std::vector<std::string> merges;
    std::vector<std::string> seen;
    bool branchless = false;
    for (const WfWorkerEvent& e : events) {
      if (e.EventType != kWfEventReadyForReview) continue;
      // Turns on the note about workers without a branch, but only if an agent is named.
      if (e.WorktreeBranch.empty()) {
        if (!e.AgentID.empty()) branchless = true;
        continue;
      }
      // Two workers can share a branch, which needs merging once. Branches feat, feat, b2 give
      // "git merge feat; git merge b2", in order of first appearance.
      if (std::find(seen.begin(), seen.end(), e.WorktreeBranch) != seen.end()) continue;
      seen.push_back(e.WorktreeBranch);
      merges.push_back("git merge " + e.WorktreeBranch);
    }
    // With no branch known, the sentence still needs a command in its brackets, so it shows the
    // general form.
    const std::string list =
        merges.empty() ? std::string("git merge <branch>") : fmt::format("{}", fmt::join(merges, "; "));
    out += fmt::format(kReadyParagraph, list, branchless ? kNoBranchNote : std::string_view());
    paragraph = true;
  }
  if (AnyOf(events, kWfEventOrphanReview)) {
    out += kOrphanReviewParagraph;
    paragraph = true;
  }
  if (AnyOf(events, kWfEventOrphanedCard)) {
    out += kOrphanedCardParagraph;
    paragraph = true;
  }
  if (!paragraph) out += kMandatoryParagraph;
  return out;
}

// Counts events per label and joins one phrase per group. No events give an empty string, which
// MakeNudge turns into the bare prefix.
std::string NudgeHintForEvents(const std::vector<WfWorkerEvent>& events) {
  struct Group {
    EventKind kind;
    std::size_t count = 0;
  };
  std::vector<Group> groups;
  for (const WfWorkerEvent& e : events) {
    const EventKind kind = KindOf(e.EventType);
    // A linear search over a vector keeps the groups in the order they first occur, which a map
    // sorted by key would lose.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.kind.label == kind.label; });
    if (it == groups.end()) {
      groups.push_back({kind, 1});
    } else {
      ++it->count;
    }
  }
  std::vector<std::string> parts;
  for (const Group& g : groups) {
    // Two failed events read "retry 2 failures", a single one "retry 1 failed".
    parts.push_back(fmt::format("{} {} {}", g.kind.verb, g.count, g.count > 1 ? g.kind.plural : g.kind.label));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string FormatFrontierMessage(std::string_view map_id, const std::vector<std::string>& task_ids) {
  std::string out = fmt::format("Map [[{}]] has {} frontier {} ready:\n\n", map_id, task_ids.size(),
                                task_ids.size() == 1 ? "ticket" : "tickets");
  for (const std::string& id : task_ids) out += fmt::format("- [[{}]]\n", id);
  out += kFrontierCheck;
  return out;
}

std::string NudgeHintForFrontier(std::size_t count) {
  // An empty hint makes MakeNudge leave out the colon, instead of announcing zero tickets.
  if (count < 1) return {};
  return fmt::format("advance {} {}", count, count == 1 ? "frontier ticket" : "frontier tickets");
}

std::string WorkflowDoneMessage(std::string_view map_id) {
  return fmt::format(
      "Workflow {} is done but still bound to you. Call workflow_stop (or have it unbound) to release "
      "the workflow.",
      map_id);
}

// Adds the final full stop itself, so a hint should come without one.
std::string MakeNudge(std::string_view hint) {
  const std::string_view h = zarvo::base::TrimSpace(hint);
  if (h.empty()) return fmt::format("{}.", kNudgePrefix);
  return fmt::format("{}: {}.", kNudgePrefix, h);
}

std::string VaryNudge(std::string_view nudge, const NudgeRandom& random) {
  // An empty std::function would throw when called, so without a source the first ending is taken,
  // which adds nothing. The remainder keeps a source that ignores its bound inside the array: 8
  // becomes 2 with six endings.
  const std::size_t i = random ? random(kNudgeEndings.size()) % kNudgeEndings.size() : 0;
  return std::string(nudge) + std::string(kNudgeEndings[i]);
}

}  // namespace quillnest::project
