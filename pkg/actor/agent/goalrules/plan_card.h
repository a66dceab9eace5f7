// The plan an agent submits for approval, as the project keeps it: the
// checks of a submission, the plan card's id (derived from the title and the
// request id) and the card's text with its tasks.
//
// The card's front matter is read back by the card store and ends at the
// next "---" anywhere in the text, so nothing a model submits may put one
// there: the tasks text writes "-" and "'" as JSON escapes (the same JSON
// once decoded) and a policy mode that could end the block is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kPlanPendingApproval = "pending_approval";
inline constexpr std::string_view kPlanModuleSkill = "skill:plan-module";

inline constexpr std::string_view kErrPlanSkill =
    "plan_submit: plan-module skill must be mounted and used before submitting a plan";
inline constexpr std::string_view kErrPlanPending = "plan already submitted (requestId={}); await approval";
inline constexpr std::string_view kErrPlanTitle = "plan_submit: Title is required";
inline constexpr std::string_view kErrPlanBody = "plan_submit: Body is required";
inline constexpr std::string_view kErrPlanMode = "plan_submit: policy Mode must be one line without \"---\"";
inline constexpr std::string_view kPlanSubmitted = "Plan submitted for approval (requestId={}, card={}).";
inline constexpr std::string_view kPlanSubmittedNoCard = "Plan submitted for approval (requestId={}).";

inline constexpr std::string_view kLogPlanCreateFailed = "agent: plan card create failed, trying update";
inline constexpr std::string_view kLogPlanEditAlsoFailed = "agent: plan card edit also failed";
inline constexpr std::string_view kLogPlanEditFailed = "agent: plan card edit failed";

// The checks of a submission, in order: the planning skill mounted and
// enabled, no plan pending, a title that is not blank, a body that is not
// empty (blanks pass), a policy mode that keeps to one line.
zarvo::base::Status CheckPlanSubmit(bool skill_enabled, std::string_view status, std::string_view pending_request_id,
                                    std::string_view title, std::string_view body,
                                    const std::optional<domain::PlanPolicy>& policy);

// The title's slug: lower-cased, ASCII letters and digits kept, every other
// run one "-" (none before the first kept character), "-" stripped at both
// ends, then cut to 40 bytes.
std::string SlugifyPlanTitle(std::string_view title);
// "plan-" + slug ("untitled" when empty) + "-" + the request id's last six
// characters (all of it when shorter than seven).
std::string DerivePlanCardID(std::string_view title, std::string_view request_id);

// The tasks as one compact JSON array of {"id", "subject", "status"}, the
// pending ones first; empty when there are none.
std::string PlanTasksJSON(const std::vector<domain::PlanTaskRef>& pending, const std::vector<domain::Task>& approved);

// What the card text is made of.
struct PlanCardFields {
  std::string card_id;
  std::string status;
  std::string request_id;
  std::string agent_id;
  std::optional<std::string> mode;  // the policy's, when the plan has one
  std::string tasks_json;
  std::string body;
};
std::string FormatPlanCardRaw(const PlanCardFields& f);

}  // namespace quillnest::agent::goalrules
