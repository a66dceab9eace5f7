/*
 * Pins down the folding rules against one fixed moment, with the process time zone set to India so
 * that bucket dates visibly differ from UTC dates. Small builders make list items in memory, and
 * tables of cases feed them to time parsing, bucket naming and classification in turn. The last
 * test sends one mixed list through the whole filter and compares the ids that remain, in order.
 * The time zone is state of the whole process, so the fixture sets it before each test and puts it
 * back afterwards.
 */
#include "pkg/actor/project/wiki/workflow_fold.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project::fold_test {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Item = domain::DadaVaveListItem;
using Data = std::map<std::string, zs::Any>;

// Near midnight in UTC, so that local dates (+05:30) differ from UTC ones.
const zb::Time kNow = *zb::Time::ParseRFC3339("2026-03-10T20:00:00Z");

// Local dates are those of India, half an hour off the hour.
class WorkflowFoldTest : public ::testing::Test {
 protected:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive a
  // change to the environment.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
  }
  // The closing tzset makes the C library take up the restored zone; without it later tests in the
  // process could go on with the Indian one.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was not set at all, which is restored by unsetting it rather than by writing an
  // empty value.
  std::optional<std::string> saved_;
};

// A listed time `days` before now, as the listing writes it (local time).
std::string Ago(double days) {
  // Fractions of a day are kept down to nanoseconds, so that 29.99 lands just inside the 30 day
  // limit.
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(days * 86400));
  // 19800 seconds are 5.5 hours, the same +05:30 offset as the fixture's zone.
  return kNow.Add(-d).In(19800).FormatRFC3339();
}

// The default time is one day before kNow, recent enough not to archive anything by accident.
Item Card(std::string id, std::string type, std::string parent = "", std::string modified = Ago(1), Data data = {}) {
  Item i;
  i.ID = std::move(id);
  i.Type = std::move(type);
  i.Parent = std::move(parent);
  i.Modified = std::move(modified);
  i.Data = std::move(data);
  return i;
}

// The fields follow Card, with a status in place of the parent: a map built here is never a child
// of another card.
Item Map(std::string id, std::string status, std::string modified, Data data = {}) {
  Item i = Card(std::move(id), "workflow", "", std::move(modified), std::move(data));
  i.Status = std::move(status);
  return i;
}

// Wraps each id as its own Any. The folding test uses this form for one include list and a plain
// vector of strings for another, so both shapes are covered.
zs::Any Flow(std::vector<std::string> ids) {
  std::vector<zs::Any> out(ids.begin(), ids.end());
  return out;
}

// Keeps the list's order, so comparing two results checks order as well as membership.
std::vector<std::string> IDs(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.ID);
  return out;
}

