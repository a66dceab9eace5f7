// The tasks wing's calls: "task_create", "task_update", "task_delete" and
// "task_cancel", and the "task_list" query. The changes run on the owner
// queue and change the lists under the session lock, which the turn engine
// and the turn completion take too; events, pushes and the snapshot follow
// outside it. None saves: the list goes out with the document's next save.
#include "pkg/actor/agent/tasks/tasks_wing.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/plans/plans_wing.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/goalrules/task_list.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

struct TaskUpdateReq {
  std::string ID;
  std::string Status;
};
ZARVO_RECORD_AS(TaskUpdateReq, "agentTaskUpdateReq", "agent", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                ZARVO_FIELD(Status, "Status", R"(json:"Status")"));

struct TaskIDReq {
  std::string ID;
};
ZARVO_RECORD_AS(TaskIDReq, "agentTaskIdReq", "agent", ZARVO_FIELD(ID, "ID", R"(json:"Id")"));

struct TaskResp {
  domain::Task Task;
};
ZARVO_RECORD_AS(TaskResp, "agentTaskResp", "agent", ZARVO_FIELD(Task, "Task", R"(json:"Task")"));

struct TaskListResp {
  std::vector<domain::Task> Tasks;
};
ZARVO_RECORD_AS(TaskListResp, "agentTaskListResp", "agent", ZARVO_FIELD(Tasks, "Tasks", R"(json:"Tasks")"));

struct TaskDeleteResp {};
ZARVO_RECORD_AS(TaskDeleteResp, "agentTaskDeleteResp", "agent");

constexpr std::string_view kCallTaskCreate = "task_create";
constexpr std::string_view kCallTaskUpdate = "task_update";
constexpr std::string_view kCallTaskDelete = "task_delete";
constexpr std::string_view kCallTaskCancel = "task_cancel";
constexpr std::string_view kCallTaskList = "task_list";

constexpr std::string_view kLogCreated = "agent: task created";
constexpr std::string_view kLogUpdated = "agent: task updated";
constexpr std::string_view kLogDeleted = "agent: task deleted";
constexpr std::string_view kLogArchivedDeleted = "agent: archived task deleted";
constexpr std::string_view kLogCancelled = "agent: task cancelled";
constexpr std::string_view kLogCreateEventFailed = "agent: failed to emit task_create event";
constexpr std::string_view kLogUpdateEventFailed = "agent: failed to emit task_update event";
constexpr std::string_view kLogDeleteEventFailed = "agent: failed to emit task_delete event";
constexpr std::string_view kLogCancelEventFailed = "agent: failed to emit task_cancel event";

std::map<std::string, zs::Any> TaskObject(const domain::TurnTask& t) {
  std::map<std::string, zs::Any> m = {
      {"id", zs::Any(t.ID)}, {"subject", zs::Any(t.Subject)}, {"status", zs::Any(t.Status)}};
  if (!t.ActiveForm.empty()) m["activeForm"] = zs::Any(t.ActiveForm);
  return m;
}

}  // namespace

