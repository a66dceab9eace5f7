// The read calls on the real actor, over both store backends: records go
// in through "aistats.record"; roll-up documents are written straight into
// the store in the layout the retention round writes.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/reads/cleanup.h"
#include "pkg/actor/aistats/reads/export.h"
#include "pkg/actor/aistats/rollup/documents.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats::reads_test {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::AIStatsRecord;
using wendrel::concurrency::testing::FakeClock;

// The parse result is dereferenced unchecked, so `text` must be valid RFC 3339.
zb::Time T(std::string_view text) { return *zb::Time::ParseRFC3339(text); }

// A container whose root spawns the statistics actor on `store`, its clock
// at `now`.
class Stats {
 public:
  // `made_` and `logged_` have default initializers, so they exist before this body runs and the
  // lambdas below can copy them. The clock is built first, in the initializer list, and handed to
  // the container further down.
  Stats(std::shared_ptr<persist::Persist> store, std::string_view now) : clock_(std::make_shared<FakeClock>(T(now))) {
    Options o;
    o.opened = std::move(store);
    // The actor does not exist yet at this point. The lambda therefore takes a copy of the shared
    // slot `made_`, which the factory below fills when the root spawns its child.
    auto root = wendrel::app::WithRootActor([o, made = made_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, made](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o, made] {
          // Each run of the factory overwrites the slot, so actor() gives the instance made last.
          auto a = std::make_shared<Actor>(o);
          *made = a;
          return a;
        });
        // A failed spawn is returned as the root's init error instead of being dropped.
        if (auto spawned = ctx->Spawn(props, "aistats"); !spawned) return zb::Fail(spawned.error());
        return {};
      };
      return r;
    });
    // Keeps one message only, as "level message". Other log lines are ignored, so Logged() can be
    // compared as a whole list.
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields&) {
          if (message == msg::kLogBackfillRequested) logged->Add(fmt::format("{} {}", level, message));
        });
    booted_ =
        std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook, wendrel::app::WithClock(clock_)});
    // Calls go through this reference, so the constructor checks here that the service was
    // registered under its name.
    ref_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(ref_ != nullptr);
  }

  // The call's error text, "ok" on success.
  std::string Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "viewer") {
    zb::Result<zs::Any> v = Invoke(call_id, payload, role);
    // An EOF from the call counts as success. Other errors come back as text without the handler
    // prefix, so tests can compare the exact message.
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  std::string Record(const AIStatsRecord& r) { return Call(kCallRecord, domain::AIStatsRecordReq{r}); }
  // A call's answer read through its JSON form, as the page reads it.
  template <class T>
  T Answer(std::string_view call_id, const zs::Any& payload, std::string_view role = "viewer") {
    zb::Result<zs::Any> v = Invoke(call_id, payload, role);
    // The function returns a value, so it cannot use ASSERT. On failure it records the error and
    // hands back this value-initialized answer, and the test runs on with zeros and empty lists.
    T out{};
    EXPECT_TRUE(v) << v.error().Text();
    if (!v) return out;
    // An answer may already be JSON bytes; anything else is marshalled first. Both routes end in
    // the same UnmarshalJSON, so a field that does not survive its JSON form shows up in the
    // tests.
    const zs::Bytes* b = v->Get<zs::Bytes>();
    const std::string json = b ? b->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }
  domain::AIStatsQueryResp Query(domain::AIStatsQueryReq req) {
    return Answer<domain::AIStatsQueryResp>(kCallQuery, req);
  }
  domain::AIStatsSeriesResp Series(domain::AIStatsSeriesReq req) {
    return Answer<domain::AIStatsSeriesResp>(kCallSeries, req);
  }
  std::string Export(domain::AIStatsExportReq req) { return Answer<domain::AIStatsExportResp>(kCallExport, req).Data; }

  // Reaches the actor object directly, without a message. The slot is null until the root has
  // spawned the actor, so this relies on the constructor having succeeded.
  Actor& actor() { return **made_; }
  std::vector<std::string> Logged() const { return logged_->Lines(); }
  zb::Status Stop() { return booted_->run->Stop(); }

 private:
  // The caller's role travels as a message header, not in the payload. This is what lets the
  // cleanup test send one request as viewer, developer and admin.
  zb::Result<zs::Any> Invoke(std::string_view call_id, const zs::Any& payload, std::string_view role) {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    return booted_->app->InvokeAsCaller(nullptr, ref_, call_id, payload, headers)
        ->Final(wendrel::concurrency::Background());
  }

  // No test here moves the clock, so "now" stays at the instant given to the constructor.
  std::shared_ptr<FakeClock> clock_;
  // Two levels of pointer: the outer one is shared with the spawn lambda, the inner one is
  // assigned when the actor is made.
  std::shared_ptr<std::shared_ptr<Actor>> made_ = std::make_shared<std::shared_ptr<Actor>>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  // Declared after the clock, the slot and the journal, so it is destroyed before them. `ref_`
  // comes later still and is released first.
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

AIStatsRecord Rec(std::string id, std::string completed, std::string workspace = "w1") {
  AIStatsRecord r;
  r.ID = std::move(id);
  r.WorkspaceID = std::move(workspace);
  r.CompletedAt = std::move(completed);
  return r;
}

// The token counts are fixed at 10, 20 and 30 and only the cost varies. The CSV row expected in
// the export test contains these numbers.
AIStatsRecord Priced(std::string id, std::string completed, std::string provider, std::string model, double cost) {
  AIStatsRecord r = Rec(std::move(id), std::move(completed));
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.Usage = domain::UsageData{.InputTokens = 10, .OutputTokens = 20, .TotalTokens = 30, .CostTotal = cost};
  return r;
}

// Values scale with `n`, so a sum over documents can be read back: n = 4 gives 400 input tokens
// and a cost of 1.
domain::AIStatsCounters Calls(std::int64_t n) {
  domain::AIStatsCounters c;
  c.RequestCount = n;
  c.InputTokens = 100 * n;
  c.CostTotal = static_cast<double>(n) / 4;
  return c;
}

// A roll-up document of `period` with `n` calls of workspace w1 and model
// p/m, as the retention round writes it.
RollupDoc Doc(std::string period, std::int64_t n) {
  RollupDoc d;
  // A period of seven characters, such as "2025-02", is a month; anything else is taken as a day.
  // This must be read before `period` is moved from below.
  const bool monthly = period.size() == 7;
  d.Granularity = std::string(monthly ? kGranularityMonthly : kGranularityDaily);
  d.Period = std::move(period);
  // The same counters go into every view, so a read by workspace, provider or model finds the same
  // `n`.
  d.Views.Workspace = Calls(n);
  d.Views.WorkspaceMap["w1"] = Calls(n);
  d.Views.Provider["p"] = Calls(n);
  d.Views.Model["p/m"] = Calls(n);
  // The session view is set for days only; a monthly document is built without it.
  if (!monthly) Present(d.Views.Session)["s1"] = Calls(n);
  // Percentiles are set for days only, at 40 and 80. The sum is 50 per call, so documents of 2 and
  // 3 calls add up to 250.
  d.Latency = {
      .Count = n, .SumMs = 50 * n, .MaxMs = 90, .P50 = monthly ? 0 : 40.0, .P95 = monthly ? 0 : 80.0, .TtftP50 = 0};
  d.Requests = n;
  return d;
}

// The parameter is the backend name, which Open() passes on to the store.
class ReadsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Every call opens the same directory, so a second store opened in one test sees what the first
  // one wrote.
  std::shared_ptr<persist::Persist> Open() {
    auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  // Writes past the actor, whose in-memory totals do not change with it. A failed ASSERT leaves
  // this helper only; the calling test is marked failed but carries on.
  static void Put(persist::Persist& store, const RollupDoc& d) {
    const std::string key = d.Period.size() == 7 ? MonthlyRollupKey(d.Period) : DailyRollupKey(d.Period);
    ASSERT_TRUE(store.Save(key, d));
  }
  // GoogleTest builds a new fixture for each test, so each test starts from its own directory.
  persist::testing::TempDir dir_;
};

// Keeps the order of the records, so comparing ids also checks the sorting.
std::vector<std::string> Ids(const std::vector<AIStatsRecord>& records) {
  std::vector<std::string> out;
  for (const AIStatsRecord& r : records) out.push_back(r.ID);
  return out;
}

TEST_P(ReadsTest, QueryPagesTheMatchesAndCountsTheScope) {
  Stats s(Open(), "2025-03-10T00:00:00Z");
  // r1 to r5 complete on successive days, all from provider router; r1 and r2 use model meta/llama
  // and the rest use other.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(s.Record(Priced(fmt::format("r{}", i), fmt::format("2025-03-0{}T10:00:00Z", i), "router",
                              i <= 2 ? "meta/llama" : "other", 0.5)),
              "ok");
  }
  // Provider meta with model llama joins to the same "meta/llama" that r1 and r2 carry as their
  // model name. It is also the newest record.
  ASSERT_EQ(s.Record(Priced("x", "2025-03-06T10:00:00Z", "meta", "llama", 0.5)), "ok");
  // An offset at the end (6) or past it (10) gives an empty page, and -3 reads as 0. Limit 0 means
  // no limit, and a limit reaching past the end is cut off there. Total stays 6 in every case,
  // since it counts matches before paging.
  const struct {
    std::int32_t offset, limit;
    std::vector<std::string> want;
  } pages[] = {{10, 2, {}}, {6, 0, {}}, {-3, 2, {"r1", "r2"}}, {3, 0, {"r4", "r5", "x"}}, {4, 5, {"r5", "x"}}};
  for (const auto& p : pages) {
    auto got = s.Query({.Scope = "",
                        .ScopeID = "",
                        .WorkspaceID = "",
                        .Since = "",
                        .Until = "",
                        .Limit = p.limit,
                        .Offset = p.offset,
                        .Order = ""});
    EXPECT_EQ(Ids(got.Records), p.want) << p.offset << " " << p.limit;
    EXPECT_EQ(got.Total, 6) << p.offset;
  }
  auto desc = s.Query({.Scope = "",
                       .ScopeID = "",
                       .WorkspaceID = "",
                       .Since = "",
                       .Until = "",
                       .Limit = 1,
                       .Offset = 0,
                       .Order = "desc"});
  // Descending order is applied before the page is cut, so limit 1 returns the newest record, not
  // the first one recorded.
  EXPECT_EQ(Ids(desc.Records), (std::vector<std::string>{"x"}));

  // "router/meta/llama" is provider router with model meta/llama, never
  // provider meta.
  auto model = s.Query({.Scope = "model",
                        .ScopeID = "router/meta/llama",
                        .WorkspaceID = "",
                        .Since = "",
                        .Until = "",
                        .Limit = 0,
                        .Offset = 0,
                        .Order = ""});
  EXPECT_EQ(Ids(model.Records), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(model.Counters.RequestCount, 2);
  // A model scope without a slash names no provider and model pair. It matches nothing, rather
  // than everything from that provider.
  auto bare = s.Query({.Scope = "model",
                       .ScopeID = "router",
                       .WorkspaceID = "",
                       .Since = "",
                       .Until = "",
                       .Limit = 0,
                       .Offset = 0,
                       .Order = ""});
  EXPECT_EQ(bare.Total, 0);
  EXPECT_EQ(bare.Counters.RequestCount, 0);

  // Without a workspace the counters are the scope's all-time totals; with
  // one they are the sum of the matching records.
  auto recent = s.Query({.Scope = "provider",
                         .ScopeID = "router",
                         .WorkspaceID = "",
                         .Since = "2025-03-05T00:00:00Z",
                         .Until = "",
                         .Limit = 0,
                         .Offset = 0,
                         .Order = ""});
  // Only r5 completes on or after March 5, so Total is 1, while the counters still cover all five
  // router calls.
  EXPECT_EQ(recent.Total, 1);
  EXPECT_EQ(recent.Counters.RequestCount, 5);
  auto summed = s.Query({.Scope = "provider",
                         .ScopeID = "router",
                         .WorkspaceID = "w1",
                         .Since = "2025-03-04T00:00:00Z",
                         .Until = "",
                         .Limit = 0,
                         .Offset = 0,
                         .Order = ""});
  // r4 and r5 match, so the counters hold 2 calls costing 0.5 each.
  EXPECT_EQ(summed.Total, 2);
  EXPECT_EQ(summed.Counters.RequestCount, 2);
  EXPECT_DOUBLE_EQ(summed.Counters.CostTotal, 1);
}

