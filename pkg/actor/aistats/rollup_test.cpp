// The retention round on the real actor, over both backends: records come in
// through "aistats.record", rounds through "aistats.rollup", time from a
// fake clock.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/rollup/documents.h"
#include "pkg/actor/aistats/rollup/round.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/actor/aistats/testing/harness.h"
#include "pkg/config/config.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

namespace zb = zarvo::base;
using domain::AIStatsRecord;
using testing::Harness;
using testing::WatchedStore;
using wendrel::concurrency::testing::FakeClock;

// The completion time is a parameter because it decides both the month a record is filed under and
// the UTC day it is rolled up on. The model name contains a slash on purpose, which makes the
// model view's key "router/meta/llama".
AIStatsRecord Rec(std::string id, std::string completed, std::int64_t latency = 0) {
  AIStatsRecord r;
  r.ID = std::move(id);
  r.WorkspaceID = "w1";
  r.SessionID = "s1";
  r.ProjectID = "p1";
  r.AgentID = "a1";
  r.Provider = "router";
  r.Model = "meta/llama";
  r.CompletedAt = std::move(completed);
  r.LatencyMs = latency;
  return r;
}

// Changes the shared configuration rather than one actor's, so the values stay until the next
// call. Tests that need other windows call it before Boot.
void Windows(std::int64_t raw_days, std::int64_t daily_days) {
  config::Update([&](config::Config& c) {
    c.AistatsRawDays = raw_days;
    c.AistatsDailyDays = daily_days;
  });
}

