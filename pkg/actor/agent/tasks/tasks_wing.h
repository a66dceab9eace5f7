// The agent's task list as one wing: "task_create", "task_update",
// "task_delete", "task_cancel" and the "task_list" query, and the task
// events the plans' approval publishes too. The list rules are in the goals
// library (goals/task_list.h); a plan whose tasks are all done is marked
// completed and its card rewritten through the plans wing.
//
// Thread safety: the lists live in the session record and are changed on
// the owner queue by the session's task operations, each under the session
// lock, which the turn engine and the turn completion take too; events,
// pushes and the snapshot follow outside it. "task_list" reads one published snapshot without a lock. The wing
// keeps no state of its own.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/plans/plans_wing.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h
class PlansWing;  // pkg/actor/agent/plans/plans_wing.h

class TasksWing final : public PlanTaskEvents {
 public:
  TasksWing(AgentCore& core, PlansWing& plans) : core_(core), plans_(plans) {}

  // The handler of "task_create", "task_update", "task_delete",
  // "task_cancel" or "task_list"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);
  // Publishes a task event; `id_only`: the task object carries the id alone.
  zarvo::base::Status EmitTaskEvent(const wendrel::actor::ContextPtr& ctx, std::string_view kind,
                                    const domain::TurnTask& task, bool id_only) override;

 private:
  AgentCore& core_;
  PlansWing& plans_;
};

}  // namespace quillnest::agent
