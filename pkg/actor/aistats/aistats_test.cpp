/*
 * Boots the statistics actor in a test container and checks what it stores, counts, prices and
 * logs. Tests send calls through Harness or publish events through its emitters, then look at the
 * replies, the actor's totals in memory, the batches NotingStore saw and the documents read back.
 * The parameterised tests run on the fs and the leveldb backend; the two plain ones damage or
 * block files on fs. The retention setting has to be raised before a Harness is built, and a
 * restart is played by building a second Harness on the same directory.
 */
#include "pkg/actor/aistats/aistats.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/config/config.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::aistats {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::AIStatsRecord;
using persist::testing::TempDir;

// The actor is spawned under this fixed id. The parse result is dereferenced directly, so the text
// has to stay a valid id.
constexpr std::string_view kStatsID = "0123456789abcdef0123456789abcdef";

// A store that forwards to the real backend and notes the names of every
// batch it is asked to save.
class NotingStore final : public persist::Persist,
                          public persist::Saver,
                          public persist::Lister,
                          public persist::PrefixScanner,
                          public persist::Closer {
 public:
  explicit NotingStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  using persist::Persist::Load;
  using persist::Persist::Save;
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  // An override hides the base class's other overloads of the same name; the using declarations
  // above keep them callable on a NotingStore.
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override { return inner_->Load(name, target); }
  // Single saves pass through unnoted, so Batches() shows SaveAll calls alone. A cost rate, which
  // is saved by itself, does not appear there.
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    return inner_->Save(name, value);
  }
  // The names are noted before the backend is asked, so a batch it refuses is listed too. The lock
  // ends with the inner block and is not held during the write.
  Status SaveAll(const std::vector<persist::Doc>& docs) override {
    {
      std::lock_guard lk(mu_);
      std::vector<std::string> names;
      for (const persist::Doc& d : docs) names.push_back(d.Name);
      batches_.push_back(std::move(names));
    }
    return persist::SaveAll(*inner_, docs);
  }
  Result<std::vector<std::string>> List(std::string_view prefix) override {
    return persist::As<persist::Lister>(inner_)->List(prefix);
  }
  // The wrapper declares the scanner interface whatever the inner store can do, so an inner store
  // without scans has to be reported here, as an error at the time of the call.
  Result<std::vector<persist::KV>> ScanPrefix(std::string_view prefix) override {
    if (auto* s = persist::As<persist::PrefixScanner>(inner_)) return s->ScanPrefix(prefix);
    return zb::Fail(std::string("no scans"));
  }
  Result<std::vector<persist::KV>> ScanPrefixReverse(std::string_view prefix, int limit) override {
    if (auto* s = persist::As<persist::PrefixScanner>(inner_)) return s->ScanPrefixReverse(prefix, limit);
    return zb::Fail(std::string("no scans"));
  }
  // An inner store that has nothing to close counts as closed successfully.
  Status Close() override {
    if (auto* c = persist::As<persist::Closer>(inner_)) return c->Close();
    return {};
  }
  // Gives a copy made under the lock, so a test can index into it while the actor goes on saving.
  std::vector<std::vector<std::string>> Batches() const {
    std::lock_guard lk(mu_);
    return batches_;
  }

 private:
  std::shared_ptr<persist::Persist> inner_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
};

// What the root keeps to emit "aistats.record" as the aggregator does.
struct Emitter {
  // Guards ctx, which is set on the publisher's start and read from the test's thread. It is null
  // until then.
  std::mutex mu;
  wa::ContextPtr ctx;
  // Needs ctx to be set already. A refused emit marks the test as failed, but ASSERT_TRUE returns
  // from this function alone and the calling test goes on.
  void Emit(const zs::Any& payload) {
    std::lock_guard lk(mu);
    ASSERT_TRUE(ctx->EmitEvent(kEventRecord, payload));
  }
};

