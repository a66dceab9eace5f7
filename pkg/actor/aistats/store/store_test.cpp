/*
 * Checks how usage records are filed by month, filtered, counted into checkpoints and held in a
 * bounded window of recent records. Rec builds a bare record, and a test sets the further fields
 * it needs. BackendTest stores records through Put in a real store and reads them back through
 * LoadRecords, once for each backend named in the instantiation. The counter tests send records
 * through Apply into a Checkpoint and read totals back with Query, by scope and id. The window
 * tests depend on the order of appends and views: a view taken earlier must keep reading what it
 * held.
 */
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/aistats/store/counters.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/actor/aistats/store/recent_window.h"
#include "pkg/persist/testing/test_support.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

namespace zb = zarvo::base;
using domain::AIStatsRecord;
using persist::testing::TempDir;

// Takes the value without a check, so the text has to be a valid RFC 3339 time; tests of bad times
// pass their text to Rec instead.
zb::Time At(std::string_view text) { return zb::Time::ParseRFC3339(text).value(); }

// The completion text goes in unparsed, which lets tests store empty or malformed times. Workspace
// "w1" is the one scope id filled in; project, agent and session stay empty until a test sets
// them.
AIStatsRecord Rec(std::string id, std::string completed) {
  AIStatsRecord r;
  r.ID = std::move(id);
  r.WorkspaceID = "w1";
  r.CompletedAt = std::move(completed);
  return r;
}

TEST(RecordStore, FilesARecordByTheMonthOfItsOwnOffset) {
  // The month is read from the time as written, not converted to UTC. 00:30 on 1 March at +01:00
  // is the same instant as 23:30Z on 29 February, yet the first text files under 2024-03 and the
  // second under 2024-02.
  EXPECT_EQ(RecordKey(Rec("a", "2024-03-01T00:30:00+01:00")), "records/2024-03/a");
  EXPECT_EQ(RecordMonth(Rec("a", "2024-02-29T23:30:00Z")), "2024-02");
  // A completion time that is malformed or empty still needs a key, so such a record falls into
  // the current UTC month.
  const std::string now = MonthOf(zb::Time::Now().UTC());
  EXPECT_EQ(RecordMonth(Rec("a", "yesterday")), now);
  EXPECT_EQ(RecordMonth(Rec("a", "")), now);
}

TEST(RecordStore, MatchesAScopeExactly) {
  AIStatsRecord r = Rec("a", "2024-03-01T00:00:00Z");
  r.Provider = "router";
  r.Model = "meta/llama";
  r.ProjectID = "p";
  const struct {
    std::string scope, id;
    bool want;
  } cases[] = {
      {"workspace", "", true},        {"workspace", "w1", true},
      {"workspace", "W1", false},     {"project", "p", true},
      {"session", "", true},          {"agent", "x", false},
      {"provider", "router", true},   {"model", "router/meta/llama", true},
      {"model", "meta/llama", false}, {"model", "router", false},
      {"", "anything", true},         {"other", "x", true},
  };
  // An empty id matches a record whose field is empty, as with the session here, while an empty
  // workspace id also matches "w1". Ids are compared with their case. The model scope compares
  // provider, slash and model together, so "router/meta/llama" matches and either part alone does
  // not. An empty or unknown scope filters nothing out.
  for (const auto& c : cases) EXPECT_EQ(MatchScope(c.scope, c.id, r), c.want) << c.scope << " " << c.id;
}

TEST(RecordStore, TheTimeRangeIncludesBothEndsAndRefusesBadTimes) {
  const zb::Time since = At("2024-03-01T00:00:00Z"), until = At("2024-03-31T00:00:00Z");
  const struct {
    std::string completed;
    bool want;
  } cases[] = {{"2024-03-01T00:00:00Z", true},  {"2024-03-31T02:00:00+02:00", true},
               {"2024-02-29T23:59:59Z", false}, {"2024-03-31T00:00:00.000000001Z", false},
               {"not a time", false},           {"", false}};
  // The comparison is by instant: 02:00 at +02:00 on 31 March is exactly the upper end and is
  // included, while one nanosecond past that end is not. A time that can't be parsed is outside
  // the range.
  for (const auto& c : cases) EXPECT_EQ(RecordInTimeRange(since, until, Rec("a", c.completed)), c.want) << c.completed;
  // Default times leave both ends open, so an old record still passes.
  EXPECT_TRUE(RecordInTimeRange({}, {}, Rec("a", "2000-01-01T00:00:00Z")));
}

