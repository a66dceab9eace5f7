// The plan approval rules that need no actor.
#include "pkg/actor/agent/goalrules/plan_approval.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::goalrules {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Named: the folder's sources are compiled together in one unit.
namespace plan_approval {

// The answer as the page writes it.
struct PlanAnswerRecord {
  std::string Decision;
  std::string EditedPlan;
  std::string Feedback;
  // Optional, so that an answer without a policy stays distinct from one that selects an empty
  // policy.
  std::optional<domain::PlanPolicy> SelectedPolicy;
};
ZARVO_RECORD(PlanAnswerRecord, "goals", ZARVO_FIELD(Decision, "Decision", R"(json:"decision")"),
             ZARVO_FIELD(EditedPlan, "EditedPlan", R"(json:"editedPlan")"),
             ZARVO_FIELD(Feedback, "Feedback", R"(json:"feedback")"),
             ZARVO_FIELD(SelectedPolicy, "SelectedPolicy", R"(json:"selectedPolicy")"));

// DecodePlanAnswer accepts exactly these words. A new kDecision constant that is not added here is
// treated as unknown and rejects the plan.
constexpr std::string_view kDecisions[] = {kDecisionApprove, kDecisionEdit, kDecisionReject, kDecisionConfirmGoal,
                                           kDecisionStartWorkflow};

// A heading line: its "#" count and the text after them (trimmed), when the
// trimmed line is one or more "#" followed directly by a blank.
struct Heading {
  // HeadingOf returns a level of 1 or more, which lets PlanGoalText use 0 for "no goal heading
  // found".
  std::size_t level = 0;
  // A view into the line that was parsed, valid as long as the plan text behind it.
  std::string_view text;
};
std::optional<Heading> HeadingOf(std::string_view line) {
  const std::string_view t = zb::TrimSpace(line);
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // The size test also guards t[n]. Since the line was trimmed first, "##  " has shrunk to "##"
  // and is refused here, just as "#Goal" is for want of a blank after the "#".
  if (n == 0 || n >= t.size() || (t[n] != ' ' && t[n] != '\t')) return std::nullopt;
  return Heading{n, zb::TrimSpace(t.substr(n))};
}

// Splits at '\n' and keeps empty lines: "a\n" gives "a" and "", and an empty text gives one empty
// line. A '\r' stays at the end of its line. The pieces are views into s, so s must outlive them.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace plan_approval

PlanAnswer DecodePlanAnswer(std::string_view answer) {
  PlanAnswer out;
  plan_approval::PlanAnswerRecord rec;
  zarvo::transport::JSONReadOptions opts;
  // Exact keys, and a repeated key fails: two readings of one answer could
  // otherwise disagree on the decision.
  opts.mode = zarvo::transport::JSONMode::kStrict;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(answer, rec, opts); !st) {
    out.decision = std::string(kDecisionReject);
    out.decode_error = st.error().Text();
    return out;
  }
  // Feedback is taken before the decision is judged, so a rejection for an unknown word still
  // tells the model what the user wrote. The edited plan and policy are taken further down, for
  // known decisions: "later" with feedback "hm" and editedPlan "x" yields "reject", "hm" and no
  // edited plan.
  out.feedback = std::move(rec.Feedback);
  // The comparison is exact, without trimming or case folding. A missing decision is the empty
  // string, which is not in the list, and so counts as unknown, not as undecodable.
  const bool known = std::find(std::begin(plan_approval::kDecisions), std::end(plan_approval::kDecisions),
                               rec.Decision) != std::end(plan_approval::kDecisions);
  if (!known) {
    out.decision = std::string(kDecisionReject);
    out.unknown_decision = true;
    return out;
  }
  out.decision = std::move(rec.Decision);
  out.edited_plan = std::move(rec.EditedPlan);
  out.selected_policy = std::move(rec.SelectedPolicy);
  return out;
}

// A missing policy gets an explicit mode, so the page does not have to tell "none" from "default".
// A given policy keeps its mode as it is, even when empty, and its prompts in order.
domain::TurnPlanPolicy ShownPolicy(const std::optional<domain::PlanPolicy>& policy) {
  domain::TurnPlanPolicy out;
  if (!policy) {
    out.Mode = std::string(kPolicyModeDefault);
    return out;
  }
  out.Mode = policy->Mode;
  for (const domain::AllowedPrompt& p : policy->AllowedPrompts) out.AllowedPrompts.push_back({p.Tool, p.Prompt});
  return out;
}

