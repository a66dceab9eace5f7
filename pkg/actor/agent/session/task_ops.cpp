// The session's operations on the agent's task list, the rules of each
// change from the goals library, and the completion of an approved plan
// with its last task. Each holds the session lock for its whole change.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/agent/goalrules/plan_approval.h"
#include "pkg/actor/agent/goalrules/task_list.h"
#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::session {

namespace zb = zarvo::base;

namespace {

// The status of a plan whose approved tasks are all done.
constexpr std::string_view kPlanCompleted = "completed";

}  // namespace

zb::Result<domain::TurnTask> AgentSession::CreateTask(std::string id, std::string subject, std::string active_form) {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  return goalrules::CreateTask({raw.Tasks, raw.TaskHistory}, std::move(id), std::move(subject), std::move(active_form));
}

zb::Result<TaskUpdated> AgentSession::UpdateTask(std::string_view id, std::string_view status) {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  zb::Result<domain::TurnTask> updated = goalrules::UpdateTask({raw.Tasks, raw.TaskHistory}, id, status);
  if (!updated) return zb::Fail(updated.error());
  TaskUpdated out{std::move(*updated), false};
  PlanState& plan = doc_.plan;
  if (plan.Status == goalrules::kPlanApproved && goalrules::PlanTasksDone(raw.Tasks, plan.ApprovedTasks)) {
    plan.Status = std::string(kPlanCompleted);
    out.plan_completed = true;
  }
  return out;
}

zb::Status AgentSession::DeleteTask(std::string_view id, bool& archived) {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  return goalrules::DeleteTask({raw.Tasks, raw.TaskHistory}, id, archived);
}

zb::Result<domain::TurnTask> AgentSession::CancelTask(std::string_view id) {
  std::lock_guard lock(mu_);
  domain::RawSession& raw = record_.Raw();
  return goalrules::CancelTask({raw.Tasks, raw.TaskHistory}, id);
}

}  // namespace quillnest::agent::session