TEST(RecordStore, SortsDescendingOnlyForLowerCaseDesc) {
  std::vector<AIStatsRecord> rs{Rec("b", "2024-03-02T00:00:00Z"), Rec("a", "2024-03-01T00:00:00Z"),
                                Rec("c", "2024-03-03T00:00:00Z")};
  // The records start as b, a, c, so neither expected order can come from a sort that did nothing.
  // "DESC" then turns the descending result round to ascending.
  SortRecords(rs, "desc");
  EXPECT_EQ(rs[0].ID + rs[1].ID + rs[2].ID, "cba");
  SortRecords(rs, "DESC");
  EXPECT_EQ(rs[0].ID + rs[1].ID + rs[2].ID, "abc");
}

// Runs its tests against the backend named by the parameter. The framework builds a new fixture
// object for each test, so dir_ is a new folder each time and no records carry over.
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<persist::Persist> Open() {
    auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  // Saves a record under its month and, unless told otherwise, the marker that lists that month.
  // Passing false leaves the record without a marker, which MonthsInRange treats differently. A
  // failed assertion here ends this helper, not the test that called it.
  void Put(persist::Persist& store, const AIStatsRecord& r, bool marker = true) {
    ASSERT_TRUE(store.Save(RecordKey(r), r));
    if (marker) {
      ASSERT_TRUE(store.Save(MonthMarkerKey(RecordMonth(r)), true));
    }
  }
  // Joins the ids in the order given, so a comparison with "abc" checks the order as well as the
  // selection.
  static std::string Ids(const std::vector<AIStatsRecord>& rs) {
    std::string out;
    for (const auto& r : rs) out += r.ID;
    return out;
  }
  TempDir dir_;
};

TEST_P(BackendTest, LoadsTheRecordsOfARangeAndScope) {
  auto store = Open();
  auto scanner = persist::As<persist::PrefixScanner>(store);
  Put(*store, Rec("a", "2024-01-15T00:00:00Z"));
  AIStatsRecord b = Rec("b", "2024-02-15T00:00:00Z");
  b.AgentID = "ag";
  Put(*store, b);
  AIStatsRecord c = Rec("c", "2024-03-15T00:00:00Z");
  c.WorkspaceID = "w2";
  Put(*store, c);
  const struct {
    zb::Time since, until;
    std::string scope, id, workspace, want;
  } cases[] = {
      {{}, {}, "", "", "", "abc"},
      {{}, At("2024-02-20T00:00:00Z"), "", "", "", "ab"},
      {At("2024-02-01T00:00:00Z"), At("2024-03-31T00:00:00Z"), "", "", "", "bc"},
      {{}, {}, "agent", "", "", "ac"},
      {{}, {}, "agent", "ag", "", "b"},
      {{}, {}, "", "", "w1", "ab"},
  };
  // The scope and the workspace are separate filters. Scope "agent" with an empty id picks the
  // records without an agent, a and c, and with "ag" it picks b. Workspace "w1" leaves out c,
  // which belongs to "w2". An upper end of 20 February cuts c off by time.
  for (const auto& k : cases) {
    auto got = LoadRecords(*store, scanner, k.since, k.until, k.scope, k.id, k.workspace);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Ids(*got), k.want) << k.scope << k.id << k.workspace;
  }
  // Deletion can be repeated: the second call finds no record and still succeeds, and the load
  // afterwards shows that a and c were left alone.
  ASSERT_TRUE(DeleteRecord(*store, b));
  ASSERT_TRUE(DeleteRecord(*store, b));  // already gone
  auto left = LoadRecords(*store, scanner, {}, {}, "", "", "");
  ASSERT_TRUE(left);
  EXPECT_EQ(Ids(*left), "ac");
}