// Runs a real actor over a store that records deletions and can be told to refuse saves or
// deletes. The test parameter names the backend. Tests act through the harness but read results
// straight from the store, so they see what was really written and not what the actor reports.
class RollupTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Sets the windows again for each test, since a test that changed them does not put them back.
  void SetUp() override { Windows(30, 60); }

  // A harness whose clock reads `now`; the round the actor ran at start
  // has ended when it returns.
  std::unique_ptr<Harness> Boot(std::string_view now) {
    // The store is opened only when there is none, so a test that boots a second time must reset
    // store_ first. The directory stays the same, and whatever the earlier pass left in it is
    // still there.
    if (!store_) {
      auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
      EXPECT_TRUE(s) << s.error().Text();
      store_ = testing::Watch(*s);
    }
    clock_ = std::make_shared<FakeClock>(*zb::Time::ParseRFC3339(now));
    auto h = std::make_unique<Harness>(testing::HarnessSetup{.store = store_, .clock = clock_, .root = {}});
    // This request is answered after the start round, which makes it a barrier. It is a dry run so
    // that it adds no documents of its own before the test begins.
    EXPECT_TRUE(h->Rollup({.DryRun = true, .OnlyDay = {}}));
    return h;
  }
  // A failed round marks the test as failed but lets it go on with an all-default response. Tests
  // that expect an error call Harness::Rollup directly instead.
  AIStatsRollupResp Round(Harness& h, AIStatsRollupReq req = {}) {
    auto r = h.Rollup(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : AIStatsRollupResp{};
  }
  // An absent document is an empty optional, not a failure; only a load error fails the test.
  // Callers can therefore use it to assert that a document does not exist.
  std::optional<RollupDoc> Doc(std::string_view key) {
    auto d = LoadRollupDoc(*store_, key);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : std::nullopt;
  }
  std::vector<std::string> Listed(std::string_view prefix) { return *store_->List(prefix); }
  // The names deleted so far under the roll-up documents and raw records.
  std::vector<std::string> DeletedDocuments() {
    std::vector<std::string> out;
    for (const std::string& n : store_->Deleted()) {
      if (n.starts_with("rollups") || n.starts_with("records/")) out.push_back(n);
    }
    return out;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the store must
  // be gone before its directory is removed.
  persist::testing::TempDir dir_;
  std::shared_ptr<WatchedStore> store_;
  std::shared_ptr<FakeClock> clock_;
};

// With 30 raw days and 60 daily days on 2027-03-10, days up to 2027-02-07
// roll up and months up to 2026-12 may merge.
TEST_P(RollupTest, TheWindowsDecideWhichDaysRollUpAndWhichMonthsMerge) {
  auto h = Boot("2027-03-10T12:00:00Z");
  for (const auto& [id, at] : std::vector<std::pair<std::string, std::string>>{{"dec1", "2026-12-01T08:00:00Z"},
                                                                               {"dec31", "2026-12-31T23:59:59Z"},
                                                                               {"feb7", "2027-02-07T23:59:59Z"},
                                                                               {"feb8", "2027-02-08T00:00:00Z"}}) {
    ASSERT_EQ(h->Record(Rec(id, at)), "ok");
  }
  AIStatsRollupResp total;
  // One round computes at most 7 days, so the 38 days need at least six rounds. Ten is an upper
  // bound that keeps a round that always finds work from looping forever.
  for (int i = 0; i < 10; ++i) {
    const AIStatsRollupResp r = Round(*h);
    EXPECT_LE(r.DaysComputed, 7);
    total.DaysComputed += r.DaysComputed;
    total.RecordsDeleted += r.RecordsDeleted;
    total.MonthsComputed += r.MonthsComputed;
    // A round that computes neither a day nor a month means everything due is done, and its
    // counters describe the settled state.
    if (r.DaysComputed == 0 && r.MonthsComputed == 0) {
      EXPECT_EQ(r.MonthsExisting, 0);     // the merged month has no daily documents left to list
      EXPECT_EQ(r.MonthsNotEligible, 1);  // 2027-02
      break;
    }
  }
  // All 31 days of December get a document although only two hold records, plus February 1 to 7.
  // January has no records and adds nothing.
  EXPECT_EQ(total.DaysComputed, 31 + 7);
  // dec1, dec31 and feb7; feb8 falls on the first day of the raw window and is kept.
  EXPECT_EQ(total.RecordsDeleted, 3);
  EXPECT_EQ(total.MonthsComputed, 1);
  EXPECT_TRUE(store_->Has("records/2027-02/feb8"));
  EXPECT_FALSE(store_->Has("records/2027-02/feb7"));
  EXPECT_FALSE(Doc(DailyRollupKey("2027-02-08")));
  ASSERT_TRUE(Doc(DailyRollupKey("2027-02-07")));
  EXPECT_EQ(Doc(DailyRollupKey("2027-02-07"))->Requests, 1);
  auto dec = Doc(MonthlyRollupKey("2026-12"));
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->Requests, 2);
  // Merging removes the daily documents, so the month's numbers are held in one place only.
  EXPECT_TRUE(Listed("rollups/daily/2026-12/").empty());
  // The "months/" marker tells that a month still holds raw records, so it goes with the last of
  // them.
  EXPECT_FALSE(store_->Has("months/2026-12"));
  EXPECT_TRUE(store_->Has("months/2027-02"));  // feb8 is still raw
}

// A setting of 0 or below means 90 raw days: on 2027-04-02 the raw window
// starts on 2027-01-02.
TEST_P(RollupTest, NonPositiveSettingsMeanNinetyAndFiveHundredFiftyDays) {
  for (const auto& [raw, daily] : std::vector<std::pair<int, int>>{{0, 0}, {-3, -1}}) {
    Windows(raw, daily);
    store_.reset();  // the harness before closed it
    auto h = Boot("2027-04-02T12:00:00Z");
    ASSERT_EQ(h->Record(Rec("old", "2027-01-01T12:00:00Z")), "ok");
    ASSERT_EQ(h->Record(Rec("kept", "2027-01-02T00:00:00Z")), "ok");
    const AIStatsRollupResp r = Round(*h);
    // Only 2027-01-01 lies before the window, so one day is computed and one record deleted, while
    // the record at midnight of 2027-01-02 is just inside and stays.
    EXPECT_EQ(r.DaysComputed, 1) << raw;
    EXPECT_EQ(r.RecordsDeleted, 1) << raw;
    EXPECT_EQ(r.MonthsNotEligible, 1) << raw;  // 2027-01 is younger than 550 days
    EXPECT_TRUE(store_->Has("records/2027-01/kept"));
    EXPECT_FALSE(store_->Has("records/2027-01/old"));
    // The next pass reopens the same directory. Without this cleanup it would find the first
    // pass's document for 2027-01-01 and the record still kept raw, and its counts would differ.
    // Deleting a name also removes what lies under it.
    ASSERT_TRUE(store_->Delete("rollups"));
    ASSERT_TRUE(store_->Delete("records"));
  }
}