// A record filed under 2024-03 by its own offset lies on the UTC day
// 2024-02-29: a read of that day finds it, and once the day has a document
// it is counted there alone.
TEST_P(ReadsTest, ARecordOnAnotherUTCMonthThanItsFilingIsCountedOnce) {
  // The test keeps its own handle on the store, so it can add a document while the actor is
  // running.
  auto store = Open();
  Stats s(store, "2024-03-05T00:00:00Z");
  // 00:30 at +01:00 is 23:30 UTC on February 29, inside the day queried below.
  ASSERT_EQ(s.Record(Rec("edge", "2024-03-01T00:30:00+01:00")), "ok");
  const domain::AIStatsQueryReq day{.Scope = "",
                                    .ScopeID = "",
                                    .WorkspaceID = "w1",
                                    .Since = "2024-02-29T00:00:00Z",
                                    .Until = "2024-02-29T23:59:59Z",
                                    .Limit = 0,
                                    .Offset = 0,
                                    .Order = ""};
  auto raw = s.Query(day);
  EXPECT_EQ(Ids(raw.Records), (std::vector<std::string>{"edge"}));
  EXPECT_EQ(raw.Counters.RequestCount, 1);

  // The raw record stays in the store. The document now stands for the same call, so counting both
  // would give 2.
  Put(*store, Doc("2024-02-29", 1));
  auto rolled = s.Query(day);
  // Total counts raw records and drops to 0, since the day is now read from its document. The
  // counters take their 1 from that document.
  EXPECT_EQ(rolled.Total, 0);
  EXPECT_EQ(rolled.Counters.RequestCount, 1);
  auto series = s.Series({.Scope = "",
                          .ScopeID = "",
                          .WorkspaceID = "w1",
                          .Since = "2024-02-28T00:00:00Z",
                          .Until = "2024-03-02T00:00:00Z",
                          .ModelFilter = "",
                          .BucketMs = 0});
  // The range spans several days, but the only bucket is the one with the document; days without
  // calls produce none.
  ASSERT_EQ(series.Buckets.size(), 1u);
  EXPECT_EQ(series.Buckets[0].Requests, 1);
  EXPECT_TRUE(series.Buckets[0].Rollup);
}

