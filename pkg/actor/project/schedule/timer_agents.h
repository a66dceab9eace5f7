// The agents of scheduled cards: turning an agent reference into a record
// of the workspace's registry or a running agent of this project, loading
// agents into the project, registering fresh agents for scheduled tasks,
// starting a task run on an agent and winding a failed start up again,
// and unloading agents no longer needed.
//
// Every exchange with the workspace and the agents goes by call id. The
// agent list is fetched anew for each lookup (a snapshot, at most 5 s);
// reports and agent calls are sent without waiting for a reply, so a lost
// one is never observed. All operations may run at once on several
// handler threads; none takes a lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

// The request of "scheduler_bind" (with `name`) and of "scheduler_unbind"
// (without).
zarvo::schema::Any SchedulerBindRequest(std::string_view card_id, std::string_view name);

class TimerAgents {
 public:
  struct Deps {
    cards::FSCardStore* store = nullptr;
    // The project's own spawn of an agent child.
    std::function<zarvo::base::Result<domain::ProjectSpawnAgentResp>(const wendrel::actor::PureContextPtr&,
                                                                     domain::ProjectSpawnAgentReq)>
        spawn;
    // The worktree an actor id is bound to ("" when none).
    std::function<std::string(std::string_view actor_id)> bound_worktree;
  };
  explicit TimerAgents(Deps deps);

  // The project's agents in the workspace's order; empty on any failure.
  std::vector<domain::AgentRef> ListProjectAgents(const wendrel::actor::PureContextPtr& ctx) const;
  // "agent:<id>": the actor id of the agent with that id or path-safe id
  // (empty for one never loaded); any other text is taken as an actor id.
  std::optional<std::string> ResolveExecutorActorID(const wendrel::actor::PureContextPtr& ctx,
                                                    std::string_view ref) const;
  // The running agent a reference names; null when none runs.
  wendrel::actor::RefPtr LookupAgentRef(const wendrel::actor::PureContextPtr& ctx, std::string_view ref) const;
  // The registry record of the agent named by id, path-safe id or actor id.
  std::optional<domain::AgentRef> AgentRegistryEntry(const wendrel::actor::PureContextPtr& ctx,
                                                     std::string_view ref) const;
  // The running actor of a canonical actor id text; null when none.
  wendrel::actor::RefPtr LiveAgentRef(const wendrel::actor::PureContextPtr& ctx, std::string_view actor_id) const;

  // Loads the agent a reference names into this project.
  zarvo::base::Result<wendrel::actor::RefPtr> EnsureExecutorAgent(const wendrel::actor::PureContextPtr& ctx,
                                                                  std::string_view ref) const;
  // The agent's running actor, loading it into this project when it is not.
  zarvo::base::Result<wendrel::actor::RefPtr> EnsureSchedulerAgentLoaded(const wendrel::actor::PureContextPtr& ctx,
                                                                         const domain::AgentRef& agent) const;
  // Registers a fresh agent for `card` with the workspace (not loaded yet).
  zarvo::base::Result<domain::AgentRef> SpawnSchedulerAgent(const wendrel::actor::PureContextPtr& ctx,
                                                            const cards::CardRecord& card) const;
  // The user's permission-mode preference; "" when it cannot be read.
  std::string GlobalPermissionMode(const wendrel::actor::PureContextPtr& ctx) const;

  // Marks the card running and hands its body to the agent.
  zarvo::base::Status StartSchedulerAgentRun(const wendrel::actor::PureContextPtr& ctx, bool ephemeral,
                                             std::string_view agent_id, const wendrel::actor::RefPtr& agent,
                                             const cards::CardRecord& card) const;
  // Undoes a start whose submission failed; the error around `cause`.
  zarvo::base::Error UnwindSchedulerAgentRun(const wendrel::actor::PureContextPtr& ctx, bool ephemeral,
                                             const zarvo::base::Error& cause, std::string_view agent_id,
                                             const wendrel::actor::RefPtr& agent, const cards::CardRecord& card) const;
  zarvo::base::Status SubmitTaskBody(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& agent,
                                     std::string_view body) const;
  // Stops the run of a card being deleted (`card` may be null).
  void CancelSchedulerCardRun(const wendrel::actor::PureContextPtr& ctx, const cards::CardRecord* card) const;
  void UnloadSchedulerAgent(const wendrel::actor::PureContextPtr& ctx, std::string_view agent_id) const;

  // Sends and lets go: the reply is never read, failures are not reported.
  void FireAndForgetAgentCall(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& agent,
                              std::string_view call_id, const zarvo::schema::Any& request) const;
  void FireAndForgetWorkspaceCall(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::RefPtr& workspace,
                                  std::string_view call_id, const zarvo::schema::Any& request) const;

 private:
  // Spawns the record's agent here; `report` tells the workspace it loaded.
  zarvo::base::Result<wendrel::actor::RefPtr> LocalSpawn(const wendrel::actor::PureContextPtr& ctx,
                                                         const domain::AgentRef& agent) const;

  const Deps deps_;
};

}  // namespace quillnest::project
