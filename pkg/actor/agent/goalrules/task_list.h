// The agent's task list: the active tasks in order of addition and the
// archive of finished ones, changed by the model's tools and the page, and
// the test that an approved plan's tasks are all done.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::goalrules {

inline constexpr std::string_view kTaskPending = "pending";
inline constexpr std::string_view kTaskCompleted = "completed";
inline constexpr std::string_view kTaskCancelled = "cancelled";
inline constexpr std::string_view kErrTaskSubject =
    "create_task requires a non-empty Subject; example: {\"Subject\":\"Add retry logic\"}";
inline constexpr std::string_view kErrTaskNotFound = "task not found: {}";

// The two lists, as the session record holds them.
struct TaskLists {
  std::vector<domain::TurnTask>& active;
  std::map<std::string, domain::TurnTask>& archive;
};

// Appends a "pending" task with the subject as given; refuses a subject of
// blanks.
zarvo::base::Result<domain::TurnTask> CreateTask(TaskLists lists, std::string id, std::string subject,
                                                 std::string active_form);
// Sets the status of an active task; an archived one stays archived when
// the status ends it, else returns to the end of the active list.
zarvo::base::Result<domain::TurnTask> UpdateTask(TaskLists lists, std::string_view id, std::string_view status);
// Removes the task from the active list, else from the archive; `archived`
// tells which.
zarvo::base::Status DeleteTask(TaskLists lists, std::string_view id, bool& archived);
// Marks the task "cancelled" where it is.
zarvo::base::Result<domain::TurnTask> CancelTask(TaskLists lists, std::string_view id);

// Whether an approved plan with these tasks is done: every approved task
// still on the active list is completed or cancelled. A plan without
// approved tasks never is.
bool PlanTasksDone(const std::vector<domain::TurnTask>& active, const std::vector<domain::Task>& approved);

// The task as replies and events carry it.
domain::Task ToTask(const domain::TurnTask& t);

}  // namespace quillnest::agent::goalrules
