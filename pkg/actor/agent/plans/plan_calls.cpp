// The plans wing's submission: a plan recorded as pending with its plan
// card in the project, and the card rewritten after every change of the
// plan. The submission runs on the owner queue ("plan_submit") and on the
// turn loop (the model's tool); both change the plan under the session lock
// only, so the check that no plan is pending and the new pending status are
// one step.
#include "pkg/actor/agent/plans/plans_wing.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace plan_submit {

namespace zb = zarvo::base;

// Both ways in share this shape: the "plan_submit" call receives it decoded, and SubmitPlan
// decodes it from the model's JSON. A missing Policy stays empty here.
struct PlanSubmitReq {
  std::string Title;
  std::string Body;
  std::vector<domain::PlanTaskRef> Tasks;
  std::optional<domain::PlanPolicy> Policy;
};
ZARVO_RECORD_AS(PlanSubmitReq, "agentPlanSubmitReq", "agent", ZARVO_FIELD(Title, "Title", R"(json:"Title")"),
                ZARVO_FIELD(Body, "Body", R"(json:"Body")"), ZARVO_FIELD(Tasks, "Tasks", R"(json:"Tasks")"),
                ZARVO_FIELD(Policy, "Policy", R"(json:"Policy")"));

constexpr std::string_view kCallPlanSubmit = "plan_submit";

// The card id is a parameter because the first write comes before the plan has its PlanCardID.
// Pending and approved tasks both go into the card, so approving a plan does not empty its list.
goalrules::PlanCardFields FieldsOf(const session::PlanState& plan, std::string card_id, std::string agent_id) {
  goalrules::PlanCardFields f;
  f.card_id = std::move(card_id);
  f.status = plan.Status;
  f.request_id = plan.RequestID;
  f.agent_id = std::move(agent_id);
  if (plan.Policy) f.mode = plan.Policy->Mode;
  f.tasks_json = goalrules::PlanTasksJSON(plan.PendingTasks, plan.ApprovedTasks);
  f.body = plan.Plan;
  return f;
}

}  // namespace plan_submit

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

// An empty handler tells the caller that the id is not served here. The returned one captures
// this, so the wing must outlive it.
wa::Handler PlansWing::HandlerFor(std::string_view call_id) {
  if (call_id != plan_submit::kCallPlanSubmit) return {};
  return [this](wa::ContextPtr ctx, plan_submit::PlanSubmitReq req) -> zb::Result<std::string> {
    zb::Result<std::string> id = ApplyPlanSubmit(ctx, req.Title, req.Body, std::move(req.Tasks), std::move(req.Policy));
    if (!id) return zb::Fail(id.error());
    const session::PlanState plan = core_.Session().Plan();
    // The plan is read again after the submission, and another may have replaced it by then. Its
    // card is named only if the request ids match; otherwise the reply says that there is no card.
    const std::string card = plan.RequestID == *id ? plan.PlanCardID : std::string();
    if (card.empty()) return fmt::format(fmt::runtime(goalrules::kPlanSubmittedNoCard), *id);
    return fmt::format(fmt::runtime(goalrules::kPlanSubmitted), *id, card);
  };
}

zb::Result<std::string> PlansWing::ApplyPlanSubmit(const wa::ContextPtr& ctx, std::string_view title,
                                                   std::string_view body, std::vector<domain::PlanTaskRef> tasks,
                                                   std::optional<domain::PlanPolicy> policy) {
  // The id is made first because the plan, its card id and the reply all depend on it.
  const std::string request_id = ctx->NewID().String();
  // The plan and its pending approval, taken back if not saved.
  zb::Result<std::pair<session::PlanState, bool>> before =
      core_.Session().SubmitPlanForApproval(title, body, std::move(tasks), std::move(policy), request_id);
  // A refused submission, such as one made while another plan is pending, has nothing to take
  // back.
  if (!before) {
    core_.TakeSnapshot();
    return zb::Fail(before.error());
  }
  // The project call runs without the session lock, after the plan is already pending. An empty
  // result means the card could not be written; the submission goes on without one.
  const std::string card = WritePlanCard(ctx, request_id);
  core_.Session().AttachPlanCardForApproval(card);
  core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // The request id and the card tell the session which submission to undo, and before holds the
    // state to restore. The card's text in the project is not touched here.
    core_.Session().TakeBackPlanSubmit(request_id, std::move(*before), card);
    core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(kPrefixPlanSubmit, saved.error()));
  }
  core_.TakeSnapshot();
  return request_id;
}

std::string PlansWing::WritePlanCard(const wa::ContextPtr& ctx, std::string_view request_id) {
  const std::string agent_id = AgentActorID(ctx, core_.Session().Who().actor_id);
  const session::PlanState plan = core_.Session().Plan();
  // The id follows from title and request id, so ActivateWorkflowFromPlan can derive the same one
  // even if no card was written.
  const std::string card_id = goalrules::DerivePlanCardID(plan.Title, request_id);
  const std::string text = goalrules::FormatPlanCardRaw(plan_submit::FieldsOf(plan, card_id, agent_id));
  zb::Status created = CallWikiCreateCard(ctx, card_id, text, core_.Clock());
  if (created) return card_id;
  ctx->Logger()->Warn(goalrules::kLogPlanCreateFailed, {"error", created.error().Text(), "cardID", card_id});
  // Creating can fail because the card already exists, so the same text is tried as an edit. Only
  // when both fail is the empty id returned.
  zb::Status edited = CallWikiEditCard(ctx, card_id, text, core_.Clock());
  if (edited) return card_id;
  ctx->Logger()->Warn(goalrules::kLogPlanEditAlsoFailed, {"error", edited.error().Text(), "cardID", card_id});
  return {};
}

void PlansWing::UpdatePlanCard(const wa::ContextPtr& ctx) {
  const std::string agent_id = AgentActorID(ctx, core_.Session().Who().actor_id);
  const session::PlanState plan = core_.Session().Plan();
  const std::string& card_id = plan.PlanCardID;
  // A plan whose card was never written has nothing to update, and no card is created at this
  // point.
  if (card_id.empty()) return;
  const std::string text = goalrules::FormatPlanCardRaw(plan_submit::FieldsOf(plan, card_id, agent_id));
  // A failed edit is only logged: the plan in the session is what counts, and the user's decision
  // must not fail because of its card.
  if (zb::Status st = CallWikiEditCard(ctx, card_id, text, core_.Clock()); !st) {
    ctx->Logger()->Warn(goalrules::kLogPlanEditFailed, {"error", st.error().Text(), "cardID", card_id});
  }
}

// The model's tool gets the bare request id, not the sentence the call handler builds. Input that
// does not decode fails before the session is changed.
zb::Result<std::string> PlansWing::SubmitPlan(const wa::ContextPtr& ctx, std::string_view input) {
  plan_submit::PlanSubmitReq req;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(input, req); !st) return zb::Fail(st.error());
  return ApplyPlanSubmit(ctx, req.Title, req.Body, std::move(req.Tasks), std::move(req.Policy));
}

}  // namespace quillnest::agent