TEST_P(ReadsTest, AggregatesOrderModelsByCostThenRequestsAndAWorkspaceSeesTheWindowOnly) {
  {
    // The block destroys the first container, and with it the only handle on the store, before
    // Open() runs again. LevelDB allows a database to be opened only once at a time.
    Stats s(Open(), "2025-03-10T00:00:00Z");
    ASSERT_EQ(s.Record(Priced("a1", "2025-03-01T10:00:00Z", "p", "cheap", 0.1)), "ok");
    ASSERT_EQ(s.Record(Priced("a2", "2025-03-01T11:00:00Z", "p", "cheap", 0.1)), "ok");
    ASSERT_EQ(s.Record(Priced("b1", "2025-03-01T12:00:00Z", "q", "dear", 5)), "ok");
    ASSERT_EQ(s.Record(Priced("c1", "2025-03-01T13:00:00Z", "q", "tie", 0.2)), "ok");
    ASSERT_EQ(s.Record(Priced("o1", "2025-03-01T13:00:00Z", "q", "dear", 1)), "ok");
    auto all = s.Answer<domain::AIStatsAggregatesResp>(kCallAggregates, domain::AIStatsAggregatesReq{});
    std::vector<std::string> order;
    for (const auto& m : all.Models) order.push_back(m.Provider + "/" + m.Model);
    // q/dear costs 6 in total and leads. p/cheap and q/tie both cost 0.2, as 0.1 + 0.1 gives
    // exactly the double 0.2, so the request count decides, 2 against 1.
    EXPECT_EQ(order, (std::vector<std::string>{"q/dear", "p/cheap", "q/tie"}));
    EXPECT_EQ(all.Workspace.RequestCount, 5);
    ASSERT_EQ(all.Providers.size(), 2u);
    // q is ahead on cost, 6.2 to 0.2, and on requests, 3 to 2.
    EXPECT_EQ(all.Providers[0].Provider, "q");
    EXPECT_EQ(all.Providers[0].LastRecordAt, "");
    auto w1 = s.Answer<domain::AIStatsAggregatesResp>(kCallAggregates, domain::AIStatsAggregatesReq{"w1"});
    EXPECT_EQ(w1.Workspace.RequestCount, 5);
    EXPECT_EQ(w1.Models.size(), 3u);
    (void)s.Stop();
  }
  // After the restart the overall totals are back at 5 from the store, but the window of recent
  // records starts empty. The read for one workspace is answered from that window and so reports
  // nothing.
  Stats again(Open(), "2025-03-10T00:00:00Z");
  auto w1 = again.Answer<domain::AIStatsAggregatesResp>(kCallAggregates, domain::AIStatsAggregatesReq{"w1"});
  EXPECT_EQ(w1.Workspace.RequestCount, 0);
  EXPECT_TRUE(w1.Models.empty());
  EXPECT_TRUE(w1.Providers.empty());
  auto all = again.Answer<domain::AIStatsAggregatesResp>(kCallAggregates, domain::AIStatsAggregatesReq{});
  EXPECT_EQ(all.Workspace.RequestCount, 5);
}