TEST_P(BackendTest, MonthsComeFromRecordKeysOnlyWithoutAnyMarker) {
  auto store = Open();
  Put(*store, Rec("a", "2024-01-15T00:00:00Z"), false);
  Put(*store, Rec("b", "2024-02-15T00:00:00Z"), false);
  // With no marker in the store, the months are worked out from the keys of the records
  // themselves.
  auto months = MonthsInRange(*store, {}, {});
  ASSERT_TRUE(months);
  EXPECT_EQ(*months, (std::vector<std::string>{"2024-01", "2024-02"}));
  // One marker is enough to end that fallback. January drops out of the answer although record a
  // is still stored, so code that saves a record in a month must see that the month's marker is
  // saved too.
  ASSERT_TRUE(store->Save(MonthMarkerKey("2024-02"), true));
  months = MonthsInRange(*store, {}, {});
  ASSERT_TRUE(months);
  EXPECT_EQ(*months, (std::vector<std::string>{"2024-02"}));
}

TEST_P(BackendTest, TheCheckpointRoundTripsAndAMissingOneIsEmpty) {
  auto store = Open();
  // A store without a checkpoint gives zero counts, not an error, so a first start needs no
  // special case. The maps may be unset, hence the reading through OrEmpty.
  auto empty = LoadCheckpoint(*store);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Workspace.RequestCount, 0);
  EXPECT_TRUE(OrEmpty(empty->Session).empty());
  Checkpoint cp;
  AIStatsRecord r = Rec("a", "2024-01-15T00:00:00Z");
  r.SessionID = "s";
  r.Provider = "p";
  r.Model = "m";
  r.Usage = domain::UsageData{.InputTokens = 10, .CostTotal = 0.5};
  // The same record is applied twice and counts twice, since Apply does not look for repeated ids:
  // 2 requests, 2 × 10 = 20 input tokens and 2 × 0.5 = 1.0 in cost. Both costs are exact in
  // binary, so comparing them with EXPECT_EQ is sound.
  Apply(cp, r);
  Apply(cp, r);
  ASSERT_TRUE(SaveCheckpoint(*store, cp));
  auto back = LoadCheckpoint(*store);
  ASSERT_TRUE(back);
  EXPECT_EQ(Query(*back, "session", "s").RequestCount, 2);
  EXPECT_EQ(Query(*back, "model", "p/m").InputTokens, 20);
  EXPECT_EQ(Query(*back, "workspace", "w1").CostTotal, 1.0);
}

// A backend added to this list runs through all the BackendTest cases.
INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, ::testing::Values("fs", "leveldb"));

TEST(Counters, CountsEachRecordWhereItsIdsSay) {
  AIStatsRecord plain = Rec("a", "");
  plain.Provider = "openai";
  plain.StopReason = "error";
  plain.LatencyMs = -5;
  AIStatsRecord coded = Rec("b", "");
  coded.ErrorCode = "rate_limited";
  coded.StopReason = "end_turn";
  coded.LatencyMs = 40;
  coded.Model = "m";
  Checkpoint cp;
  Apply(cp, plain);
  Apply(cp, coded);
  EXPECT_EQ(cp.Workspace.RequestCount, 2);
  // The first record stops with "error" and the second has an error code but ends normally. One
  // error is counted: RecordView, which the counters read, carries no error code.
  EXPECT_EQ(cp.Workspace.ErrorCount, 1);
  // A negative latency adds nothing. The sum is 40, where adding the -5 would have given 35.
  EXPECT_EQ(cp.Workspace.LatencySumMs, 40);
  EXPECT_EQ(Query(cp, "workspace", "w1").RequestCount, 2);
  EXPECT_EQ(Query(cp, "provider", "openai").RequestCount, 1);
  EXPECT_TRUE(cp.Model.empty());  // no provider with a model, no model with a provider
  EXPECT_TRUE(cp.Session->empty() && cp.Project->empty() && cp.Agent.empty());
  // Asking for an id that was not counted gives zeros, while an unknown scope, in the next line,
  // gives the totals over the whole store.
  EXPECT_EQ(Query(cp, "model", "openai/x").RequestCount, 0);
  EXPECT_EQ(Query(cp, "nonsense", "").RequestCount, 2);
}

