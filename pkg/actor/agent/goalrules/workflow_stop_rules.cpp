// The text rules of ending a workflow.
#include "pkg/actor/agent/goalrules/workflow_stop_rules.h"

#include <fmt/format.h>

#include "pkg/actor/agent/goalrules/workflow_rules.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::goalrules {

namespace {

constexpr std::string_view kStampFence = "---";
constexpr std::string_view kMergeFailureHead = "Worktree auto-merge failed after goal completion.\n\n";
constexpr std::string_view kMergeFailureTail =
    "\n\nThe goal is complete; the isolated worktree binding is kept so you can resolve the merge manually (e.g. "
    "with /worktree exit or project.worktree_exit).";

}  // namespace

// The flag separates a card without a front matter block, where the stamp can't be known, from one
// whose block has no value for the key; both give an empty string.
std::pair<std::string, bool> OwnerWorktreeStampFromRaw(std::string_view raw) {
  if (!raw.starts_with(kStampFence)) return {std::string(), false};
  const std::size_t end = raw.find(kStampFence, kStampFence.size());
  if (end == std::string_view::npos) return {std::string(), false};
  // Cutting the block out first keeps a line in the card's body from being read as the stamp.
  const std::string_view block = raw.substr(kStampFence.size(), end - kStampFence.size());
  return {CardLineValue(block, kOwnerWorktreeStampKey), true};
}

bool LiveChildOf(const domain::AgentRef& agent, std::string_view owner_id) {
  // Any status other than "deleting" counts as live, an empty one included.
  return agent.ParentAgentID == owner_id && agent.DeletionStatus != kDeletionDeleting;
}

std::string WorkflowChildrenError(const std::vector<domain::AgentRef>& children, std::string_view owner_id) {
  std::string described;
  for (const domain::AgentRef& child : children) {
    if (!described.empty()) described += ", ";
    // The display name is quoted and escaped, so a comma or quote inside it can't blur the list.
    described +=
        fmt::format("id={} name={} actorId={}", child.ID, zarvo::base::Quote(child.DisplayName), child.ActorID);
  }
  // The format is parsed at run time, so the arguments must keep matching its three slots: count,
  // list, owner. Too few of them would throw instead of failing the build.
  return fmt::format(fmt::runtime(kErrStopChildren), children.size(), described, zarvo::base::Quote(owner_id));
}

std::string WorktreeMergeFailureText(std::string_view failure) {
  // The failure text is passed as an argument, so braces in it are printed as they are.
  return fmt::format("{}{}{}", kMergeFailureHead, failure, kMergeFailureTail);
}

}  // namespace quillnest::agent::goalrules
