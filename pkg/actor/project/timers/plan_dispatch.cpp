// Plan dispatch (see plan_dispatch.h).
#include "pkg/actor/project/timers/plan_dispatch.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/timers/timers_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "pkg/actor/project/schedule/timer_agents.h"
#include "pkg/actor/project/timers/names.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using namespace std::chrono_literals;

namespace {

using timers::kCallChatSubmit;

constexpr std::string_view kPlanTag = "plan";
// Bounds the submission of the message, not the agent's work on the plan.
constexpr auto kPlanSubmitLimit = 30s;
constexpr std::string_view kPlanSeparator = "\n\n---\n";

constexpr std::string_view kErrPlanCardID = "project.wiki.dispatch_plan: card id is required";
constexpr std::string_view kErrPlanAgentID = "project.wiki.dispatch_plan: agent id is required";
constexpr std::string_view kErrPlanRead = "project.wiki.dispatch_plan: read card {}: {}";
constexpr std::string_view kErrPlanNotPlan =
    "project.wiki.dispatch_plan: card {} is not a plan card (missing 'plan' tag)";
constexpr std::string_view kErrPlanAgent = "project.wiki.dispatch_plan: agent {} not found";
constexpr std::string_view kErrPlanNilCall = "project.wiki.dispatch_plan: agent.chat.submit returned nil call";
constexpr std::string_view kLogPlanDispatched = "project: dispatched plan card to agent";

}  // namespace

// Both parts are trimmed and joined by the rule. " Do X\n" with feedback " fix Y " gives "Do
// X\n\n---\nfix Y"; with empty feedback it gives "Do X" alone, and with feedback " " it gives "Do
// X\n\n---\n".
std::string PlanMessage(std::string_view body, std::string_view feedback) {
  std::string text(zb::TrimSpace(body));
  // The test is made before trimming: blank feedback still adds the rule.
  if (!feedback.empty()) {
    text += kPlanSeparator;
    text += zb::TrimSpace(feedback);
  }
  return text;
}

// Checks run from the request to the card to the agent, and the message is sent only when all of
// them pass, so an error from those checks means the agent received nothing.
zb::Result<domain::WikiDispatchPlanResp> DispatchPlan(const wa::PureContextPtr& ctx, cards::CardStore& store,
                                                      const TimerAgents& agents,
                                                      const domain::WikiDispatchPlanReq& req) {
  if (req.ID.empty()) return zb::Fail(zb::Error(std::string(kErrPlanCardID)));
  if (req.AgentID.empty()) return zb::Fail(zb::Error(std::string(kErrPlanAgentID)));
  zb::Result<cards::CardRecord> card = store.Get(req.ID);
  if (!card) return zb::Fail(zb::Wrapf(card.error(), kErrPlanRead, req.ID, card.error().Text()));
  // The tag must match exactly: "Plan" or "plans" does not make a plan card.
  if (std::find(card->Tags.begin(), card->Tags.end(), kPlanTag) == card->Tags.end()) {
    return zb::Fail(zb::Errorf(kErrPlanNotPlan, req.ID));
  }
  wa::RefPtr agent = agents.LookupAgentRef(ctx, req.AgentID);
  if (!agent) return zb::Fail(zb::Errorf(kErrPlanAgent, req.AgentID));
  domain::AgentChatSubmitReq submit;
  submit.Text = PlanMessage(card->Body, req.Feedback);
  // A failed Invoke and an empty call are reported alike, with the nil-call text.
  zb::Result<wa::CallPtr> call =
      agent->Invoke(LimitedContext(ctx, kPlanSubmitLimit), kCallChatSubmit, zs::Any(std::move(submit)));
  if (!call || !*call) return zb::Fail(zb::Error(std::string(kErrPlanNilCall)));
  (void)(*call)->Close();
  // The call was closed unread just before, so this line and the response mean that the message
  // was submitted, not that the agent accepted or finished it.
  ctx->Logger()->Info(kLogPlanDispatched, {"card", req.ID, "agent", req.AgentID});
  return domain::WikiDispatchPlanResp{req.ID, req.AgentID};
}

// Without a store or agents the call is not registered at all, which lets the handler use both
// without null checks.
void TimersWing::AppendHandlers(std::vector<Registration>& out) {
  if (!core_.store_ || !timer_agents_) return;
  // The handler holds the store as a plain pointer, so core_.store_ must outlive the registration;
  // the agents are shared and kept alive by the handler itself.
  cards::CardStore* store = core_.store_.get();
  std::shared_ptr<const TimerAgents> agents = timer_agents_;
  out.push_back({kCallWikiDispatchPlan,
                 [store, agents](const wa::PureContextPtr& c, domain::WikiDispatchPlanReq r) {
                   return DispatchPlan(c, *store, *agents, r);
                 },
                 {}});
}

}  // namespace quillnest::project