// A container whose root spawns the statistics actor on `store` and may
// publish records; every "aistats: " log line is kept.
class Harness {
 public:
  explicit Harness(std::shared_ptr<persist::Persist> store,
                   std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock = nullptr) {
    Options o;
    o.opened = std::move(store);
    // The lambdas copy the shared holders instead of capturing the harness, so what they write to
    // lives as long as the actors that use it.
    auto root = wendrel::app::WithRootActor([o, emitter = emitter_, stray = stray_, made = made_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, made, stray](const wa::ContextPtr& ctx) -> zb::Status {
        // Another publisher whose "aistats.record" carries a text.
        wa::Props other = wt::Scripted("stray", std::make_shared<wt::Journal>(), [stray](wt::ScriptedActor& a) {
          a.on_start = [stray](const wa::ContextPtr& c) -> zb::Status {
            // Registering the event name with a string as its sample payload is what lets this
            // actor emit text under the name the root uses for records.
            if (zb::Status st = c->RegisterEventKind(kEventRecord, zs::Any(std::string())); !st) return st;
            // The context is handed over after the registration succeeded, so a test that sees it
            // non-null may emit at once.
            std::lock_guard lk(stray->mu);
            stray->ctx = c;
            return {};
          };
        });
        if (auto spawned = ctx->Spawn(other, "stray"); !spawned) return zb::Fail(spawned.error());
        // The factory leaves the new actor in the shared cell, which gives tests direct access to
        // Totals and RecentCount without going through a call.
        wa::Props props([o, made] {
          auto a = std::make_shared<Actor>(o);
          *made = a;
          return a;
        });
        if (auto spawned = ctx->Spawn(props.WithID(*wendrel::id::Parse(kStatsID)), "aistats"); !spawned) {
          return zb::Fail(spawned.error());
        }
        return {};
      };
      // The root registers the same event name with the record type, then hands its context to the
      // emitter in the same order as the stray publisher.
      r->on_start = [emitter](const wa::ContextPtr& ctx) -> zb::Status {
        if (zb::Status st = ctx->RegisterEventKind(kEventRecord, zs::Any(AIStatsRecord{})); !st) return st;
        std::lock_guard lk(emitter->mu);
        emitter->ctx = ctx;
        return {};
      };
      return r;
    });
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields&) {
          // The start line is skipped so that a test can compare the complete list with the lines
          // it provoked itself. The log fields are dropped; level and message remain.
          if (message.starts_with("aistats: ") && message != msg::kLogStarting) {
            logged->Add(fmt::format("{} {}", level, message));
          }
        });
    std::vector<wendrel::app::Option> options{root, hook};
    // With no clock given the option is left out and the container keeps its default one.
    if (clock) options.push_back(wendrel::app::WithClock(clock));
    booted_ = std::make_unique<wt::Booted>(std::move(options));
    stats_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(stats_ != nullptr);
  }

  // The call's error text, "ok" on success.
  std::string Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "") {
    std::vector<wendrel::message::Headers> headers;
    // An empty role sends no role header at all, which differs from sending a header with an empty
    // value. Record relies on this default.
    if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, stats_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    // A call that ends without giving a value reports end of stream; that is a success here, not
    // an error.
    if (v || v.error().Is(zb::kEOF)) return "ok";
    // The handler prefix is cut off so that the text can be compared directly with the service's
    // own message constants.
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  std::string Record(const AIStatsRecord& r) { return Call(kCallRecord, domain::AIStatsRecordReq{r}); }
  // A call's answer read through its JSON form, as the page reads it.
  template <class T>
  T Answer(std::string_view call_id, const zs::Any& payload, std::string_view role) {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, stats_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    // A function that returns a value cannot use ASSERT_TRUE, so a failed call is noted by
    // EXPECT_TRUE and a default T is returned. Checks that follow in the test then run against
    // empty fields.
    T out{};
    EXPECT_TRUE(v) << v.error().Text();
    if (!v) return out;
    // The answer may arrive as bytes already holding JSON or as a typed value. The typed value is
    // marshalled first, so T is filled from JSON in both cases.
    const zs::Bytes* b = v->Get<zs::Bytes>();
    const std::string json = b ? b->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }

  // Valid once the factory has run, since it dereferences both the shared cell and the actor
  // pointer inside it.
  Actor& actor() { return **made_; }
  Emitter& emitter() { return *emitter_; }
  Emitter& stray() { return *stray_; }
  std::vector<std::string> Logged() const { return logged_->Lines(); }
  zb::Status Stop() { return booted_->run->Stop(); }

 private:
  // These holders exist before the constructor body runs, because the lambdas there copy the
  // pointers. A holder replaced later would not reach the actors.
  std::shared_ptr<Emitter> emitter_ = std::make_shared<Emitter>();
  std::shared_ptr<Emitter> stray_ = std::make_shared<Emitter>();
  // A pointer to a pointer: the outer cell is shared with the factory before any actor exists, and
  // the inner pointer is filled when the container creates one.
  std::shared_ptr<std::shared_ptr<Actor>> made_ = std::make_shared<std::shared_ptr<Actor>>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr stats_;
};