domain::TurnPlanApprovalRequestedPayload PlanApprovalPayload(std::string_view request_id, std::string_view body,
                                                             const std::vector<domain::PlanTaskRef>& pending,
                                                             const std::optional<domain::PlanPolicy>& policy) {
  domain::TurnPlanApprovalRequestedPayload out;
  out.RequestID = std::string(request_id);
  out.Plan = std::string(body);
  for (const domain::PlanTaskRef& t : pending) out.Tasks.push_back({t.ID, t.Subject, t.Status, t.ActiveForm});
  // Set even when the plan has no policy, so for payloads built here the value_or in
  // PlanApprovalRequest finds a value; that fallback covers payloads whose policy was left unset.
  out.Policy = ShownPolicy(policy);
  out.Editable = true;
  return out;
}

std::map<std::string, zs::Any> PlanApprovalRequest(const domain::TurnPlanApprovalRequestedPayload& payload,
                                                   bool goal_active, std::string_view title) {
  std::vector<zs::Any> tasks;
  for (const domain::TurnTask& t : payload.Tasks) {
    tasks.emplace_back(std::map<std::string, zs::Any>{{"id", zs::Any(t.ID)},
                                                      {"subject", zs::Any(t.Subject)},
                                                      {"status", zs::Any(t.Status)},
                                                      {"activeForm", zs::Any(t.ActiveForm)}});
  }
  // These five keys are present in each request, with "tasks" an empty list when the plan has
  // none. The title alone is left out when empty.
  std::map<std::string, zs::Any> out{{"plan", zs::Any(payload.Plan)},
                                     {"tasks", zs::Any(std::move(tasks))},
                                     {"policy", zs::Any(payload.Policy.value_or(ShownPolicy(std::nullopt)))},
                                     {"editable", zs::Any(true)},
                                     {"goalActive", zs::Any(goal_active)}};
  if (!title.empty()) out["title"] = zs::Any(std::string(title));
  return out;
}

std::vector<domain::Task> MergePlanTasks(std::vector<domain::TurnTask>& active,
                                         const std::vector<domain::PlanTaskRef>& pending,
                                         const std::function<std::string()>& new_id) {
  std::vector<domain::Task> created;
  for (const domain::PlanTaskRef& p : pending) {
    // new_id runs just for tasks without an id, so it must return ids that are not yet in the
    // list: one already there would make the step below replace that task.
    domain::TurnTask t{p.ID.empty() ? new_id() : p.ID, p.Subject, p.Status, p.ActiveForm};
    // The search covers tasks appended earlier in this loop. If two pending tasks share an id, the
    // later one overwrites the earlier in active, while created holds both.
    auto listed = std::find_if(active.begin(), active.end(), [&](const domain::TurnTask& a) { return a.ID == t.ID; });
    // A listed task keeps its position but is replaced whole. Status is taken as submitted, so a
    // "completed" task resubmitted with an empty status loses it.
    if (listed != active.end()) {
      *listed = t;
    } else {
      active.push_back(t);
    }
    created.push_back(domain::Task{t.ID, t.Subject, t.Status, t.ActiveForm});
  }
  return created;
}

std::string PlanGoalText(std::string_view body) {
  const std::vector<std::string_view> lines = plan_approval::Lines(body);
  std::size_t i = 0, level = 0;
  for (; i < lines.size(); ++i) {
    const std::optional<plan_approval::Heading> h = plan_approval::HeadingOf(lines[i]);
    // The whole heading text must match, so "# Goals" is passed over. The loop stops at the first
    // match, leaving i on the heading and the section to begin at i + 1.
    if (h && zb::EqualFoldAscii(h->text, "goal")) {
      level = h->level;
      break;
    }
  }
  if (level == 0) return {};
  std::string out;
  for (std::size_t k = i + 1; k < lines.size(); ++k) {
    const std::optional<plan_approval::Heading> h = plan_approval::HeadingOf(lines[k]);
    // Under "### Goal" (level 3) a "#### Detail" line has level 4 and stays in the section, while
    // "### Next" or "# Top" ends it.
    if (h && h->level <= level && !h->text.empty()) break;
    // The break goes before each line but the first, which restores the text between lines without
    // adding one at the end.
    if (k > i + 1) out += '\n';
    out += lines[k];
  }
  return std::string(zb::TrimSpace(out));
}

std::string WorkflowMapID(std::string_view plan_card_id) { return fmt::format("workflow-{}", plan_card_id); }

std::string WorkflowMapDestination(std::string_view title, std::string_view body) {
  std::string goal = PlanGoalText(body);
  // The title steps in when there is no goal heading and also when the section under it is blank,
  // since PlanGoalText returns an empty text for both.
  if (!goal.empty()) return goal;
  return std::string(zb::TrimSpace(title));
}

std::string WorkflowMapNotes(std::string_view plan_card_id, std::string_view body) {
  if (plan_card_id.empty()) return std::string(body);
  return fmt::format("**Plan:** [[{}]]\n\n{}", plan_card_id, body);
}

}  // namespace quillnest::agent::goalrules
