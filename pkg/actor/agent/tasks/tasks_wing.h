// The agent's task list as one wing: "task_create", "task_update",
// "task_delete", "task_cancel" and the "task_list" query, and the task
// events the plans' approval publishes too. The list rules are in the goals
// library (goals/task_list.h); a plan whose tasks are all done is marked
// completed and its card rewritten through the plans wing.
//
// Thread safety: the lists live in the session record and are changed on
// the owner queue under the session lock, which the turn engine and the
// turn completion take too; events, pushes and the snapshot follow outside
// it. "task_list" reads one published snapshot without a lock. The wing
// keeps no state of its own.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h
class PlansWing;  // pkg/actor/agent/plans/plans_wing.h

class TasksWing {
 public:
  struct Host {
    // Hands the agent's status to the workspace push.
    std::function<void(const wendrel::actor::ContextPtr&)> push_status;
  };

  TasksWing(AgentCore& core, PlansWing& plans, Host host) : core_(core), plans_(plans), host_(std::move(host)) {}

  // The handler of "task_create", "task_update", "task_delete",
  // "task_cancel" or "task_list"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);
  // Publishes a task event; `id_only`: the task object carries the id alone.
  zarvo::base::Status EmitTaskEvent(const wendrel::actor::ContextPtr& ctx, std::string_view kind,
                                    const domain::TurnTask& task, bool id_only);

 private:
  AgentCore& core_;
  PlansWing& plans_;
  const Host host_;
};

}  // namespace quillnest::agent