// Usage comes as the provider reports it: totals that would pass the
// 64-bit range stay at its ends, in every scope and in plain sums.
TEST(Counters, TotalsSaturateInsteadOfWrapping) {
  // The path is relative, so the test has to run from the folder that holds testdata.
  std::ifstream in("testdata/usage_tokens_sum_overflow.json", std::ios::binary);
  ASSERT_TRUE(in);
  std::vector<AIStatsRecord> records;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), records));
  ASSERT_EQ(records.size(), 2u);
  Checkpoint cp;
  for (const AIStatsRecord& r : records) Apply(cp, r);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The total, the workspace and the model are summed separately, so the limit has to hold in each
  // of them. The request count shows that both records were still counted.
  EXPECT_EQ(cp.Workspace.InputTokens, kMax);
  EXPECT_EQ(Query(cp, "workspace", "w").InputTokens, kMax);
  EXPECT_EQ(Query(cp, "model", "p/m").InputTokens, kMax);
  EXPECT_EQ(cp.Workspace.RequestCount, 2);

  domain::AIStatsCounters low;
  low.OutputTokens = kMin;
  low.LatencySumMs = kMin + 1;
  domain::AIStatsCounters down;
  down.OutputTokens = -1;
  down.LatencySumMs = -1;
  // Signed overflow is undefined in C++, so the sum has to be limited before it passes the end.
  // The output tokens would go one below the minimum and stay there; the latency, minimum + 1 - 1,
  // lands on the minimum without being cut.
  const domain::AIStatsCounters sum = AddCounters(low, down);
  EXPECT_EQ(sum.OutputTokens, kMin);
  EXPECT_EQ(sum.LatencySumMs, kMin);
  domain::AIStatsCounters high;
  high.ReasoningTokens = kMax;
  high.CacheReadInputTokens = kMax - 1;
  EXPECT_EQ(AddCounters(high, high).ReasoningTokens, kMax);
  // A sum that fits is left exact: adding zero to one below the maximum must not round it up to
  // the maximum.
  EXPECT_EQ(AddCounters(high, down).CacheReadInputTokens, kMax - 1);
}

TEST(Counters, TheCheckpointLeavesOutOnlyAnEmptyWorkspaceMapAndAgentMap) {
  const std::string json = *zarvo::transport::MarshalJSON(Checkpoint{});
  // The search covers the whole text, so the name must not appear anywhere in it. The session and
  // model maps, by contrast, are written as empty objects.
  EXPECT_EQ(json.find("workspaceMap"), std::string::npos);
  EXPECT_EQ(json.find("agent"), std::string::npos);
  EXPECT_NE(json.find(R"("session":{})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("model":{})"), std::string::npos) << json;
}

TEST(Counters, TheOlderCheckpointFileRoundTripsAndRefusesBadJSON) {
  TempDir dir;
  // A folder without a checkpoint file loads successfully, as the store's version does.
  auto missing = LoadCheckpointFS(dir.path());
  ASSERT_TRUE(missing);
  Checkpoint cp;
  Apply(cp, Rec("a", ""));
  // The "stats" folder does not exist yet, so the write has to create it.
  ASSERT_TRUE(WriteCheckpointFS(dir.path() + "/stats", cp));
  auto back = LoadCheckpointFS(dir.path() + "/stats");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Workspace.RequestCount, 1);
  // A damaged file must give an error. Taking it for a missing one would quietly start the totals
  // again from zero.
  persist::testing::WriteFile(dir.path() + "/stats/checkpoint.json", "{not json");
  auto bad = LoadCheckpointFS(dir.path() + "/stats");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("aistats: decode checkpoint: ")) << bad.error().Text();
}

TEST(RecentWindow, TheRecordPastTheBoundDropsTheOldestChunkWhole) {
  RecentWindow w;
  // Chunks hold 128 records, so 5000 fill 39 of them (4992) and leave 8 in the last.
  for (int i = 0; i < 5000; ++i) w.Append(Rec(std::to_string(i), ""));
  EXPECT_EQ(w.Size(), 5000u);
  const auto before = w.View();
  w.Append(Rec("5000", ""));
  // Record 5001 passes the bound and the oldest 128 leave together: 5001 - 128 = 4873, and the
  // first id left is "128".
  EXPECT_EQ(w.Size(), 4873u);
  const auto after = w.View();
  EXPECT_EQ(after.front().Items().front().Whole().ID, "128");
  EXPECT_EQ(after.back().Items().back().Whole().ID, "5000");
  // A view taken before still reads what it took.
  EXPECT_EQ(before.front().Items().front().Whole().ID, "0");
  // The last chunk has since taken a ninth record, but the view keeps the length it was taken
  // with.
  EXPECT_EQ(before.back().length, 8u);
}