TEST_F(WorkflowFoldTest, ParseCardTime) {
  // Expected times are written in UTC without fractions, since the formatting used in the
  // comparison gives whole seconds; the .25 and .5 cases show only that a fraction is accepted.
  const struct {
    const char* text;
    const char* utc;  // nullptr: no time
  } cases[] = {
      {"2026-03-10T20:00:00Z", "2026-03-10T20:00:00Z"},
      {"2026-03-11T01:30:00.25+05:30", "2026-03-10T20:00:00Z"},
      {"2026-03-10T20:00:00", "2026-03-10T20:00:00Z"},
      {"2026-03-10T20:00:00.5", "2026-03-10T20:00:00Z"},
      {"2026-03-10", "2026-03-10T00:00:00Z"},
      {"", nullptr},
      {"2026-03-10T20:00", nullptr},
      {"2026-03-10 20:00:00", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<zb::Time> t = ParseCardTime(c.text);
    // An assertion rather than an expectation, so the test stops at the first text whose
    // readability is misjudged.
    ASSERT_EQ(t.has_value(), c.utc != nullptr) << c.text;
    if (t) {
      EXPECT_EQ(t->UTC().FormatRFC3339(), c.utc) << c.text;
    }
  }
}

TEST_F(WorkflowFoldTest, BucketsByAgeInLocalDates) {
  // The pairs around 30 days fix which side the limit belongs to. Forty days back is
  // 2026-01-29T20:00Z, January 30 in India, hence the January month bucket.
  const struct {
    double days;
    const char* bucket;
  } cases[] = {
      {10, "__epic_bucket__:date:2026-03-01"},  // 2026-02-28 in UTC
      {29.99, "__epic_bucket__:date:2026-02-09"}, {30, "__epic_bucket__:month:2026-02"},
      {40, "__epic_bucket__:month:2026-01"},      {365, "__epic_bucket__:year:2025"},
      {400, "__epic_bucket__:year:2025"},
  };
  for (const auto& c : cases) {
    // The age goes through the listing's text form and back, so the bucket is computed from a
    // parsed time, as in the filter.
    EXPECT_EQ(ArchivedBucketID(*ParseCardTime(Ago(c.days)), kNow), c.bucket) << c.days;
  }
}

TEST_F(WorkflowFoldTest, Categories) {
  const std::set<std::string, std::less<>> agents = {"a1"};
  // Built ahead because Standalone is a field of the item and not a data entry that Map could
  // take.
  Item standalone = Map("m", "todo", Ago(1));
  standalone.Standalone = true;
  // Several cases satisfy two rules at once, such as a done template, and so fix which rule wins.
  // In the first and third the map is 20 days old and only the task's time differs: 3 days keeps
  // it completed, 10 days archives it.
  const struct {
    const char* name;
    Item map;
    std::string task_modified;  // of task "t", a child of "m"; "" for none
    const char* want;
  } cases[] = {
      {"done, a task active 3 days ago", Map("m", "done", Ago(20)), Ago(3), "completed"},
      {"done 7 days ago exactly", Map("m", "done", Ago(7)), "", "completed"},
      {"done 10 days ago", Map("m", "done", Ago(20)), Ago(10), "archived"},
      {"done, unreadable time", Map("m", "done", "last week"), "", "completed"},
      {"template beats done", Map("m", "done", Ago(20), {{"template", true}}), "", "template"},
      {"template as text", Map("m", "todo", Ago(1), {{"template", std::string("true")}}), "", "template"},
      {"standalone", standalone, "", "template"},
      {"active owner", Map("m", "doing", Ago(1), {{"ownerAgentId", std::string("a1")}}), "", "in-progress"},
      {"idle owner, instance",
       Map("m", "doing", Ago(1), {{"ownerAgentId", std::string("a2")}, {"instance_of", std::string("tpl")}}), "",
       "planned"},
      {"empty instance_of", Map("m", "todo", Ago(1), {{"instance_of", std::string()}}), "", "planned"},
      {"idle owner", Map("m", "doing", Ago(1), {{"ownerAgentId", std::string("a2")}}), "", "to-start"},
  };
  for (const auto& c : cases) {
    // The map itself is part of the list, and the optional task belongs to it through its parent
    // id.
    std::vector<Item> items = {c.map};
    if (!c.task_modified.empty()) items.push_back(Card("t", "task", "m", c.task_modified));
    EXPECT_EQ(ClassifyWorkflowCategory(agents, items, kNow, c.map), c.want) << c.name;
  }
  // No active agents: no map is in progress.
  const Item owned = Map("m", "doing", Ago(1), {{"ownerAgentId", std::string("a1")}});
  EXPECT_EQ(ClassifyWorkflowCategory({}, std::vector<Item>{owned}, kNow, owned), "to-start");
}

TEST_F(WorkflowFoldTest, FoldingHidesTheTasksOfFoldedMaps) {
  // m lists a in its scope and b names it as parent; x is a task of m and
  // of n; old is an archived map with task o; plan and stray are planned
  // runs, of a listed and of an unlisted scheduled card.
  const std::vector<Item> list = {
      Card("c", "wiki"),
      Map("m", "doing", Ago(1), {{"scope", Data{{"include", Flow({"a", "x"})}}}}),
      Card("a", "task"),
      Card("b", "task", "m"),
      Card("x", "task", "n"),
      Map("n", "doing", Ago(1)),
      Map("old", "done", Ago(20), {{"include", std::vector<std::string>{"o"}}}),
      Card("o", "task", "", Ago(10)),
      Card("scheduler:s", "scheduler"),
      Map("plan", "todo", Ago(1),
          {{"instance_of", std::string("tpl")}, {"scheduler_card_id", std::string("scheduler:s")}}),
      Card("p", "task", "plan"),
      Map("stray", "todo", Ago(1),
          {{"instance_of", std::string("tpl")}, {"scheduler_card_id", std::string("scheduler:gone")}}),
      Card("q", "task", "stray"),
  };
  // The bucket of "old" comes from its task's activity 10 days ago and not from the map's own 20
  // days, which would give 2026-02-19.
  const std::string bucket = "__epic_bucket__:date:2026-03-01";
  const std::vector<std::string> all = IDs(list);
  // Where a case opens both the date bucket and "scheduler:s", nothing is folded by default, so
  // what disappears is due to the fold under test alone.
  const struct {
    const char* name;
    domain::WikiWorkflowFilter filter;
    std::vector<std::string> hidden;
  } cases[] = {
      {"nothing folded: archived and planned runs stay folded", {}, {"o", "p"}},
      {"map by id", {.FoldedWorkflows = {"m"}, .ExpandedBuckets = {bucket, "scheduler:s"}}, {"a", "b", "x"}},
      {"a shared task hides with either map",
       {.FoldedWorkflows = {"n"}, .ExpandedBuckets = {bucket, "scheduler:s"}},
       {"x"}},
      {"open buckets", {.ExpandedBuckets = {bucket, "scheduler:s"}}, {}},
      {"archived category folds an open bucket",
       {.FoldedCategories = {"archived"}, .ExpandedBuckets = {bucket}},
       {"o", "p"}},
      {"completed category leaves archived maps",
       {.FoldedCategories = {"completed"}, .ExpandedBuckets = {bucket}},
       {"p"}},
      {"planned category folds both runs", {.FoldedCategories = {"planned"}, .ExpandedBuckets = {bucket}}, {"p", "q"}},
      {"stray run by id", {.FoldedWorkflows = {"stray"}, .ExpandedBuckets = {bucket, "scheduler:s"}}, {"q"}},
  };
  for (const auto& c : cases) {
    // The expectation is the full list less the hidden ids, so map cards must stay and the rest
    // must keep its order.
    std::vector<std::string> want;
    for (const std::string& id : all) {
      if (std::find(c.hidden.begin(), c.hidden.end(), id) == c.hidden.end()) want.push_back(id);
    }
    EXPECT_EQ(IDs(FilterWorkflowFoldVisible(list, &c.filter, kNow)), want) << c.name;
  }
  EXPECT_EQ(IDs(FilterWorkflowFoldVisible(list, nullptr, kNow)), all);
  const std::vector<Item> no_maps = {Card("c", "wiki"), Card("b", "task", "m")};
  // The filter names "m", but no such map card is listed. Task "b" has it as parent and still
  // stays, because folding starts from map cards in the list.
  const domain::WikiWorkflowFilter fold_all = {.FoldedWorkflows = {"m"}, .FoldedCategories = {"to-start"}};
  EXPECT_EQ(IDs(FilterWorkflowFoldVisible(no_maps, &fold_all, kNow)), IDs(no_maps));
}

}  // namespace
}  // namespace quillnest::project::fold_test