// The smallest record the service accepts: an id, a workspace and a completion time. Tests add
// provider, model, session or usage where they matter.
AIStatsRecord Rec(std::string id, std::string workspace = "w1") {
  AIStatsRecord r;
  r.ID = std::move(id);
  r.WorkspaceID = std::move(workspace);
  // Half past midnight at +01:00 on the first of March is still February in UTC. The tests expect
  // the folder 2024-03, so this value shows that the month is taken from the time as written, not
  // from its UTC form.
  r.CompletedAt = "2024-03-01T00:30:00+01:00";
  return r;
}

// Keeps the retention round the actor runs at start away from the records
// of these tests, which lie years back.
void KeepRecordsRaw() {
  // 100000 days are about 273 years, far more than the age of the sample records. The setting is
  // not put back afterwards, and it must be in place before the actor starts.
  config::Update([](config::Config& c) { c.AistatsRawDays = 100000; });
}

// The parameter is the backend name that Open passes to persist::New.
class AIStatsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { KeepRecordsRaw(); }
  // May be called again within a test: it opens the same directory, so stored documents carry
  // over, while the new wrapper starts with an empty list of batches.
  std::shared_ptr<NotingStore> Open() {
    auto s = persist::New({.Backend = GetParam(), .DataDir = dir_.path(), .Prefix = std::string(kStorePrefix)});
    EXPECT_TRUE(s) << s.error().Text();
    return std::make_shared<NotingStore>(*s);
  }
  // Being a fixture member, the directory outlives the stores and harnesses that are local to a
  // test body.
  TempDir dir_;
};

TEST_P(AIStatsTest, ARecordIsFiledWithItsMonthMarkerAndTheCheckpointInOneBatch) {
  auto store = Open();
  Harness h(store);
  ASSERT_EQ(h.Record(Rec("r1")), "ok");
  ASSERT_EQ(store->Batches().size(), 1u);
  // The order is compared too: record, month marker, then the checkpoint with its tail. The last
  // two are present because this is the first record after a start.
  EXPECT_EQ(store->Batches()[0],
            (std::vector<std::string>{"records/2024-03/r1", "months/2024-03", "checkpoint", "tail"}));
  AIStatsRecord stored;
  ASSERT_TRUE(store->Load("records/2024-03/r1", stored));
  EXPECT_EQ(stored.CompletedAt, "2024-03-01T00:30:00+01:00");
  // Starts as false so that the check below proves the stored value was true and not merely left
  // untouched.
  bool marker = false;
  ASSERT_TRUE(store->Load("months/2024-03", marker));
  EXPECT_TRUE(marker);
  auto cp = LoadCheckpoint(*store);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Workspace.RequestCount, 1);

  AIStatsRecord now = Rec("r2");
  // A record without a completion time gets the current UTC time from the service, hence the Z
  // ending and the folder of the present month.
  now.CompletedAt.clear();
  ASSERT_EQ(h.Record(now), "ok");
  const std::string month = MonthOf(zb::Time::Now().UTC());
  ASSERT_TRUE(store->Load("records/" + month + "/r2", stored));
  EXPECT_TRUE(stored.CompletedAt.ends_with("Z")) << stored.CompletedAt;
  EXPECT_EQ(stored.CompletedAt.substr(0, 7), month);
}