// Full chunks are packed: their records read back field for field, with and
// without usage, tags or texts; a view of a chunk taken while it filled
// still reads its own records after the chunk is packed.
TEST(RecentWindow, PackedChunksReadBackEveryField) {
  domain::AIStatsRecord full = Rec("full", "2027-01-03T10:00:01.5Z");
  full.WorkspaceID = "workspace-with-a-long-identifier";
  full.ProjectID = "p";
  full.AgentID = "0123456789abcdef0123456789abcdef";
  full.SessionID = "s";
  full.TurnID = "t";
  full.RequestID = "r";
  full.Provider = "openai";
  full.Model = "gpt";
  full.ResponseModel = "gpt-2027";
  full.ResponseID = "resp";
  full.ClientRequestID = "c";
  full.StopReason = "stop";
  full.ErrorCode = "429";
  // 303 bytes, more than a one-byte length can express, ending in a multi-byte character that must
  // come back whole.
  full.ErrorMessage = std::string(300, 'e') + "\xe2\x82\xac";
  // Too large for 32 bits, and the next field is negative, so narrowing or loss of sign would
  // show.
  full.LatencyMs = 1234567890123;
  full.FirstTokenMs = -1;
  full.StartedAt = "2027-01-03T10:00:00.123456789+01:00";
  full.Usage = domain::UsageData{.InputTokens = 1,
                                 .OutputTokens = 2,
                                 .TotalTokens = 3,
                                 .CacheCreationInputTokens = 4,
                                 .CacheReadInputTokens = 5,
                                 .EstimatedPromptTokens = 6,
                                 .MaxContextLength = 7,
                                 .ReasoningTokens = 8,
                                 .CostInput = 0.5,
                                 .CostOutput = 1e-9,
                                 .CostCacheRead = 3,
                                 .CostCacheWrite = 4,
                                 .CostTotal = 7.5};
  // Covers a tag with an empty value and one with a long key.
  full.Tags = {{"a", ""}, {"kind", "chat"}, {std::string(200, 'k'), "v"}};
  domain::AIStatsRecord bare;  // every field empty

  RecentWindow w;
  w.Append(full);
  const auto filling = w.View();
  // Starts at 1 because full is already at index 0. Even places hold full and odd ones bare, and
  // the last append fills the chunk exactly, which packs it.
  for (std::size_t i = 1; i < kWindowChunk; ++i) w.Append(i % 2 ? bare : full);
  const auto packed = w.View();
  ASSERT_EQ(packed.size(), 1u);
  // A null chunk pointer shows that the view reads the packed form; without this check the
  // comparisons below could pass on unpacked records.
  EXPECT_EQ(packed[0].chunk, nullptr);
  const std::vector<RecentWindow::Item> items = packed[0].Items();
  ASSERT_EQ(items.size(), kWindowChunk);
  for (std::size_t i = 0; i < kWindowChunk; ++i) {
    const domain::AIStatsRecord& want = i % 2 ? bare : full;
    // The JSON form compares the serialized fields in one step, including usage and tags.
    EXPECT_EQ(*zarvo::transport::MarshalJSON(items[i].Whole()), *zarvo::transport::MarshalJSON(want)) << i;
    // What the reads filter and count by, read in place.
    const RecordView in_place = items[i].fields;
    const RecordView of = RecordView::Of(want);
    // Usage is missing from this comparison; the counters compared next cover it.
    EXPECT_EQ(
        std::tie(in_place.WorkspaceID, in_place.ProjectID, in_place.AgentID, in_place.SessionID, in_place.Provider,
                 in_place.Model, in_place.StopReason, in_place.ErrorMessage, in_place.CompletedAt, in_place.LatencyMs),
        std::tie(of.WorkspaceID, of.ProjectID, of.AgentID, of.SessionID, of.Provider, of.Model, of.StopReason,
                 of.ErrorMessage, of.CompletedAt, of.LatencyMs))
        << i;
    EXPECT_EQ(*zarvo::transport::MarshalJSON(RecordToCounters(in_place)),
              *zarvo::transport::MarshalJSON(RecordToCounters(want)))
        << i;
  }
  EXPECT_EQ(packed[0].FirstCompletedAt(), full.CompletedAt);
  // This view was taken after one append, so it still has one record although the chunk was filled
  // and packed later.
  EXPECT_EQ(filling[0].length, 1u);
  EXPECT_EQ(filling[0].Items().front().Whole().ID, "full");
}

}  // namespace
}  // namespace quillnest::aistats
