// The mechanism prompts: fixed instruction texts other parts of the system
// fill in and send to a model (the chat title, the bypass review of tool
// calls, the two compaction rounds, the summaries of child agents and the
// goal checks). Each is the text of one embedded file "prompts/<name>.md".
#pragma once

#include <span>
#include <string_view>

#include "pkg/agentkit/embedded_assets.h"
#include "zarvo/base/error.h"

namespace quillnest::agentkit {

// The ten texts, read once when the program starts; a missing file stops
// the program then (see MechanismPrompt). Read only afterwards, from any
// thread; not to be read from another source's static initialiser.
extern const std::string_view GoalReviewPrompt;                // goal-review
extern const std::string_view GoalCompletionCheckPrompt;       // goal-completion-check
extern const std::string_view GoalCompletionCheckBoundPrompt;  // goal-completion-check-bound
extern const std::string_view GoalPreviousAssessmentPrompt;    // goal-previous-assessment
extern const std::string_view CompactionL1SummaryPrompt;       // compaction-l1-summary
extern const std::string_view CompactionL2PlusSummaryPrompt;   // compaction-l2plus-summary
extern const std::string_view AggregatorIntentPrompt;          // aggregator-intent
extern const std::string_view BypassPermissionPrompt;          // bypass-permission
extern const std::string_view ExploreSummaryExplorerPrompt;    // explore-summary-explorer
extern const std::string_view ExploreSummaryGeneralPrompt;     // explore-summary-general

// The text of "prompts/<name>.md" in `files`, or the error
// "agentkit: mechanism prompt <name>: <read error>".
zarvo::base::Result<std::string_view> ReadMechanismPrompt(std::span<const EmbeddedFile> files, std::string_view name);

// The embedded prompt `name`. A missing file is a defective build: the error
// above goes to standard error and the program exits with status 1.
std::string_view MechanismPrompt(std::string_view name);

}  // namespace quillnest::agentkit
