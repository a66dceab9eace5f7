// Readers of a scheduled card's settings (what firing does, its template,
// bind mode and agent actions) and the check of a scheduled card. The
// readers never fail: missing or malformed values read as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/cardcheck/card_validation.h"

namespace wendrel::concurrency {
class Clock;
}

namespace quillnest::project {

// A data string of `card`, else the top-level front-matter line's value.
std::string DataOrFrontmatterValue(const cards::CardRecord& card, std::string_view key);
// `schedule_type` from the data block; else "workflow" with a template, else
// "prompt".
std::string ScheduleTypeOf(const cards::CardRecord& card);
std::string WorkflowTemplate(const cards::CardRecord& card);
std::string BoundAgentOf(const cards::CardRecord& card);
// The bind mode when one is set (a non-empty text).
std::optional<std::string> ExplicitBindMode(const cards::CardRecord& card);
// Schedule type "agent_task", or "prompt" with bind mode bound or ephemeral.
bool IsAgentTaskCard(const cards::CardRecord& card);

struct AgentAction {
  std::string action;  // "pause" or "resume"
  std::string target;

  friend bool operator==(const AgentAction&, const AgentAction&) = default;
};
// An action trimmed and lower-cased ("pause" or "resume") on a non-empty
// trimmed target; none otherwise.
std::optional<AgentAction> ParseAgentAction(std::string_view action, std::string_view target);
// The actions of the list under the front matter's `agent_actions` key
// line in `raw` (none when the list stands inline on that line).
std::vector<AgentAction> ParseAgentActionsList(std::string_view raw);
// The card's valid agent actions: a JSON text of objects in the data block,
// else a list under `agent_actions` in the front matter, else (for agent
// action cards) the single `agent_action` and `target_agent`.
std::vector<AgentAction> AgentActionsOf(const cards::CardRecord& card);

// The message for a malformed "every ..." or "at ..." expression, "" when it
// is acceptable; "at" times must lie after `clock`'s present.
std::string ValidateScheduleExpression(std::string_view expr, const wendrel::concurrency::Clock& clock);

CardValidationErrors ValidateSchedulerCard(const cards::CardRecord& card, const wendrel::concurrency::Clock& clock);

}  // namespace quillnest::project
