// What agents and the page ask of an app beyond its callables: opening one
// of its views in the right-hand panel as a click on its tile does, a
// native panel's route as a diagnostic, and the actions on the user's
// agents (create, switch to, message) that the app's free-agent policy
// allows.
//
// Guarantees:
//   - an agent action reaches the workspace only after the caller's
//     identity, its binding to the app (for an agent) and the app's policy
//     admitted exactly the action and agent kind the workspace then acts
//     on; every outcome from the identity check on leaves one audit record;
//   - opening a view never fails as a call: every refusal is the reply's
//     `Error`, and the panel stays as it was;
//   - the topology names the listener, never the session secret.
//
// Concurrency: the registry's mutex is held only while the tables are read,
// never across the call to the workspace or the interface manager.
#pragma once

#include <memory>

#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/domain/gen/appmanager_dev_topology.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "pkg/domain/gen/appmanager_openview.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::access {

// Registers "appmanager.open_view", "appmanager.panel_topology" and
// "appmanager.agent_action".
zarvo::base::Status RegisterAgentCalls(const std::shared_ptr<lifecycle::Registry>& registry,
                                       const wendrel::actor::ContextPtr& ctx);

// The handlers, for the registration above and for tests.
domain::AppManagerOpenViewResp OpenView(lifecycle::Registry& registry, const wendrel::actor::PureContextPtr& ctx,
                                        const domain::AppManagerOpenViewReq& req);
zarvo::base::Result<domain::AppManagerPanelTopologyResp> PanelTopology(lifecycle::Registry& registry,
                                                                       const domain::AppManagerPanelTopologyReq& req);
zarvo::base::Result<domain::AppManagerAgentActionResp> AgentAction(lifecycle::Registry& registry,
                                                                   const wendrel::actor::PureContextPtr& ctx,
                                                                   const domain::AppManagerAgentActionReq& req);

}  // namespace quillnest::appmanager::access
