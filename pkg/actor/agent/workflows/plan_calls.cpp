// The workflows wing's plan: a workflow plan, a plan carried out as a workflow
// over a new project map instead of by the agent alone. Submitting one writes
// the plan card and, beside it, a workflow map that links to it; from the
// model's tool the start of a workflow on that map is then put to the user, as
// any workflow start. Both roads run on the turn loop (the call is registered
// there); the plan state is changed under the session lock only.
#include "pkg/actor/agent/workflows/workflows_wing.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/actor/agent/goalrules/plan_card.h"
#include "pkg/actor/agent/interact/confirmations.h"
#include "pkg/actor/agent/plans/plans_wing.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace workflow_plan {

namespace zb = zarvo::base;

constexpr std::string_view kCallWorkflowPlanSubmit = "workflow_plan_submit";

struct SubmitReq {
  std::string Title;
  std::string Body;
  bool NonCoding = false;
};
ZARVO_RECORD_AS(SubmitReq, "agentWorkflowPlanSubmitReq", "agent", ZARVO_FIELD(Title, "Title", R"(json:"Title")"),
                ZARVO_FIELD(Body, "Body", R"(json:"Body")"),
                ZARVO_FIELD(NonCoding, "NonCoding", R"(json:"NonCoding")"));

struct SubmitResp {
  std::string PlanCardID;
  std::string MapCardID;
};
ZARVO_RECORD_AS(SubmitResp, "agentWorkflowPlanSubmitResp", "agent",
                ZARVO_FIELD(PlanCardID, "PlanCardID", R"(json:"PlanCardId")"),
                ZARVO_FIELD(MapCardID, "MapCardID", R"(json:"MapCardId")"));

zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

}  // namespace workflow_plan

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace wfp = workflow_plan;

wa::Handler WorkflowsWing::PlanHandlerFor(std::string_view call_id) {
  if (call_id != wfp::kCallWorkflowPlanSubmit) return {};
  // The call asks for no confirmation, so NonCoding has nothing to mark.
  return [this](wa::ContextPtr ctx, wfp::SubmitReq req) -> zb::Result<wfp::SubmitResp> {
    zb::Result<WorkflowPlanCards> made = CreateWorkflowPlanArtifacts(ctx, req.Title, req.Body);
    if (!made) return zb::Fail(made.error());
    core_.TakeSnapshot();
    return wfp::SubmitResp{made->plan_card_id, made->map_card_id};
  };
}

zb::Result<std::string> WorkflowsWing::SubmitWorkflowPlan(const wa::ContextPtr& ctx, std::string_view input) {
  wfp::SubmitReq req;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(input, req); !st) return zb::Fail(st.error());
  return ApplyWorkflowPlanSubmit(ctx, req.Title, req.Body, req.NonCoding);
}

zb::Result<WorkflowPlanCards> WorkflowsWing::CreateWorkflowPlanArtifacts(const wa::ContextPtr& ctx,
                                                                         std::string_view title,
                                                                         std::string_view body) {
  const std::string request_id = ctx->NewID().String();
  const std::string trimmed(zb::TrimSpace(title));
  zb::Result<session::PlanState> before = core_.Session().DraftWorkflowPlan(trimmed, body, request_id);
  if (!before) return zb::Fail(before.error());
  const std::string card = plans_.WritePlanCard(ctx, request_id);
  core_.Session().AttachPlanCard(card);
  const std::string map_id = goalrules::WorkflowMapID(goalrules::DerivePlanCardID(trimmed, request_id));
  zb::Result<std::string> made = CallWikiCreateMap(ctx, map_id, goalrules::WorkflowMapDestination(trimmed, body),
                                                   goalrules::WorkflowMapNotes(card, body), core_.Clock());
  // The agent's record of the plan goes back to what is stored; its cards
  // stay where the project wrote them.
  const auto take_back = [&] {
    core_.Session().TakeBackPlan(request_id, *before);
    core_.Mounted().Invalidate(ctx);
    core_.TakeSnapshot();
  };
  if (!made) {
    take_back();
    return zb::Fail(wfp::Wrapped(goalrules::kErrWorkflowPlanMap, made.error()));
  }
  core_.Mounted().Invalidate(ctx);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    take_back();
    return zb::Fail(ChangeNotSaved(kPrefixWorkflowPlanSubmit, saved.error()));
  }
  return WorkflowPlanCards{card, *made};
}

zb::Result<std::string> WorkflowsWing::ApplyWorkflowPlanSubmit(const wa::ContextPtr& ctx, std::string_view title,
                                                               std::string_view body, bool non_coding) {
  zb::Result<WorkflowPlanCards> made = CreateWorkflowPlanArtifacts(ctx, title, body);
  if (!made) return zb::Fail(made.error());
  zb::Result<std::string> request_id = ApplyWorkflowStart(ctx, made->map_card_id);
  if (!request_id) return zb::Fail(wfp::Wrapped(goalrules::kErrWorkflowPlanConfirm, request_id.error()));
  if (non_coding) {
    if (!core_.Session().MarkWorkflowStartNonCoding()) return request_id;
    if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
      core_.Session().TakeBackWorkflowStartNonCoding(*request_id);
      return zb::Fail(ChangeNotSaved(kPrefixWorkflowPlanSubmit, saved.error()));
    }
  }
  return request_id;
}

}  // namespace quillnest::agent
