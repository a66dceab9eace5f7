// The task list: creation, updates between the lists, deletion,
// cancellation and the completion of an approved plan.
#include "pkg/actor/agent/goalrules/task_list.h"

#include <gtest/gtest.h>

namespace quillnest::agent::goalrules {
namespace {

// Owns the storage that the references from Ref() point to, so it must outlive each call that uses
// them.
struct Lists {
  std::vector<domain::TurnTask> active;
  std::map<std::string, domain::TurnTask> archive;
  TaskLists Ref() { return TaskLists{active, archive}; }
  // Joins id and status in list order, as in "a:pending", so one comparison covers membership,
  // order and status.
  std::vector<std::string> ActiveIDs() const {
    std::vector<std::string> ids;
    for (const auto& t : active) ids.push_back(t.ID + ":" + t.Status);
    return ids;
  }
};

domain::TurnTask T(std::string id, std::string status) { return domain::TurnTask{id, "s-" + id, status, ""}; }

// The blank call comes first, and the final check finds a single task, which shows that the
// refusal added nothing.
TEST(TaskListTest, CreateKeepsTheSubjectAndRefusesBlanks) {
  Lists l;
  zarvo::base::Result<domain::TurnTask> blank = CreateTask(l.Ref(), "a", "   ", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(),
            "create_task requires a non-empty Subject; example: {\"Subject\":\"Add retry logic\"}");
  zarvo::base::Result<domain::TurnTask> made = CreateTask(l.Ref(), "a", " Add retry ", "Adding retry");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Subject, " Add retry ");
  EXPECT_EQ(made->Status, "pending");
  EXPECT_EQ(l.ActiveIDs(), (std::vector<std::string>{"a:pending"}));
}

// The "old" task starts out archived as "completed". Setting it to "in_progress" moves it behind
// "a" and "b", while setting "completed" again leaves both lists as they were. The unknown id must
// change neither list.
TEST(TaskListTest, UpdatesMoveArchivedTasksBackOnlyForAnUnfinishedStatus) {
  struct Case {
    std::string id, status;
    std::vector<std::string> active;
    bool archived_after;  // whether "old" is still archived
    std::string error;
  };
  const Case cases[] = {
      {"a", "blocked", {"a:blocked", "b:pending"}, true, ""},
      {"old", "in_progress", {"a:pending", "b:pending", "old:in_progress"}, false, ""},
      {"old", "completed", {"a:pending", "b:pending"}, true, ""},
      {"nope", "completed", {"a:pending", "b:pending"}, true, "task not found: nope"},
  };
  for (const Case& c : cases) {
    // Built anew for every case, because an update changes the lists and would carry over into the
    // next one.
    Lists l;
    l.active = {T("a", "pending"), T("b", "pending")};
    l.archive["old"] = T("old", "completed");
    zarvo::base::Result<domain::TurnTask> r = UpdateTask(l.Ref(), c.id, c.status);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(r->Status, c.status);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_EQ(l.ActiveIDs(), c.active) << c.id << " " << c.status;
    EXPECT_EQ(l.archive.contains("old"), c.archived_after) << c.id;
  }
}

TEST(TaskListTest, DeleteAndCancelWorkOnBothLists) {
  Lists l;
  l.active = {T("a", "pending"), T("b", "pending"), T("c", "pending")};
  l.archive["old"] = T("old", "completed");
  // Starts as true so that the check after the first deletion proves the call wrote false.
  bool archived = true;
  ASSERT_TRUE(DeleteTask(l.Ref(), "b", archived));
  EXPECT_FALSE(archived);
  EXPECT_EQ(l.ActiveIDs(), (std::vector<std::string>{"a:pending", "c:pending"}));
  ASSERT_TRUE(DeleteTask(l.Ref(), "old", archived));
  EXPECT_TRUE(archived);
  // The same id was just removed from the archive, so a second deletion finds it in neither list
  // and reports the error.
  zarvo::base::Status missing = DeleteTask(l.Ref(), "old", archived);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "task not found: old");

  // Cancelling changes only the status: "c" keeps its place on the active list, and "done" below
  // remains in the archive with its status overwritten.
  zarvo::base::Result<domain::TurnTask> cancelled = CancelTask(l.Ref(), "c");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(l.ActiveIDs(), (std::vector<std::string>{"a:pending", "c:cancelled"})) << "stays on the list";
  l.archive["done"] = T("done", "completed");
  ASSERT_TRUE(CancelTask(l.Ref(), "done"));
  EXPECT_EQ(l.archive["done"].Status, "cancelled");
  // An id found in neither list gives an error.
  EXPECT_FALSE(CancelTask(l.Ref(), "zzz"));
}

// The approved tasks all say "pending", yet two of the cases are done, because the result rests on
// the active list. In the third case the unfinished "x" is no part of the plan and does not hold
// it back.
TEST(TaskListTest, AnApprovedPlanIsDoneWhenItsActiveTasksAreAllFinished) {
  const std::vector<domain::Task> approved = {{"a", "A", "pending", ""}, {"b", "B", "pending", ""}};
  struct Case {
    std::vector<domain::TurnTask> active;
    std::vector<domain::Task> approved;
    bool done;
  };
  const Case cases[] = {
      {{T("a", "completed"), T("b", "pending")}, approved, false},
      {{T("a", "completed"), T("b", "cancelled")}, approved, true},
      {{T("x", "pending")}, approved, true},  // all approved tasks archived
      {{}, {}, false},                        // no approved tasks
  };
  for (const Case& c : cases) EXPECT_EQ(PlanTasksDone(c.active, c.approved), c.done);
}

}  // namespace
}  // namespace quillnest::agent::goalrules