// One valid record goes in first, so the refusals have something to disturb: the request count has
// to stay at 1 and the store at one batch.
TEST_P(AIStatsTest, ARecordWithoutItsIdsIsRefusedAndLeavesNoTrace) {
  auto store = Open();
  Harness h(store);
  ASSERT_EQ(h.Record(Rec("r0")), "ok");
  const struct {
    AIStatsRecord record;
    std::string_view want;
  } cases[] = {{Rec("r1", ""), msg::kRecordWorkspaceRequired}, {Rec("", "w1"), msg::kRecordIDRequired}};
  for (const auto& c : cases) {
    EXPECT_EQ(h.Record(c.record), c.want);
    EXPECT_EQ(h.actor().Totals().Workspace.RequestCount, 1);
  }
  EXPECT_EQ(store->Batches().size(), 1u);
  AIStatsRecord stored;
  EXPECT_FALSE(store->Load("records/2024-03/r1", stored));
}

// The first record names a provider and no model, the second fills every id. Comparing the map
// sizes shows that a missing id adds no entry, for instance two workspaces but one model.
TEST_P(AIStatsTest, TotalsCountByTheIdsARecordCarriesAndSurviveARestart) {
  {
    Harness h(Open());
    AIStatsRecord bare = Rec("r1");
    bare.Provider = "openai";
    AIStatsRecord full = Rec("r2", "w2");
    full.Provider = "hub";
    full.Model = "org/m";
    full.SessionID = "s";
    full.ProjectID = "p";
    full.AgentID = "a";
    full.Usage = domain::UsageData{.InputTokens = 7, .CostTotal = 0.25};
    ASSERT_EQ(h.Record(bare), "ok");
    ASSERT_EQ(h.Record(full), "ok");
    const Checkpoint t = h.actor().Totals();
    EXPECT_EQ(t.Workspace.RequestCount, 2);
    EXPECT_EQ(t.WorkspaceMap.size(), 2u);
    EXPECT_EQ(Query(t, "provider", "openai").RequestCount, 1);
    EXPECT_EQ(t.Model.size(), 1u);  // openai's record names no model
    // The model total is keyed by provider and model together, so hub and org/m are asked for as
    // hub/org/m.
    EXPECT_EQ(Query(t, "model", "hub/org/m").InputTokens, 7);
    EXPECT_EQ(t.Session->size(), 1u);
    EXPECT_EQ(t.Project->size(), 1u);
    EXPECT_EQ(t.Agent.size(), 1u);
    EXPECT_EQ(h.actor().RecentCount(), 2u);
    (void)h.Stop();
  }
  // The first harness and its store are gone at the end of the block above, before the directory
  // is opened again. What is found from here on came from the stored documents.
  Harness again(Open());
  const Checkpoint t = again.actor().Totals();
  EXPECT_EQ(t.Workspace.RequestCount, 2);
  EXPECT_EQ(Query(t, "session", "s").CostTotal, 0.25);
  EXPECT_EQ(Query(t, "workspace", "w1").RequestCount, 1);
  // Recent records are not restored, unlike the totals.
  EXPECT_EQ(again.actor().RecentCount(), 0u);
}

TEST_P(AIStatsTest, PublishedRecordsAreTakenAndOtherPayloadsIgnoredSilently) {
  Harness h(Open());
  // Boot may return before the stray publisher has started, and Emit needs its context, so the
  // test waits for it.
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(h.stray().mu);
    return h.stray().ctx != nullptr;
  }));
  h.stray().Emit(zs::Any(std::string("not a record")));
  h.emitter().Emit(zs::Any(Rec("", "w1")));  // refused: a debug line only
  h.emitter().Emit(zs::Any(Rec("e1")));
  // Events are handled apart from the emitting thread, so the count is polled. It settles at 1
  // because the record without an id was refused.
  ASSERT_TRUE(wt::Eventually([&] { return h.actor().Totals().Workspace.RequestCount == 1; }));
  EXPECT_EQ(h.actor().RecentCount(), 1u);
  // The single line belongs to the refused record. The text payload left no line, and a refused
  // event is logged at debug level since no caller waits for an error.
  EXPECT_EQ(h.Logged(), (std::vector<std::string>{"debug aistats: process event record failed"}));
}

