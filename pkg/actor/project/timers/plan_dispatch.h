// Handing a plan card to an agent: the card's body (and the user's
// feedback) goes to the agent as an ordinary chat message. The agent's
// answer is not awaited.
#pragma once

#include <string_view>

#include "pkg/domain/gen/project_wiki_dispatch.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

class TimerAgents;

inline constexpr std::string_view kCallWikiDispatchPlan = "project.wiki_dispatch_plan";

// The message a plan card's body and the feedback make.
std::string PlanMessage(std::string_view body, std::string_view feedback);

zarvo::base::Result<domain::WikiDispatchPlanResp> DispatchPlan(const wendrel::actor::PureContextPtr& ctx,
                                                               cards::CardStore& store, const TimerAgents& agents,
                                                               const domain::WikiDispatchPlanReq& req);

}  // namespace quillnest::project
