// The agent's task list.
#include "pkg/actor/agent/goalrules/task_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zarvo/base/text.h"

namespace quillnest::agent::goalrules {

namespace zb = zarvo::base;

namespace {

zb::Error NotFound(std::string_view id) { return zb::Error(fmt::format(fmt::runtime(kErrTaskNotFound), id)); }

// Decides both whether an archived task stays archived and whether a plan's task counts as
// finished. Any other status text, known or not, counts as unfinished.
bool Ends(std::string_view status) { return status == kTaskCompleted || status == kTaskCancelled; }

// Returns the first match, or null when the id is not active. The pointer goes into the vector, so
// it must not be used after a task is added or removed.
domain::TurnTask* FindActive(std::vector<domain::TurnTask>& active, std::string_view id) {
  auto it = std::find_if(active.begin(), active.end(), [&](const domain::TurnTask& t) { return t.ID == id; });
  return it == active.end() ? nullptr : &*it;
}

}  // namespace

// The subject is trimmed only for the check and stored with its blanks. The id is taken as given
// and not compared with those already in either list.
zb::Result<domain::TurnTask> CreateTask(TaskLists lists, std::string id, std::string subject, std::string active_form) {
  if (zb::TrimSpace(subject).empty()) return zb::Fail(zb::Error(std::string(kErrTaskSubject)));
  domain::TurnTask t;
  t.ID = std::move(id);
  t.Subject = std::move(subject);
  t.Status = std::string(kTaskPending);
  t.ActiveForm = std::move(active_form);
  // TaskLists is passed by value but holds references, so this changes the caller's list; the
  // returned task is a separate copy.
  lists.active.push_back(t);
  return t;
}

zb::Result<domain::TurnTask> UpdateTask(TaskLists lists, std::string_view id, std::string_view status) {
  // The active list is searched first, and a task found there stays in its place even when the new
  // status ends it; nothing here moves it to the archive.
  if (domain::TurnTask* t = FindActive(lists.active, id)) {
    t->Status = std::string(status);
    return *t;
  }
  auto it = lists.archive.find(std::string(id));
  if (it == lists.archive.end()) return zb::Fail(NotFound(id));
  it->second.Status = std::string(status);
  // Copied before the erase, which invalidates the iterator. An archived task set to "in_progress"
  // leaves the archive and goes to the end of the active list.
  domain::TurnTask t = it->second;
  if (!Ends(status)) {
    lists.archive.erase(it);
    lists.active.push_back(t);
  }
  return t;
}

zb::Status DeleteTask(TaskLists lists, std::string_view id, bool& archived) {
  auto it =
      std::find_if(lists.active.begin(), lists.active.end(), [&](const domain::TurnTask& t) { return t.ID == id; });
  if (it != lists.active.end()) {
    lists.active.erase(it);
    archived = false;
    return {};
  }
  // The map's erase returns the number of entries removed, so 0 means the id is in neither list;
  // `archived` is then left untouched.
  if (lists.archive.erase(std::string(id)) == 0) return zb::Fail(NotFound(id));
  archived = true;
  return {};
}

zb::Result<domain::TurnTask> CancelTask(TaskLists lists, std::string_view id) {
  if (domain::TurnTask* t = FindActive(lists.active, id)) {
    t->Status = std::string(kTaskCancelled);
    return *t;
  }
  auto it = lists.archive.find(std::string(id));
  if (it == lists.archive.end()) return zb::Fail(NotFound(id));
  it->second.Status = std::string(kTaskCancelled);
  return it->second;
}

bool PlanTasksDone(const std::vector<domain::TurnTask>& active, const std::vector<domain::Task>& approved) {
  // Needed because the test below is true for an empty set of ids.
  if (approved.empty()) return false;
  std::set<std::string> ids;
  for (const domain::Task& t : approved) ids.insert(t.ID);
  // Active tasks outside the plan are ignored, and an approved task missing from the active list
  // does not hold the plan back. Only the active list's status counts, not the one stored in
  // `approved`.
  return std::all_of(active.begin(), active.end(),
                     [&](const domain::TurnTask& t) { return !ids.contains(t.ID) || Ends(t.Status); });
}

domain::Task ToTask(const domain::TurnTask& t) { return domain::Task{t.ID, t.Subject, t.Status, t.ActiveForm}; }

}  // namespace quillnest::agent::goalrules