// Prices are per million tokens: 2 for input and 8 for output. The cache prices stay unset.
domain::AIStatsCostRate Rate(std::string provider, std::string model) {
  domain::AIStatsCostRate r;
  r.Provider = std::move(provider);
  r.Model = std::move(model);
  r.CostInput = 2;
  r.CostOutput = 8;
  return r;
}

// The rate is configured before the records are sent, because the price is worked out on arrival
// and written into the stored record.
TEST_P(AIStatsTest, ARecordWithoutACostIsPricedFromItsRate) {
  auto store = Open();
  Harness h(store);
  domain::AIStatsCostRate rate = Rate("hub", "org/m");
  rate.Tiers = {{.InputTokensAbove = 100000, .CostInput = 3, .CostOutput = 0, .CostCacheRead = 0, .CostCacheWrite = 0}};
  ASSERT_EQ(h.Call(kCallCostConfigure, domain::AIStatsCostConfigureReq{rate}, "admin"), "ok");
  AIStatsRecord priced = Rec("r1");
  priced.Provider = "hub";
  priced.Model = "org/m";
  // 500000 input tokens exceed the tier's 100000, so input costs 0.5 × 3 = 1.5. Output falls back
  // to the base price, 0.25 × 8 = 2, and the cache write costs 0.1 × 6 = 0.6, together 4.1.
  priced.Usage = domain::UsageData{.InputTokens = 500000, .OutputTokens = 250000, .CacheCreationInputTokens = 100000};
  AIStatsRecord reported = priced;
  reported.ID = "r2";
  // A record that brings its own total is not priced: 0.42 is kept and its input cost stays 0,
  // although the same rate would apply.
  reported.Usage->CostTotal = 0.42;
  ASSERT_EQ(h.Record(priced), "ok");
  ASSERT_EQ(h.Record(reported), "ok");
  AIStatsRecord stored;
  ASSERT_TRUE(store->Load("records/2024-03/r1", stored));
  ASSERT_TRUE(stored.Usage);
  EXPECT_DOUBLE_EQ(stored.Usage->CostInput, 1.5);
  EXPECT_DOUBLE_EQ(stored.Usage->CostOutput, 2);        // the tier's 0 is the base price
  EXPECT_DOUBLE_EQ(stored.Usage->CostCacheWrite, 0.6);  // twice the tier's input price
  EXPECT_DOUBLE_EQ(stored.Usage->CostTotal, 4.1);
  AIStatsRecord kept;
  ASSERT_TRUE(store->Load("records/2024-03/r2", kept));
  EXPECT_DOUBLE_EQ(kept.Usage->CostTotal, 0.42);
  EXPECT_DOUBLE_EQ(kept.Usage->CostInput, 0);
  // The sum of both records, 4.1 + 0.42.
  EXPECT_DOUBLE_EQ(h.actor().Totals().Workspace.CostTotal, 4.52);
}

