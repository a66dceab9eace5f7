// The mechanism prompt texts, read from the embedded files at start-up.
#include "pkg/agentkit/mechanism_prompts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillnest::agentkit {

// Builds the asset path from the bare name, so "goal-review" reads "prompts/goal-review.md". The
// underlying read error is kept as the cause, and its text is repeated in the message.
zarvo::base::Result<std::string_view> ReadMechanismPrompt(std::span<const EmbeddedFile> files, std::string_view name) {
  auto text = ReadAsset(files, "prompts/" + std::string(name) + ".md");
  if (!text) {
    return std::unexpected(zarvo::base::Error::Wrap(
        "agentkit: mechanism prompt " + std::string(name) + ": " + text.error().Text(), text.error()));
  }
  return *text;
}

// The constants below call this from their initialisers, where no caller could receive an error,
// so it reports and ends the process instead of returning a Result.
std::string_view MechanismPrompt(std::string_view name) {
  auto text = ReadMechanismPrompt(EmbeddedAssets(), name);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().Text().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return *text;
}

// The embedded index is a constant table, so these initialisers may run
// before or after any other source's without harm.
const std::string_view GoalReviewPrompt = MechanismPrompt("goal-review");
// A const at namespace scope is private to its source unless an extern declaration comes first.
// The header included above supplies it, so a new prompt needs a declaration there, a definition
// here and its embedded file.
const std::string_view GoalCompletionCheckPrompt = MechanismPrompt("goal-completion-check");
const std::string_view GoalCompletionCheckBoundPrompt = MechanismPrompt("goal-completion-check-bound");
const std::string_view GoalPreviousAssessmentPrompt = MechanismPrompt("goal-previous-assessment");
const std::string_view CompactionL1SummaryPrompt = MechanismPrompt("compaction-l1-summary");
const std::string_view CompactionL2PlusSummaryPrompt = MechanismPrompt("compaction-l2plus-summary");
const std::string_view AggregatorIntentPrompt = MechanismPrompt("aggregator-intent");
const std::string_view BypassPermissionPrompt = MechanismPrompt("bypass-permission");
const std::string_view ExploreSummaryExplorerPrompt = MechanismPrompt("explore-summary-explorer");
const std::string_view ExploreSummaryGeneralPrompt = MechanismPrompt("explore-summary-general");

}  // namespace quillnest::agentkit
