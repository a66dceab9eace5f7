// The card vocabulary: types, statuses and their aliases, priorities.
#include "pkg/cards/vars.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/cards/cardstore_data.h"

namespace quillnest::cards {
namespace {

struct Pair {
  std::string in;
  std::string want;
};

TEST(CardTypes, Normalize) {
  const std::vector<Pair> cases = {
      {" Task ", "task"}, {"goal", "task"},          {"PLAN", "task"},      {"kanban-task", "task"},
      {"note", "wiki"},   {"Comment", "wiki"},       {"knowledge", "wiki"}, {"", "wiki"},
      {"  ", "wiki"},     {"reminder", "scheduler"}, {"Custom", "custom"},  {"workflow", "workflow"},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeCardType(c.in), c.want);
  }
  for (std::string_view t : kCardTypes) EXPECT_EQ(NormalizeCardType(t), t);
}

TEST(CardTypes, LegacyFromTags) {
  EXPECT_EQ(LegacyCardTypeFromTags(std::vector<std::string>{"misc", " Goal ", "skill"}), "goal");
  EXPECT_EQ(LegacyCardTypeFromTags(std::vector<std::string>{"capability_module"}), "capability_module");
  EXPECT_EQ(LegacyCardTypeFromTags(std::vector<std::string>{"task", "wiki"}), "");
  EXPECT_EQ(LegacyCardTypeFromTags(std::vector<std::string>{}), "");
}

TEST(TaskStatuses, BuiltinAliases) {
  struct Row {
    std::string status;
    std::vector<std::string> aliases;
  };
  const std::vector<Row> table = {
      {"todo", {"open", "draft", "approved", "to-do", "to_do", "pending", "wait", "waiting"}},
      {"doing",
       {"in_progress", "in progress", "inprogress", "in-progress", "in_gress", "in gress", "wip", "progress", "active",
        "ongoing", "experimental"}},
      {"done", {"completed", "complete", "finished", "finish", "closed", "resolved"}},
      {"backlog", {"back log", "back_log"}},
      {"cancelled", {"rejected", "canceled", "aborted", "withdrawn"}},
      {"failed", {"error", "errored", "failure", "crashed", "dead"}},
  };
  std::size_t count = 0;
  for (const Row& row : table) {
    for (const std::string& alias : row.aliases) {
      SCOPED_TRACE(alias);
      EXPECT_EQ(NormalizeTaskStatus(alias), row.status);
      EXPECT_EQ(CanonicalTaskStatus(alias, BuiltinStatusAliases()), row.status);
      ++count;
    }
  }
  EXPECT_EQ(count, 36u);
  EXPECT_EQ(BuiltinStatusAliases().size(), 36u);
}

TEST(TaskStatuses, Normalize) {
  const std::vector<Pair> cases = {
      {"Done", "done"}, {" In Progress ", "doing"}, {"PENDING_REVIEW", "pending_review"}, {" Unknown ", " Unknown "},
      {"", ""},         {"'done'", "'done'"},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeTaskStatus(c.in), c.want);
  }
  for (const TaskStatusInfo& s : kTaskStatuses) {
    EXPECT_EQ(NormalizeTaskStatus(s.status), s.status);
    EXPECT_EQ(s.card_id, "__builtin_" + std::string(s.status) + "__");
  }
  EXPECT_EQ(CanonicalTaskStatus(" Unknown ", BuiltinStatusAliases()), "backlog");
  EXPECT_EQ(CanonicalTaskStatus(" Blocked", BuiltinStatusAliases()), "blocked");
}

TEST(TaskStatuses, ProjectAliasesExtendAndOverride) {
  CardRecord map_list = DecodeCard(std::string(kTaskStatusMapCardID),
                                   "---\ndata:\n  aliases:\n    - 'Shipped: Done'\n    - 'WIP: todo'\n"
                                   "    - 'zz: nope'\n    - ':bad'\n    - 'empty:'\n---\n");
  CardRecord other = DecodeCard("other", "---\ndata:\n  aliases: [later: backlog]\n---\n");
  const std::vector<CardRecord> cards = {other, map_list};
  StatusAliasTable table = ResolveTaskStatusAliases(cards);
  EXPECT_EQ(CanonicalTaskStatus("shipped", table), "done");
  EXPECT_EQ(CanonicalTaskStatus("wip", table), "todo");
  EXPECT_EQ(CanonicalTaskStatus("zz", table), "backlog");  // target not canonical
  EXPECT_EQ(CanonicalTaskStatus("later", table), "backlog");
  EXPECT_EQ(table.count("later"), 0u);
  EXPECT_EQ(table.size(), 38u);

  CardRecord map_text;
  map_text.Title = std::string(kTaskStatusMapCardID);
  map_text.Data = DataMap{{"aliases", DataValue::String("parked: blocked\nnope\n")}};
  table = ResolveTaskStatusAliases(std::vector<CardRecord>{map_text});
  EXPECT_EQ(CanonicalTaskStatus("Parked", table), "blocked");
  EXPECT_EQ(table.size(), 37u);
}

TEST(Priorities, RankAndRepair) {
  struct Rank {
    std::string in;
    std::optional<int> want;
  };
  const std::vector<Rank> ranks = {
      {"High", 0}, {"urgent", 0}, {"P0", 0}, {"medium", 1},        {"Normal", 1},
      {"p1", 1},   {"low", 2},    {"p2", 2}, {"p3", std::nullopt}, {"", std::nullopt},
  };
  for (const Rank& r : ranks) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(TaskPriorityRank(r.in), r.want);
  }
  const std::vector<Pair> repairs = {
      {"Normal", "medium"},   {" hi ", "high"},   {"MID", "medium"},     {"moderate", "medium"},
      {"asap", "urgent"},     {"Crit", "urgent"}, {"blocker", "urgent"}, {"blocking", "urgent"},
      {"critical", "urgent"}, {"P0", "P0"},       {" low ", " low "},
  };
  for (const Pair& c : repairs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RepairTaskPriority(c.in), c.want);
  }
}

TEST(Vocabulary, TablesHaveNoDuplicates) {
  EXPECT_EQ(std::set<std::string_view>(kCardTypes.begin(), kCardTypes.end()).size(), kCardTypes.size());
  EXPECT_EQ(std::set<std::string_view>(kContractScalarTypes.begin(), kContractScalarTypes.end()).size(),
            kContractScalarTypes.size());
  std::set<std::string_view> ids;
  for (const TypeCardVisual& v : kTypeCardVisuals) ids.insert(v.card_id);
  EXPECT_EQ(ids.size(), kTypeCardVisuals.size());
}

}  // namespace
}  // namespace quillnest::cards