TEST_P(AIStatsTest, OnlyAnAdministratorSetsARateAndTheServiceStampsIt) {
  Harness h(Open());
  domain::AIStatsCostRate sent = Rate("p1", "b");
  // Version and time are filled with values the service must replace, so that keeping either would
  // show up in the checks below.
  sent.Version = 41;
  sent.UpdatedAt = "2000-01-01T00:00:00Z";
  const struct {
    std::string role, want;
  } refused[] = {{"viewer", R"(forbidden: requires admin role, got "viewer")"},
                 {"developer", R"(forbidden: requires admin role, got "developer")"}};
  for (const auto& c : refused) {
    EXPECT_EQ(h.Call(kCallCostConfigure, domain::AIStatsCostConfigureReq{sent}, c.role), c.want);
  }
  const auto first =
      h.Answer<domain::AIStatsCostConfigureResp>(kCallCostConfigure, domain::AIStatsCostConfigureReq{sent}, "admin");
  // Version 1 also shows that the two refused calls got no version number of their own.
  EXPECT_EQ(first.Version, 1);
  // Saved out of order on purpose of the listing check: p1/a comes after p1/b here but is listed
  // before it, and p10 must not match the filter p1.
  for (const auto& r : {Rate("p10", "a"), Rate("p1", "a"), Rate("q", "z")}) {
    ASSERT_EQ(h.Call(kCallCostConfigure, domain::AIStatsCostConfigureReq{r}, "admin"), "ok");
  }
  const auto listed = h.Answer<domain::AIStatsCostListResp>(
      kCallCostList, domain::AIStatsCostListReq{.Provider = "p1", .Model = ""}, "viewer");
  ASSERT_EQ(listed.Rates.size(), 2u);
  EXPECT_EQ(listed.Rates[0].Provider + "/" + listed.Rates[0].Model, "p1/a");
  EXPECT_EQ(listed.Rates[1].Provider + "/" + listed.Rates[1].Model, "p1/b");
  // Still 1 after p1/a was configured, since versions are counted per provider and model.
  EXPECT_EQ(listed.Rates[1].Version, 1);
  EXPECT_NE(listed.Rates[1].UpdatedAt, sent.UpdatedAt);
  EXPECT_TRUE(listed.Rates[1].UpdatedAt.ends_with("Z")) << listed.Rates[1].UpdatedAt;
}

// The checkpoint of all totals is written at most once a second; each
// record saved meanwhile leaves an entry in its tail, which a start counts
// on top of it.
TEST_P(AIStatsTest, TheCheckpointIsWrittenOnceASecondAndItsTailCountedAtStart) {
  // The clock moves by Advance alone, so the number of checkpoints does not depend on how fast the
  // test runs.
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  {
    auto store = Open();
    Harness h(store, clock);
    for (const char* id : {"r1", "r2", "r3"}) ASSERT_EQ(h.Record(Rec(id)), "ok");
    // A full interval later the next record, r4, is due to write the checkpoint again.
    clock->Advance(kCheckpointInterval);
    ASSERT_EQ(h.Record(Rec("r4")), "ok");
    ASSERT_EQ(h.Record(Rec("r5")), "ok");
    const auto batches = store->Batches();
    ASSERT_EQ(batches.size(), 5u);
    // One row per record: r1 writes the checkpoint, r2 and r3 add entries 0 and 1 to generation 1,
    // r4 writes a new checkpoint and starts generation 2, and r5 is its entry 0.
    const std::vector<std::vector<std::string>> rest{
        {"checkpoint", "tail"}, {"tail/1/00000000"}, {"tail/1/00000001"}, {"checkpoint", "tail"}, {"tail/2/00000000"}};
    for (std::size_t i = 0; i < batches.size(); ++i) {
      // The first two names of a batch, the record and its month marker, are skipped.
      EXPECT_EQ(std::vector<std::string>(batches[i].begin() + 2, batches[i].end()), rest[i]) << i;
    }
    // As a start after a crash finds them: the checkpoint of four, the
    // fifth in the tail, the older generation's entries gone.
    auto cp = LoadCheckpoint(*store);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->Workspace.RequestCount, 4);
    CheckpointTail tail;
    std::int64_t entries = 0;
    // Checkpoint and tail are added up: four requests from the one and a single entry from the
    // other make five.
    auto totals = LoadTotals(*store, tail, entries);
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->Workspace.RequestCount, 5);
    EXPECT_EQ(tail.Generation, 2);
    EXPECT_EQ(entries, 1);
    // Removing old entries is not a save and so leaves no mark in the batches; listing the prefix
    // shows it.
    auto older = persist::As<persist::Lister>(store)->List("tail/1/");
    ASSERT_TRUE(older);
    EXPECT_TRUE(older->empty());
    (void)h.Stop();
  }
  auto store = Open();
  // The clock has not moved since r4, so r6 writes the checkpoint because of the restart and not
  // because an interval has passed.
  Harness again(store, clock);
  EXPECT_EQ(again.actor().Totals().Workspace.RequestCount, 5);
  ASSERT_EQ(again.Record(Rec("r6")), "ok");  // the first record after a start writes the checkpoint
  auto cp = LoadCheckpoint(*store);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Workspace.RequestCount, 6);
}

