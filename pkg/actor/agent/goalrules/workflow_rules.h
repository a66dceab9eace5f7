// The rules of taking a workflow map that read only texts: where the map
// leads, the frontier summary and the start text the user confirms, whether
// the map is coding work, and writing a boolean into a card's data block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/project_wiki_part3.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kWorkflowInteraction = "workflow_start";
inline constexpr std::string_view kWorkflowStepInfix = "-workflow-start-";
inline constexpr std::string_view kNoFrontier = "No frontier tasks yet.";

inline constexpr std::string_view kErrWorkflowMapRequired = "workflow_start: MapCardId is required";
inline constexpr std::string_view kErrWorkflowActive = "workflow_start: workflow {} is already active";
inline constexpr std::string_view kErrWorkflowPending = "workflow_start: confirmation already pending for {}";
inline constexpr std::string_view kErrWorkflowDerive = "workflow_start: derive goal failed: {}";
inline constexpr std::string_view kErrStartMapRequired = "agent.workflow_start: MapCardId is required";
inline constexpr std::string_view kErrStartWrap = "agent.workflow_start: {}";
inline constexpr std::string_view kErrActivateActive = "workflow {} is already active";
inline constexpr std::string_view kErrActivationFailed = "workflow activation failed: {}";
inline constexpr std::string_view kErrProjectUnavailable = "project is unavailable";
inline constexpr std::string_view kErrProjectServiceUnavailable = "project service is unavailable";
inline constexpr std::string_view kErrProjectService = "project service unavailable";
inline constexpr std::string_view kErrPlannerUnavailable = "planner unavailable";
inline constexpr std::string_view kErrSetMapOwner = "set map owner failed";
inline constexpr std::string_view kErrCreateWorktree = "workflow_create_worktree failed";
inline constexpr std::string_view kErrCreateWorktreeWrap = "workflow_create_worktree: {}";
inline constexpr std::string_view kErrCreateWorktreeType = "workflow_create_worktree: unexpected response type {}";
inline constexpr std::string_view kErrFetchMap = "fetch map card: {}";
inline constexpr std::string_view kErrFetchMapType = "fetch map card returned unexpected type {}";
inline constexpr std::string_view kErrGetCardType = "unexpected get_card response type {}";
inline constexpr std::string_view kErrFetchFrontier = "fetch frontier: {}";
inline constexpr std::string_view kErrFetchFrontierType = "fetch frontier returned unexpected type {}";
inline constexpr std::string_view kErrListCardsType = "unexpected list_cards response type {}";
inline constexpr std::string_view kErrListTaskCards = "list map task cards: {}";
inline constexpr std::string_view kErrEditMap = "edit map card: {}";
inline constexpr std::string_view kLogCodingFailed = "agent: workflow coding inference failed, defaulting to coding";
inline constexpr std::string_view kLogStampCodingFailed = "agent: failed to stamp data.coding on workflow map";

// The value of the first line of `raw` that, trimmed, begins with `key` and
// a colon, or with the key in bold in any case ("**Key:**"): after the
// colon, trimmed of blanks and quote characters.
std::string CardLineValue(std::string_view raw, std::string_view key);

// One "- <id> (<status>)" line per card, or "No frontier tasks yet.".
std::string FrontierSummary(const std::vector<domain::FrontierTaskCard>& cards);
// The start text the user confirms.
std::string WorkflowStartText(std::string_view map_id, std::string_view destination, std::string_view summary);

// Coding work unless every task card's category (trimmed, any case) is
// "research", "explore" or "review"; a map without task cards is coding.
bool CodingWorkflow(const std::vector<std::string>& categories);

// `raw` with the data key set to the boolean: the line "  <key>: true" (or
// false) replacing the key's line, added to the data block, or in a data
// block added to the front matter (or to a new one); unchanged when the key
// already holds the value.
std::string SetCardDataBoolInRaw(std::string_view raw, std::string_view key, bool value);

}  // namespace quillnest::agent::goalrules