wa::Handler TasksWing::HandlerFor(std::string_view call_id) {
  // Every way out rebuilds the snapshot, a refusal included.
  if (call_id == kCallTaskCreate) {
    return [this](wa::ContextPtr ctx, domain::AgentTaskCreateReq req) -> zb::Result<domain::AgentTaskCreateResp> {
      zb::Result<domain::TurnTask> made =
          core_.Session().CreateTask(ctx->NewID().String(), req.Subject, req.ActiveForm);
      if (!made) {
        core_.TakeSnapshot();
        return zb::Fail(made.error());
      }
      ctx->Logger()->Info(kLogCreated, {"id", made->ID, "subject", made->Subject});
      if (zb::Status st = EmitTaskEvent(ctx, domain::kStepTaskCreated, *made, false); !st) {
        ctx->Logger()->Warn(kLogCreateEventFailed, {"error", st.error().Text()});
      }
      core_.NotifyWorkspaceStatus(ctx);
      core_.TakeSnapshot();
      return domain::AgentTaskCreateResp{goalrules::ToTask(*made)};
    };
  }
  if (call_id == kCallTaskUpdate) {
    return [this](wa::ContextPtr ctx, TaskUpdateReq req) -> zb::Result<TaskResp> {
      zb::Result<session::TaskUpdated> changed = core_.Session().UpdateTask(req.ID, req.Status);
      if (!changed) {
        core_.TakeSnapshot();
        return zb::Fail(changed.error());
      }
      const bool plan_done = changed->plan_completed;
      const domain::TurnTask* updated = &changed->task;
      ctx->Logger()->Info(kLogUpdated, {"id", updated->ID, "status", updated->Status});
      if (zb::Status st = EmitTaskEvent(ctx, domain::kStepTaskUpdated, *updated, false); !st) {
        ctx->Logger()->Warn(kLogUpdateEventFailed, {"error", st.error().Text()});
      }
      if (plan_done) core_.Mounted().Invalidate(ctx);
      plans_.UpdatePlanCard(ctx);
      core_.NotifyWorkspaceStatus(ctx);
      core_.TakeSnapshot();
      return TaskResp{goalrules::ToTask(*updated)};
    };
  }
  if (call_id == kCallTaskList) {
    // Answers from one published snapshot, read once, without a lock.
    return [this](wa::PureContextPtr) {
      TaskListResp out;
      if (std::shared_ptr<const session::SessionSnapshot> snap = core_.Snapshot()) {
        for (const domain::TurnTask& t : snap->tasks) out.Tasks.push_back(goalrules::ToTask(t));
      }
      return out;
    };
  }
  if (call_id == kCallTaskDelete) {
    return [this](wa::ContextPtr ctx, TaskIDReq req) -> zb::Result<TaskDeleteResp> {
      bool archived = false;
      zb::Status removed = core_.Session().DeleteTask(req.ID, archived);
      if (!removed) {
        core_.TakeSnapshot();
        return zb::Fail(removed.error());
      }
      ctx->Logger()->Info(archived ? kLogArchivedDeleted : kLogDeleted, {"id", req.ID});
      domain::TurnTask gone;
      gone.ID = req.ID;
      if (zb::Status st = EmitTaskEvent(ctx, domain::kStepTaskDeleted, gone, true); !st) {
        ctx->Logger()->Warn(kLogDeleteEventFailed, {"error", st.error().Text()});
      }
      core_.NotifyWorkspaceStatus(ctx);
      core_.TakeSnapshot();
      return TaskDeleteResp{};
    };
  }
  if (call_id == kCallTaskCancel) {
    return [this](wa::ContextPtr ctx, TaskIDReq req) -> zb::Result<TaskResp> {
      zb::Result<domain::TurnTask> cancelled = core_.Session().CancelTask(req.ID);
      if (!cancelled) {
        core_.TakeSnapshot();
        return zb::Fail(cancelled.error());
      }
      ctx->Logger()->Info(kLogCancelled, {"id", cancelled->ID});
      if (zb::Status st = EmitTaskEvent(ctx, domain::kStepTaskUpdated, *cancelled, false); !st) {
        ctx->Logger()->Warn(kLogCancelEventFailed, {"error", st.error().Text()});
      }
      core_.NotifyWorkspaceStatus(ctx);
      core_.TakeSnapshot();
      return TaskResp{goalrules::ToTask(*cancelled)};
    };
  }
  return {};
}

zb::Status TasksWing::EmitTaskEvent(const wa::ContextPtr& ctx, std::string_view kind, const domain::TurnTask& task,
                                    bool id_only) {
  domain::StepEvent event;
  event.Kind = std::string(kind);
  event.StepID = task.ID;
  event.TaskID = task.ID;
  event.TurnID = core_.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Status().TurnID; });
  event.Task = id_only ? std::map<std::string, zs::Any>{{"id", zs::Any(task.ID)}} : TaskObject(task);
  return core_.Session().EmitActorStepEvent(ctx, event);
}

}  // namespace quillnest::agent