// Runs each TEST_P above once per backend. A name added here must be one that persist::New accepts
// as Backend.
INSTANTIATE_TEST_SUITE_P(Backends, AIStatsTest, ::testing::Values("fs", "leveldb"));

// A checkpoint or tail document that cannot be read keeps the service up
// failed (before, it counted on from empty totals and wrote them over the
// stored ones at the stop): its calls, a record included, answer the cause
// naming the file, and neither they nor the stop write anything.
TEST(AIStatsLoad, AnUnreadableCheckpointFailsTheServiceAndIsNeverWrittenOver) {
  KeepRecordsRaw();
  for (std::string_view name : {kCheckpointKey, kTailKey}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / kStorePrefix;
    // The fs backend keeps a document as its name plus .json below the store's prefix, so the
    // damaged file can be placed without opening a store.
    const std::string file = (folder / (std::string(name) + ".json")).string();
    persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
      auto store = persist::New({.Backend = "fs", .DataDir = dir.path(), .Prefix = std::string(kStorePrefix)});
      ASSERT_TRUE(store);
      Harness h(*store);
      // The three calls run in this order before the first check, a write ahead of two reads, and
      // each has to answer the same cause.
      for (const std::string& err : {h.Record(Rec("r1")), h.Call(kCallQuery, domain::AIStatsQueryReq{}, "admin"),
                                     h.Call(kCallCostList, domain::AIStatsCostListReq{}, "admin")}) {
        persist::document::testing::ExpectCause(err, cause);
      }
      (void)h.Stop();
    });
    // The one entry is the damaged file itself. A record, a month marker or any other document
    // written by a call or the stop would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// A refused save leaves the totals as they were, so the caller's retry
// counts the record once. A plain file stands where the month's folder
// belongs: no account may write below it, root included.
TEST(AIStatsSave, ARefusedSaveCountsNothingAndTheRetryCountsOnce) {
  KeepRecordsRaw();
  TempDir dir;
  const fs::path records = fs::path(dir.path()) / kStorePrefix / "records";
  fs::create_directories(records);
  persist::testing::WriteFile((records / "2024-03").string(), "in the way");
  auto store = persist::New({.Backend = "fs", .DataDir = dir.path(), .Prefix = std::string(kStorePrefix)});
  ASSERT_TRUE(store);
  Harness h(*store);
  AIStatsRecord r = Rec("r1");
  r.SessionID = "s";
  r.Provider = "p";
  r.Model = "m";
  EXPECT_NE(h.Record(r), "ok");
  Checkpoint t = h.actor().Totals();
  EXPECT_EQ(t.Workspace.RequestCount, 0);
  // The record names a workspace, session, provider and model, so an addition made before the save
  // failed would show in one of these maps.
  EXPECT_TRUE(t.WorkspaceMap.empty() && t.Session->empty() && t.Provider.empty() && t.Model.empty());
  EXPECT_EQ(h.actor().RecentCount(), 0u);
  EXPECT_EQ(h.Logged(), (std::vector<std::string>{"error aistats: saveAll record failed"}));

  // With the plain file gone the month's folder can be created, and the same record is sent again
  // unchanged.
  fs::remove(records / "2024-03");
  ASSERT_EQ(h.Record(r), "ok");
  t = h.actor().Totals();
  // A count of 2 here would mean that the refused attempt had been added as well.
  EXPECT_EQ(t.Workspace.RequestCount, 1);
  EXPECT_EQ(Query(t, "model", "p/m").RequestCount, 1);
  auto cp = LoadCheckpoint(**store);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Workspace.RequestCount, 1);
}

}  // namespace
}  // namespace quillnest::aistats