TEST_P(RollupTest, ARecordForADayWithItsDocumentIsFoldedInAtTheNextRound) {
  auto h = Boot("2027-03-10T12:00:00Z");
  ASSERT_EQ(h->Record(Rec("r1", "2027-02-01T10:00:00Z", 100)), "ok");
  ASSERT_EQ(h->Record(Rec("r2", "2027-02-01T11:00:00Z", 300)), "ok");
  // The first round covers February 1 to 7 in one go and deletes both raw records, so from here on
  // the document is the only source for that day.
  AIStatsRollupResp first = Round(*h);
  EXPECT_EQ(first.DaysComputed, 7);
  EXPECT_EQ(first.RecordsDeleted, 2);
  const RollupDoc before = *Doc(DailyRollupKey("2027-02-01"));
  // The samples are {100, 300}; index 2 * 50 / 100 = 1 gives 300.
  EXPECT_EQ(before.Latency.P50, 300);
  EXPECT_TRUE(before.StragglerIDs.empty());
  // A day without records still gets a zero document.
  auto empty = Doc(DailyRollupKey("2027-02-02"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Requests, 0);
  EXPECT_EQ(empty->Views.Workspace.RequestCount, 0);

  ASSERT_EQ(h->Record(Rec("late", "2027-02-01T12:00:00Z", 1000)), "ok");
  const AIStatsRollupResp second = Round(*h);
  // Only the day with the late record is worked on again; the other six already have their
  // documents and count as existing.
  EXPECT_EQ(second.DaysComputed, 1);
  EXPECT_EQ(second.DaysExisting, 6);
  EXPECT_EQ(second.RecordsDeleted, 1);
  const RollupDoc after = *Doc(DailyRollupKey("2027-02-01"));
  EXPECT_EQ(after.Requests, 3);
  EXPECT_EQ(after.Views.Workspace.RequestCount, 3);
  EXPECT_EQ(after.Views.Agent.at("a1").RequestCount, 3);
  EXPECT_EQ(after.Latency.Count, 3);
  // 100 + 300 from the document plus 1000 from the late record. Count, sum and maximum can be
  // updated from the document alone, whereas the percentiles would need the two deleted records
  // and therefore stay.
  EXPECT_EQ(after.Latency.SumMs, 1400);
  EXPECT_EQ(after.Latency.MaxMs, 1000);
  EXPECT_EQ(after.Latency.P50, before.Latency.P50);
  EXPECT_EQ(after.Latency.P95, before.Latency.P95);
  // The late record was deleted right after it was counted, so no id needs guarding.
  EXPECT_TRUE(after.StragglerIDs.empty());
  EXPECT_FALSE(store_->Has("records/2027-02/late"));
  EXPECT_EQ(Round(*h).DaysComputed, 0);  // nothing is folded in twice
  EXPECT_EQ(Doc(DailyRollupKey("2027-02-01"))->Requests, 3);
}

// Walks one month through each stage: days in batches, single days by request, a dry run on an
// incomplete month, the merge, and a late record afterwards. The order matters, because each stage
// checks counts left by the one before.
TEST_P(RollupTest, AnOldMonthMergesOnceEveryDayHasItsDocumentAndADryRunChangesNothing) {
  auto h = Boot("2027-03-10T12:00:00Z");
  ASSERT_EQ(h->Record(Rec("a", "2026-12-03T10:00:00Z", 100)), "ok");
  ASSERT_EQ(h->Record(Rec("b", "2026-12-30T10:00:00Z", 900)), "ok");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Round(*h).DaysComputed, 7);  // days 1 to 28
  // Asking for single days stops the month at exactly 30 of 31 documents. Such a request looks at
  // no months, so it cannot start a merge.
  for (const char* day : {"2026-12-29", "2026-12-30"}) {
    const AIStatsRollupResp r = Round(*h, {.DryRun = false, .OnlyDay = day});
    EXPECT_EQ(r.DaysComputed, 1);
    EXPECT_EQ(r.MonthsExamined, 0);
  }
  ASSERT_EQ(Listed("rollups/daily/2026-12/").size(), 30u);
  AIStatsRollupResp dry = Round(*h, {.DryRun = true, .OnlyDay = {}});
  EXPECT_TRUE(dry.DryRun);
  EXPECT_EQ(dry.DaysComputed, 1);  // the 31st would be
  // The dry run counts the 31st as computed but writes nothing, so the month is still judged
  // incomplete by the 30 stored documents.
  EXPECT_EQ(dry.MonthsIncomplete, 1);
  EXPECT_EQ(Listed("rollups/daily/2026-12/").size(), 30u);

  // Writes the missing day without a month pass, which leaves the merge as the only work for the
  // next rounds to report and do.
  ASSERT_EQ(Round(*h, {.DryRun = false, .OnlyDay = "2026-12-31"}).DaysComputed, 1);
  dry = Round(*h, {.DryRun = true, .OnlyDay = {}});
  EXPECT_EQ(dry.MonthsComputed, 1);
  EXPECT_FALSE(Doc(MonthlyRollupKey("2026-12")));
  EXPECT_EQ(Listed("rollups/daily/2026-12/").size(), 31u);

  // Remembers how many deletions came before, so that the comparison below sees only those of the
  // merging round.
  const std::size_t deletions = DeletedDocuments().size();
  const AIStatsRollupResp merged = Round(*h);
  EXPECT_EQ(merged.MonthsComputed, 1);
  const std::vector<std::string> deleted = DeletedDocuments();
  // The merge drops the whole month with a single delete of its prefix, not 31 separate ones, and
  // touches no raw record, since those went when their days were computed.
  EXPECT_EQ(std::vector<std::string>(deleted.begin() + static_cast<std::ptrdiff_t>(deletions), deleted.end()),
            (std::vector<std::string>{"rollups/daily/2026-12"}));
  EXPECT_TRUE(Listed("rollups/daily/2026-12/").empty());
  auto m = Doc(MonthlyRollupKey("2026-12"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Granularity, "monthly");
  EXPECT_EQ(m->Requests, 2);
  EXPECT_EQ(m->Latency.Count, 2);
  EXPECT_EQ(m->Latency.MaxMs, 900);
  EXPECT_EQ(m->Views.WorkspaceMap.at("w1").RequestCount, 2);
  EXPECT_EQ(m->Views.Model.at("router/meta/llama").RequestCount, 2);
  // Reads the stored form because absent views and zero percentiles are a matter of how the
  // document is written. The quotes around the ids keep a match inside a longer word from
  // counting.
  const std::string json = *zarvo::transport::MarshalJSON(*m);
  EXPECT_EQ(json.find("\"agent\""), std::string::npos) << json;
  EXPECT_EQ(json.find("p50"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"s1\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"p1\""), std::string::npos) << json;

  // A record arriving for the merged month goes into the monthly document.
  ASSERT_EQ(h->Record(Rec("late", "2026-12-15T10:00:00Z", 50)), "ok");
  // The day counts as computed although the result goes to the monthly document. A new daily
  // document must not appear, or the merged month would be split between two levels again.
  EXPECT_EQ(Round(*h, {.DryRun = false, .OnlyDay = "2026-12-15"}).DaysComputed, 1);
  m = Doc(MonthlyRollupKey("2026-12"));
  EXPECT_EQ(m->Requests, 3);
  EXPECT_TRUE(!m->Views.Session && !m->Views.Project && m->Views.Agent.empty());
  EXPECT_FALSE(Doc(DailyRollupKey("2026-12-15")));
}

TEST_P(RollupTest, OnlyDayRollsYesterdayUpAtOnceAndADryRunWritesNothing) {
  auto h = Boot("2027-03-10T12:00:00Z");
  ASSERT_EQ(h->Record(Rec("y1", "2027-03-09T10:00:00Z")), "ok");
  ASSERT_EQ(h->Record(Rec("old", "2027-01-05T10:00:00Z")), "ok");
  // The old record makes January due, and the dry run reports the 7 days a real round would take,
  // with no records deleted.
  AIStatsRollupResp dry = Round(*h, {.DryRun = true, .OnlyDay = {}});
  EXPECT_EQ(dry.DaysComputed, 7);
  EXPECT_EQ(dry.RecordsDeleted, 0);
  dry = Round(*h, {.DryRun = true, .OnlyDay = "2027-03-09"});
  EXPECT_EQ(dry.DaysComputed, 1);
  EXPECT_TRUE(Listed("rollups/").empty());
  EXPECT_TRUE(store_->Has("records/2027-01/old"));
  EXPECT_EQ(DeletedDocuments(), std::vector<std::string>{});

  // Naming a day overrides the raw window: 2027-03-09 is well inside it, yet its record is summed
  // and deleted. The old January record is left for an ordinary round.
  const AIStatsRollupResp r = Round(*h, {.DryRun = false, .OnlyDay = "2027-03-09"});
  EXPECT_EQ(r.DaysExamined, 1);
  EXPECT_EQ(r.DaysComputed, 1);
  EXPECT_EQ(r.RecordsDeleted, 1);
  ASSERT_TRUE(Doc(DailyRollupKey("2027-03-09")));
  EXPECT_FALSE(store_->Has("records/2027-03/y1"));
  // Later records for yesterday stay raw until the day leaves the raw window.
  ASSERT_EQ(h->Record(Rec("y2", "2027-03-09T11:00:00Z")), "ok");
  (void)Round(*h);
  EXPECT_TRUE(store_->Has("records/2027-03/y2"));

  // A date of the right shape that is not in the calendar is refused with the parser's reason
  // appended.
  auto bad = h->Rollup({.DryRun = false, .OnlyDay = "2024-02-30"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            R"(aistats.rollup: onlyDay must be YYYY-MM-DD: parsing time "2024-02-30": day out of range)");
  // The second argument is the caller's role; a round needs the admin role, even with default
  // options.
  auto viewer = h->Rollup({}, "viewer");
  ASSERT_FALSE(viewer);
  EXPECT_EQ(viewer.error().Text(), R"(forbidden: requires admin role, got "viewer")");
}

// The hourly beat runs a round without anyone asking.
TEST_P(RollupTest, ARoundRunsEveryHour) {
  auto h = Boot("2027-03-10T12:00:00Z");
  ASSERT_EQ(h->Record(Rec("r1", "2027-02-01T10:00:00Z")), "ok");
  // Moving the fake clock sets off the beat, but the round runs on its own, so the test waits for
  // the effect instead of checking at once.
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(wendrel::concurrency::testing::Eventually([&] { return !store_->Has("records/2027-02/r1"); }));
  // Needs no waiting: the document is saved before the raw record is deleted, so once the record
  // is gone the document must be there.
  EXPECT_TRUE(Doc(DailyRollupKey("2027-02-01")));
}

// A record's own offset may file it under another month than its UTC day:
// 2024-03-01T00:30:00+01:00 is filed under 2024-03 and lies on 2024-02-29.
// It is rolled up on that day and the markers of both months go once they
// hold no raw record, whether or not 2024-02 has records of its own.
TEST_P(RollupTest, ARecordFiledUnderAnotherMonthIsRolledUpOnItsUTCDay) {
  const struct { bool february_has_records; } cases[] = {{true}, {false}};
  // With 550 daily days, months of early 2024 are too young to merge, so the daily documents stay
  // and can be checked one by one.
  Windows(30, 550);
  for (const auto& c : cases) {
    store_.reset();  // the harness before closed it
    auto h = Boot("2024-05-01T12:00:00Z");
    if (c.february_has_records) {
      ASSERT_EQ(h->Record(Rec("feb", "2024-02-29T10:00:00Z")), "ok");
    }
    ASSERT_EQ(h->Record(Rec("offset", "2024-03-01T00:30:00+01:00")), "ok");
    // Runs until a round finds no day to compute. February and March have 60 days together, which
    // is 9 rounds at 7 days each, so 12 are enough.
    for (int i = 0; i < 12 && Round(*h).DaysComputed > 0;) ++i;
    EXPECT_TRUE(Listed("records/").empty()) << c.february_has_records;
    EXPECT_TRUE(Listed("months/").empty()) << c.february_has_records;
    auto leap = Doc(DailyRollupKey("2024-02-29"));
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->Requests, c.february_has_records ? 2 : 1);
    // March 1 is where the record is filed, but its document must be zero, or the record would be
    // counted on two days.
    EXPECT_EQ(Doc(DailyRollupKey("2024-03-01"))->Requests, 0);
    ASSERT_TRUE(store_->Delete("rollups"));
  }
}

// A round whose document the store refuses deletes no raw record, and the
// record is folded in once when the store takes it again.
TEST_P(RollupTest, ARefusedSaveDeletesNoRawRecord) {
  auto h = Boot("2027-03-10T12:00:00Z");
  ASSERT_EQ(h->Record(Rec("r1", "2027-02-01T10:00:00Z")), "ok");
  store_->Refuse("rollups/");
  auto refused = h->Rollup({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "aistats.rollup: day 2027-02-01: aistats.rollup: save rollups/daily/2027-02/01: disk full: "
            "rollups/daily/2027-02/01");
  // Record and marker both remain, so the next round finds the month and the day again.
  EXPECT_TRUE(store_->Has("records/2027-02/r1"));
  EXPECT_TRUE(store_->Has("months/2027-02"));
  store_->Refuse(std::nullopt);
  ASSERT_EQ(Round(*h).RecordsDeleted, 1);

  ASSERT_EQ(h->Record(Rec("r2", "2027-02-01T11:00:00Z")), "ok");
  store_->Refuse("rollups/");
  // This time the day has a document. The refused update must leave both it and r2 as they were,
  // so the repeat brings the total to 2 and not 3.
  EXPECT_FALSE(h->Rollup({}));
  EXPECT_TRUE(store_->Has("records/2027-02/r2"));
  store_->Refuse(std::nullopt);
  EXPECT_EQ(Round(*h).RecordsDeleted, 1);
  EXPECT_EQ(Doc(DailyRollupKey("2027-02-01"))->Requests, 2);
  EXPECT_EQ(Round(*h).DaysComputed, 0);
}

// A raw record that cannot be deleted keeps its id on the document's list;
// the next round deletes it without counting it again.
TEST_P(RollupTest, ARecordThatCouldNotBeDeletedIsNeverCountedTwice) {
  auto h = Boot("2027-03-10T12:00:00Z");
  ASSERT_EQ(h->Record(Rec("r1", "2027-02-01T10:00:00Z", 100)), "ok");
  store_->RefuseDeletes("records/");
  // A failed deletion does not fail the round; it is logged as a warning and left out of
  // RecordsDeleted.
  AIStatsRollupResp r = Round(*h);
  EXPECT_EQ(r.DaysComputed, 7);
  EXPECT_EQ(r.RecordsDeleted, 0);
  auto doc = Doc(DailyRollupKey("2027-02-01"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Requests, 1);
  EXPECT_EQ(doc->StragglerIDs, (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(store_->Has("months/2027-02"));
  const std::vector<std::string> logged = h->Logged();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "warn aistats.rollup: delete record failed"), logged.end());

  store_->RefuseDeletes(std::nullopt);
  r = Round(*h);
  // The id on the list tells the round that r1 is already in the totals, so it only retries the
  // deletion and computes no day. With the record gone, the id leaves the list and the month's
  // marker goes too.
  EXPECT_EQ(r.DaysComputed, 0);
  EXPECT_EQ(r.RecordsDeleted, 1);
  doc = Doc(DailyRollupKey("2027-02-01"));
  EXPECT_EQ(doc->Requests, 1);
  EXPECT_EQ(doc->Latency.Count, 1);
  EXPECT_TRUE(doc->StragglerIDs.empty());
  EXPECT_FALSE(store_->Has("records/2027-02/r1"));
  EXPECT_FALSE(store_->Has("months/2027-02"));
}

// Runs every test of the fixture once per backend; the strings are passed as the Backend option in
// Boot.
INSTANTIATE_TEST_SUITE_P(Backends, RollupTest, ::testing::Values("fs", "leveldb"));

}  // namespace
}  // namespace quillnest::aistats