TEST_P(ReadsTest, SeriesPercentilesWeeksAndRolledUpMonths) {
  auto store = Open();
  Stats s(store, "2025-06-01T00:00:00Z");
  for (int i = 1; i <= 10; ++i) {
    AIStatsRecord r = Priced(fmt::format("l{}", i), fmt::format("2025-05-20T10:{:02}:00Z", i), "p", "m", 0.1);
    // Latencies run from 10 down to 1 while completion times go up, so the percentiles come out
    // right only if the values are sorted.
    r.LatencyMs = 11 - i;
    ASSERT_EQ(s.Record(r), "ok");
  }
  auto one = s.Series({.Scope = "",
                       .ScopeID = "",
                       .WorkspaceID = "",
                       .Since = "2025-05-20T00:00:00Z",
                       .Until = "2025-05-21T00:00:00Z",
                       .ModelFilter = "",
                       .BucketMs = 0});
  ASSERT_EQ(one.Buckets.size(), 1u);
  // Ten samples: index floor(10 * 50 / 100) = 5 holds 6, and index floor(9.5) = 9 holds 10.
  EXPECT_EQ(one.Buckets[0].LatencyP50, 6);
  EXPECT_EQ(one.Buckets[0].LatencyP95, 10);
  EXPECT_EQ(one.Buckets[0].Grain, "raw");
  ASSERT_EQ(one.ModelStats.size(), 1u);
  EXPECT_EQ(one.ModelStats[0].Requests, 10);
  // The sum of 1 to 10.
  EXPECT_EQ(one.OverallLatencySumMs, 55);

  // 2025-03-06 is a Thursday: it and the Friday share the week from it.
  Put(*store, Doc("2025-03-06", 2));
  Put(*store, Doc("2025-03-07", 3));
  Put(*store, Doc("2025-03-05", 1));
  // The width is seven days. Buckets are aligned to the epoch, itself a Thursday, so a week runs
  // from Thursday to Wednesday and March 5 falls into the bucket before.
  auto weeks = s.Series({.Scope = "",
                         .ScopeID = "",
                         .WorkspaceID = "",
                         .Since = "2025-03-05T00:00:00Z",
                         .Until = "2025-03-08T00:00:00Z",
                         .ModelFilter = "",
                         .BucketMs = 604'800'000});
  ASSERT_EQ(weeks.Buckets.size(), 2u);
  EXPECT_EQ(weeks.Buckets[1].Start, T("2025-03-06T00:00:00Z").UnixMilli());
  EXPECT_EQ(weeks.Buckets[1].End, T("2025-03-13T00:00:00Z").UnixMilli());
  EXPECT_EQ(weeks.Buckets[1].Requests, 5);
  // 50 * 2 + 50 * 3. Sums can be added across documents.
  EXPECT_EQ(weeks.Buckets[1].LatencySumMs, 250);
  // Percentiles of two documents cannot be combined into one, so a bucket merged from several
  // reports 0 instead of a misleading figure.
  EXPECT_EQ(weeks.Buckets[1].LatencyP50, 0);
  EXPECT_EQ(weeks.Buckets[1].LatencyP95, 0);
  EXPECT_EQ(weeks.Buckets[0].LatencyP50, 40);  // one document keeps its percentiles

  Put(*store, Doc("2025-01", 7));
  // The range covers ten days inside January and asks for hourly buckets. A monthly document
  // cannot be split, so the answer is one bucket spanning the whole month with all 7 calls.
  auto month = s.Series({.Scope = "",
                         .ScopeID = "",
                         .WorkspaceID = "",
                         .Since = "2025-01-10T00:00:00Z",
                         .Until = "2025-01-20T00:00:00Z",
                         .ModelFilter = "",
                         .BucketMs = 3'600'000});
  ASSERT_EQ(month.Buckets.size(), 1u);
  EXPECT_TRUE(month.Buckets[0].Rollup);
  EXPECT_EQ(month.Buckets[0].Grain, "month");
  EXPECT_EQ(month.Buckets[0].Start, T("2025-01-01T00:00:00Z").UnixMilli());
  EXPECT_EQ(month.Buckets[0].End, T("2025-02-01T00:00:00Z").UnixMilli());
  EXPECT_EQ(month.Buckets[0].Requests, 7);
  // No raw record lies in the range. The document does have a p/m view, but model lines are not
  // built from documents.
  EXPECT_TRUE(month.ModelStats.empty());
  EXPECT_EQ(month.OverallLatencyP50, 0);
}

TEST_P(ReadsTest, ExportWritesRollupsFirstInEitherFormat) {
  auto store = Open();
  Stats s(store, "2025-03-10T00:00:00Z");
  // The day is stored before the month, and r1 is recorded before r0 further down, so the order of
  // the export has to come from sorting.
  Put(*store, Doc("2025-03-02", 2));
  Put(*store, Doc("2025-02", 4));
  Put(*store, Doc("2025-03-01", 0));  // an empty day is left out
  AIStatsRecord odd = Priced("r1", "2025-03-05T10:00:00Z", "p", "m", 0.125);
  // Holds a quote, a comma and a line break, the characters that force quoting in CSV.
  odd.ErrorMessage = "upstream said \"no\", twice\nthen gave up";
  odd.StopReason = "error";
  ASSERT_EQ(s.Record(odd), "ok");
  ASSERT_EQ(s.Record(Rec("r0", "2025-03-04T10:00:00Z")), "ok");

  const std::string jsonl = s.Export(
      {.Scope = "", .ScopeID = "", .WorkspaceID = "", .Since = "2025-02-01T00:00:00Z", .Until = "", .Format = ""});
  std::vector<std::string> lines;
  // Collects only text that ends in a newline, so a last line without one would be missing from
  // the count.
  for (std::size_t at = 0, nl; (nl = jsonl.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(jsonl.substr(at, nl - at));
  }
  // The monthly document, the daily one with calls, then r0 and r1.
  ASSERT_EQ(lines.size(), 4u) << jsonl;
  // The monthly document has zero percentiles, so its latency object ends after maxMs.
  EXPECT_TRUE(lines[0].starts_with(R"({"granularity":"monthly","latency":{"count":4,"sumMs":200,"maxMs":90},)"
                                   R"("period":"2025-02","rollup":true,"views":{"workspace":{"RequestCount":4,)"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"granularity":"daily","latency":)")) << lines[1];
  EXPECT_NE(lines[1].find(R"("period":"2025-03-02","rollup":true,"views":)"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"Id":"r0",)")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(R"({"Id":"r1",)")) << lines[3];

  // The format name is matched without regard to case. With both bounds empty, every document and
  // record in scope is written.
  const std::string csv =
      s.Export({.Scope = "model", .ScopeID = "p/m", .WorkspaceID = "", .Since = "", .Until = "", .Format = "CSV"});
  const std::string header = std::string(kExportCSVHeader) + "\n";
  ASSERT_TRUE(csv.starts_with(header)) << csv;
  const std::string rows = csv.substr(header.size());
  // Four calls give 400 input tokens and a cost of 1.
  EXPECT_TRUE(
      rows.starts_with("rollup,2025-02,monthly,4,0,0,400,0,0,0,0,0,0.000000,0.000000,0.000000,0.000000,"
                       "1.000000\nrollup,2025-03-02,daily,2,"))
      << rows;
  // The model scope keeps r1 only; its message is quoted so the row keeps
  // its 24 columns.
  const std::string record_row = rows.substr(rows.find("\nr1,") + 1);
  // Inner quotes are doubled and the line break stays as it is inside the quoted field, so this
  // one row covers two lines of text.
  EXPECT_EQ(record_row,
            "r1,w1,,,,,,p,m,,,10,20,30,0,0,0,0.125000,0,0,error,"
            "\"upstream said \"\"no\"\", twice\nthen gave up\",,2025-03-05T10:00:00Z\n");
  // An unknown format is refused with the name given, not replaced by a default.
  EXPECT_EQ(s.Call(kCallExport,
                   domain::AIStatsExportReq{
                       .Scope = "", .ScopeID = "", .WorkspaceID = "", .Since = "", .Until = "", .Format = "xml"}),
            R"(aistats: unsupported export format "xml")");
}

TEST_P(ReadsTest, CleanupRemovesAggregatorRecordsAndRebuildsTheTotals) {
  auto store = Open();
  Stats s(store, "2025-03-10T00:00:00Z");
  // Saved after the actor started, so its 4 calls are not in the totals until the cleanup rebuilds
  // them.
  Put(*store, Doc("2025-02", 4));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s.Record(Priced(fmt::format("g{}", i), "2025-03-05T10:00:00Z", "aggregator", "m", 1)), "ok");
  }
  ASSERT_EQ(s.Record(Priced("k1", "2025-03-05T11:00:00Z", "p", "m", 0.5)), "ok");
  // These 4 are the records g0 to g2 and k1. That the document also holds 4 calls is a
  // coincidence.
  EXPECT_EQ(s.actor().Totals().Workspace.RequestCount, 4);

  const struct {
    std::string role, want;
  } refused[] = {{"viewer", R"(forbidden: requires admin role, got "viewer")"},
                 {"developer", R"(forbidden: requires admin role, got "developer")"}};
  // Both calls check the role first: even a dry run, which changes nothing, is refused to a viewer
  // or developer.
  for (const auto& c : refused) {
    EXPECT_EQ(s.Call(kCallCleanup, AIStatsCleanupReq{.DryRun = true}, c.role), c.want);
    EXPECT_EQ(s.Call(kCallBackfill, domain::AIStatsBackfillReq{}, c.role), c.want);
  }

  auto dry = s.Answer<AIStatsCleanupResp>(kCallCleanup, AIStatsCleanupReq{.DryRun = true}, "admin");
  EXPECT_EQ(dry.Found, 3);
  EXPECT_EQ(dry.Deleted, 0);
  // Remaining is 0 in a dry run although the three records are still stored, so it must not be
  // read as what is left.
  EXPECT_EQ(dry.Remaining, 0);
  // A dry run leaves both the totals and the window of recent records as they were.
  EXPECT_EQ(s.actor().Totals().Workspace.RequestCount, 4);
  EXPECT_EQ(s.actor().RecentCount(), 4u);

  auto done = s.Answer<AIStatsCleanupResp>(kCallCleanup, AIStatsCleanupReq{.DryRun = false}, "admin");
  EXPECT_EQ(done.Found, 3);
  EXPECT_EQ(done.Deleted, 3);
  EXPECT_EQ(done.Remaining, 0);
  // The kept record and the monthly document's views.
  Checkpoint t = s.actor().Totals();
  // k1 plus the 4 calls of the monthly document.
  EXPECT_EQ(t.Workspace.RequestCount, 5);
  EXPECT_EQ(Query(t, "model", "p/m").RequestCount, 5);
  EXPECT_EQ(Query(t, "provider", "aggregator").RequestCount, 0);
  // The window is emptied as a whole, so k1 leaves it too although it stays in the store.
  EXPECT_EQ(s.actor().RecentCount(), 0u);
  // The rebuilt totals must also reach the stored checkpoint, not just memory.
  auto stored = LoadCheckpoint(*store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Workspace.RequestCount, 5);

  // With nothing to remove it still rebuilds and empties the window.
  ASSERT_EQ(s.Record(Priced("k2", "2025-03-06T11:00:00Z", "p", "m", 0.5)), "ok");
  ASSERT_TRUE(store->Save(DailyRollupKey("2025-03-01"), Doc("2025-03-01", 2)));
  auto nothing = s.Answer<AIStatsCleanupResp>(kCallCleanup, AIStatsCleanupReq{.DryRun = false}, "admin");
  EXPECT_EQ(nothing.Found + nothing.Deleted + nothing.Remaining, 0);
  // The previous 5, plus k2, plus the 2 calls of the new daily document. k2 had already been
  // counted on recording, so a rebuild that added to the old totals would give more.
  EXPECT_EQ(s.actor().Totals().Workspace.RequestCount, 8);
  EXPECT_EQ(s.actor().RecentCount(), 0u);

  auto backfill = s.Answer<domain::AIStatsBackfillResp>(
      kCallBackfill, domain::AIStatsBackfillReq{.WorkspaceID = "w1", .ProjectID = "", .AgentID = "", .SessionID = ""},
      "admin");
  // The backfill call only acknowledges and logs: it reports no records even though w1 has some.
  EXPECT_EQ(backfill.RecordCount, 0);
  // Exactly one line: the two refused backfill calls above logged no request.
  EXPECT_EQ(s.Logged(), (std::vector<std::string>{"info aistats: backfill requested"}));
}

// Runs every TEST_P once for each backend.
INSTANTIATE_TEST_SUITE_P(Backends, ReadsTest, ::testing::Values("fs", "leveldb"));

}  // namespace
}  // namespace quillnest::aistats::reads_test
