#include "pkg/actor/aimanager/api.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/testing/manager_client.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "pkg/persist/testing/test_support.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aimanager {
namespace {

using domain::AIManagerAggregatorConfigureReq;
using domain::AIManagerProviderConfigureReq;
using domain::ManualCallableUnit;
using persist::testing::Exists;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using testing::DocPath;
using testing::Manager;
using testing::Push;

AIManagerProviderConfigureReq HealthProvider(std::string name, std::vector<std::string> models) {
  AIManagerProviderConfigureReq r{};
  r.Name = std::move(name);
  r.Kind = "openai";
  r.Endpoint = "http://127.0.0.1:1/v1";
  for (std::string& m : models) r.Models.push_back(domain::ProviderModel{.Name = std::move(m)});
  return r;
}

std::vector<domain::AICallableUnitView> HealthList(Manager& m) {
  return m.Call<domain::AIManagerUnitHealthListResp>(kCallUnitHealthList, {}, "user")->Items;
}

// Pushes of the pool configuration received so far, by pool id.
int ConfigPushes(const Manager& m, std::string_view pool) {
  int n = 0;
  for (const Push& p : m.pushes->Snapshot()) n += p.call_id == kCallAggregatorConfigApply && p.config.ID == pool;
  return n;
}

// How many pool actors have taken a version push.
std::size_t PoolsThatTookAVersion(const Manager& m) {
  std::set<std::string> actors;
  for (const Push& p : m.pushes->Snapshot()) {
    if (p.call_id == kCallAggregatorConfigVersion) actors.insert(p.actor_id);
  }
  return actors.size();
}

// Waits (a bounded while) until `ok` holds.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

TEST(UnitHealthProjection, ReadsOneSnapshot) {
  const std::int64_t now = 1'000'000;
  auto entry = [](std::string provider, std::string model, std::string_view state, std::string reason,
                  std::int64_t until) {
    llmclient::UnitHealthSnapshot u;
    u.provider = std::move(provider);
    u.model = std::move(model);
    u.state = std::string(state);
    u.reason = std::move(reason);
    if (until > 0) u.cooldown_until = zarvo::base::Time::Unix(until);
    return std::pair{llmclient::UnitKey(u.provider, u.model), u};
  };
  const HealthTable table{entry("p", "cool", llmclient::unit_state::kCoolingDown, "rate_limit", now + 60),
                          entry("p", "later", llmclient::unit_state::kCoolingDown, "availability", now + 90),
                          entry("p", "over", llmclient::unit_state::kCoolingDown, "rate_limit", now - 1),
                          entry("q", "ok", llmclient::unit_state::kHealthy, "", 0),
                          entry("r", "off", llmclient::unit_state::kDisabled, "authentication_failed", 0),
                          entry("r", "cool", llmclient::unit_state::kCoolingDown, "rate_limit", now + 60)};
  struct Case {
    std::string provider, model;  // no model: the provider's projection
    HealthProjection want;
  };
  const Case cases[] = {
      {"p", "cool", {"cooling_down", "rate_limit", "cooldown", now + 60}},
      {"p", "over", {}},  // an ended cooldown is over
      {"p", "none", {}},
      {"q", "ok", {}},
      {"r", "off", {"disabled", "authentication_failed", "manual_or_balance_refresh", 0}},
      {"p", "", {"cooling_down", "", "cooldown", now + 90}},  // the latest end
      {"q", "", {}},
      {"r", "", {"disabled", "authentication_failed", "manual_or_balance_refresh", 0}},  // disabled wins
  };
  for (const Case& c : cases) {
    const HealthProjection got = c.model.empty() ? ProviderHealthProjection(table, c.provider, now)
                                                 : UnitHealthProjection(table, c.provider, c.model, now);
    EXPECT_EQ(got.state, c.want.state) << c.provider << "::" << c.model;
    if (!c.model.empty() || c.want.state != "cooling_down") {
      EXPECT_EQ(got.reason, c.want.reason) << c.provider;
    }
    EXPECT_EQ(got.recovery, c.want.recovery) << c.provider << "::" << c.model;
    EXPECT_EQ(got.cooldown_until, c.want.cooldown_until) << c.provider << "::" << c.model;
  }
}

// The first report that turns a provider unhealthy pushes the pools that
// use it and the automatic pool; reports while it stays unhealthy push
// nothing, and cooldowns never rewrite the document.
TEST(UnitHealthReports, FirstTurnToUnhealthyPushesItsPoolsAndSystemOnce) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, HealthProvider("p", {"m1", "m2"})), "ok");
  ASSERT_EQ(m.Err(kCallProviderConfigure, HealthProvider("q", {"x"})), "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{
                      .ID = "uses-p", .Name = "P", .Units = {{.Model = "m1", .ProviderName = "p"}}}),
            "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{
                      .ID = "uses-q", .Name = "Q", .Units = {{.Model = "x", .ProviderName = "q"}}}),
            "ok");
  // A new pool registers its calls only when it has started, so its first
  // configuration push may have been refused (the manager then sends the
  // version again until the pool takes it) or may still be on its way.
  // Once all three pools have taken a version, every later push arrives;
  // the first ones are counted as "at most one".
  ASSERT_TRUE(Eventually([&] { return PoolsThatTookAVersion(m) == 3; }));
  const int p_before = ConfigPushes(m, "uses-p");
  const int system_before = ConfigPushes(m, "system");
  std::filesystem::remove(DocPath(tmp));

  // Without a model the failure lands on every model of the provider.
  const ReportProviderFailureReq limited{.ProviderName = "p", .StatusCode = 429, .RetryAfter = 10};
  const std::int64_t version = m.Version();
  auto first = m.Call<ReportProviderFailureResp>(kCallProviderReportFailure, limited);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Ok);
  const std::int64_t now = zarvo::base::Time::Now().UnixSeconds();
  // The provider's retry-after is the rest.
  EXPECT_NEAR(static_cast<double>(first->CooldownUntil), static_cast<double>(now + 10), 2);
  EXPECT_EQ(m.Version(), version + 2);  // the pool of p and the automatic pool
  // Pushes made while the providers were configured may still be arriving,
  // so the automatic pool's count is a lower bound.
  EXPECT_TRUE(Eventually(
      [&] { return ConfigPushes(m, "uses-p") >= p_before + 1 && ConfigPushes(m, "system") > system_before; }));
  EXPECT_LE(ConfigPushes(m, "uses-p"), 2);  // its first push and this one
  EXPECT_LE(ConfigPushes(m, "uses-q"), 1);  // its first push only
  std::vector<domain::AICallableUnitView> rows = HealthList(m);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "p::m1");
  EXPECT_EQ(rows[1].ID, "p::m2");
  EXPECT_EQ(rows[1].HealthState, "cooling_down");
  EXPECT_EQ(rows[1].HealthReason, "rate_limit");
  EXPECT_EQ(rows[1].RecoveryMode, "cooldown");
  EXPECT_EQ(rows[1].CooldownUntil, first->CooldownUntil);
  EXPECT_EQ(m.Providers()[0].HealthState, "cooling_down");

  ASSERT_TRUE(m.Call<ReportProviderFailureResp>(kCallProviderReportFailure, limited));
  ASSERT_TRUE(m.Call<ReportProviderFailureResp>(kCallProviderReportSuccess, limited));
  EXPECT_EQ(m.Version(), version + 2);
  // No disabled state changed, so nothing was written.
  EXPECT_FALSE(Exists(DocPath(tmp)));

  // Empty provider names change nothing.
  auto empty =
      m.Call<ReportProviderFailureResp>(kCallProviderReportFailure, ReportProviderFailureReq{.StatusCode = 401});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Ok);
  EXPECT_EQ(HealthList(m).size(), 2u);
}

// A 401 disables every unit of the provider; a success does not bring it
// back, a restart keeps it, and only the administrator's reset clears it.
TEST(UnitHealthReports, AnAuthenticationFailureDisablesUntilResetAcrossRestarts) {
  TempDir tmp;
  {
    Manager m(tmp.path());
    ASSERT_EQ(m.Err(kCallProviderConfigure, HealthProvider("p", {"m1", "m2"})), "ok");
    ASSERT_TRUE(m.Call<ReportProviderFailureResp>(kCallProviderReportFailure,
                                                  ReportProviderFailureReq{.ProviderName = "p", .StatusCode = 401}));
    ASSERT_TRUE(m.Call<ReportProviderFailureResp>(kCallProviderReportSuccess,
                                                  ReportProviderFailureReq{.ProviderName = "p", .Model = "m1"}));
    // Written at once, without waiting for the stop.
    const std::string doc = ReadFile(DocPath(tmp));
    EXPECT_NE(doc.find(R"("health":{"p":{"state":"disabled","reason":"authentication_failed")"), std::string::npos)
        << doc;
    m.Stop();
  }
  // A new process starts with an empty table.
  llmclient::ClearProvider("p");
  Manager m(tmp.path());
  std::vector<domain::AICallableUnitView> rows = HealthList(m);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.HealthState, "disabled") << row.ID;
    EXPECT_EQ(row.HealthReason, "authentication_failed") << row.ID;
    EXPECT_EQ(row.RecoveryMode, "manual_or_balance_refresh") << row.ID;
  }
  EXPECT_EQ(m.Providers()[0].HealthState, "disabled");

  const domain::AIManagerProviderResetHealthReq reset{.ProviderName = "p"};
  EXPECT_EQ(m.Err(kCallProviderResetHealth, reset, "user"), R"(forbidden: requires admin role, got "user")");
  auto missing = m.Call<domain::AIManagerProviderResetHealthResp>(kCallProviderResetHealth,
                                                                  domain::AIManagerProviderResetHealthReq{});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Error, "providerName is required");
  auto done = m.Call<domain::AIManagerProviderResetHealthResp>(kCallProviderResetHealth, reset);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->Ok);
  EXPECT_TRUE(HealthList(m).empty());
  // The automatic pool's actor is told to forget the provider.
  EXPECT_TRUE(Eventually([&] {
    for (const Push& p : m.pushes->Snapshot()) {
      if (p.call_id == kCallAggregatorProviderHealthReset && p.provider == "p") return true;
    }
    return false;
  }));
  EXPECT_EQ(ReadFile(DocPath(tmp)).find("\"health\""), std::string::npos);
}

// The registry name of a store over plain files whose next writes fail
// while FlakyWrites() is above 0, one for each.
constexpr std::string_view kFlakyBackend = "aimanager-test-flaky";

std::atomic<int>& FlakyWrites() {
  static std::atomic<int> left{0};
  return left;
}

class FlakyStore final : public persist::Persist {
 public:
  explicit FlakyStore(std::shared_ptr<persist::Persist> inner) : inner_(std::move(inner)) {}
  Status Delete(std::string_view name) override { return inner_->Delete(name); }
  Status Load(std::string_view name, zarvo::transport::ValueRef target) override { return inner_->Load(name, target); }
  Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    int left = FlakyWrites().load();
    while (left > 0 && !FlakyWrites().compare_exchange_weak(left, left - 1)) {}
    if (left > 0) return zarvo::base::Fail(zarvo::base::Error("flaky store: write refused"));
    return inner_->Save(name, value);
  }

 private:
  const std::shared_ptr<persist::Persist> inner_;
};

void RegisterFlakyBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    using StoreResult = Result<std::shared_ptr<persist::Persist>>;
    persist::RegisterBackend(kFlakyBackend, [](const persist::PersistConfig& c) -> StoreResult {
      persist::PersistConfig files = c;
      files.Backend = std::string(persist::kFSBackend);
      StoreResult inner = persist::New(files);
      if (!inner) return inner;
      return std::shared_ptr<persist::Persist>(std::make_shared<FlakyStore>(std::move(*inner)));
    });
  });
}

// A disabled state whose write failed is not taken as stored: the next
// report writes it, so it survives a restart from what the store then
// holds, even one that follows without a save at stop.
TEST(UnitHealthReports, ADisabledStateWhoseWriteFailedIsWrittenByTheNextReport) {
  RegisterFlakyBackend();
  TempDir tmp;
  Manager m(tmp.path(), [](Options& o) { o.store.Backend = std::string(kFlakyBackend); });
  ASSERT_EQ(m.Err(kCallProviderConfigure, HealthProvider("flaky", {"m1", "m2"})), "ok");
  FlakyWrites() = 1;
  ASSERT_TRUE(m.Call<ReportProviderFailureResp>(kCallProviderReportFailure,
                                                ReportProviderFailureReq{.ProviderName = "flaky", .StatusCode = 401}));
  EXPECT_EQ(FlakyWrites(), 0) << "the state's write was tried";
  EXPECT_EQ(ReadFile(DocPath(tmp)).find("\"health\""), std::string::npos);

  // The next report changes nothing in the table, and still writes.
  ASSERT_TRUE(m.Call<ReportProviderFailureResp>(kCallProviderReportSuccess,
                                                ReportProviderFailureReq{.ProviderName = "flaky", .Model = "m1"}));
  const std::string doc = ReadFile(DocPath(tmp));
  EXPECT_NE(doc.find(R"("health":{"flaky":{"state":"disabled","reason":"authentication_failed")"), std::string::npos)
      << doc;

  // A new process on a copy of the store (the running manager writes again
  // when it stops) starts with the provider disabled.
  TempDir copy;
  std::filesystem::copy(tmp.path(), copy.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  llmclient::ClearProvider("flaky");
  Manager restarted(copy.path());
  const std::vector<domain::AICallableUnitView> rows = HealthList(restarted);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.HealthState, "disabled") << row.ID;
  llmclient::ClearProvider("flaky");
}

TEST(UnitHealthReports, ProbeResultsAreStoredOnTheModel) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, HealthProvider("p", {"m"})), "ok");
  const std::int64_t version = m.Version();
  using Req = domain::AIManagerProviderRecordProbeReq;
  struct Case {
    Req req;
    std::string want_error;  // empty: Ok
    std::string state, probe_error;
    std::int32_t latency = 0;
  };
  const std::string long_line(300, 'x');
  const Case cases[] = {
      {{.ProviderName = "p", .Model = ""}, "providerName and model are required"},
      {{.ProviderName = "nope", .Model = "m"}, "provider not found"},
      {{.ProviderName = "p", .Model = "nope"}, "model not found"},
      {{.ProviderName = "p", .Model = "m", .Ok = true, .LatencyMs = 120, .Error = "ignored"}, "", "ok", "", 120},
      {{.ProviderName = "p", .Model = "m", .Ok = false, .LatencyMs = 5, .Error = long_line + "\nsecond line"},
       "",
       "failed",
       std::string(200, 'x'),
       0},
  };
  for (const Case& c : cases) {
    auto got = m.Call<domain::AIManagerProviderRecordProbeResp>(kCallProviderRecordProbe, c.req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Ok, c.want_error.empty()) << c.want_error;
    EXPECT_EQ(got->Error, c.want_error);
    if (!c.want_error.empty()) continue;
    const domain::ProviderModel model = m.Providers()[0].Models[0];
    EXPECT_EQ(model.ProbeState, c.state);
    EXPECT_EQ(model.ProbeError, c.probe_error);
    EXPECT_EQ(model.ProbeLatencyMs, c.latency);
    EXPECT_GT(model.ProbeAt, 0);
  }
  EXPECT_EQ(m.Err(kCallProviderRecordProbe, Req{.ProviderName = "p", .Model = "m", .Ok = true}, "user"),
            R"(forbidden: requires admin role, got "user")");
  EXPECT_EQ(m.Version(), version);
}

TEST(UnitHealthReports, AssignmentsCountTheLatestProviderOfEachSlot) {
  TempDir tmp;
  Manager m(tmp.path());
  const ProviderAssignReq assigns[] = {
      {"agent", "chat", "a"}, {"agent", "chat", "b"}, {"agent", "", "a"}, {"", "chat", "a"}, {"other", "chat", ""}};
  for (const ProviderAssignReq& r : assigns) {
    auto got = m.Call<ReportProviderFailureResp>(kCallProviderAssign, r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Ok);
  }
  auto counts = m.Call<ProviderAssignmentsResp>(kCallProviderAssignments, {});
  ASSERT_TRUE(counts) << counts.error().Text();
  const std::map<std::string, zarvo::schema::Int> want{{"a", 1}, {"b", 1}};
  EXPECT_EQ(counts->Counts, want);
}

// Inside a disable window every model of the provider is listed as
// resting until the window's end, except units already disabled.
TEST(UnitHealthList, DisableWindowsListEveryModel) {
  TempDir tmp;
  Manager m(tmp.path());
  AIManagerProviderConfigureReq p = HealthProvider("w", {"a", "b"});
  p.DisableWindows = {{.Start = "00:00", .End = "00:00"}};  // all day, every day
  ASSERT_EQ(m.Err(kCallProviderConfigure, p), "ok");
  llmclient::UpstreamError forbidden;
  forbidden.status_code = 403;
  const zarvo::base::Error denied = forbidden.ToError();
  llmclient::RecordFailure("w", "b", &denied);
  std::vector<domain::AICallableUnitView> rows = HealthList(m);
  ASSERT_EQ(rows.size(), 2u);
  const std::int64_t end = rows[0].DisableUntil;
  EXPECT_GT(end, zarvo::base::Time::Now().UnixSeconds());
  EXPECT_EQ(rows[0].ID, "w::a");
  EXPECT_EQ(rows[0].HealthState, "cooling_down");
  EXPECT_EQ(rows[0].HealthReason, "disable_window");
  EXPECT_EQ(rows[0].CooldownReason, "");
  EXPECT_EQ(rows[0].CooldownUntil, end);
  EXPECT_EQ(rows[1].ID, "w::b");
  EXPECT_EQ(rows[1].HealthState, "disabled");
  EXPECT_EQ(rows[1].HealthReason, "authorization_failed");
  EXPECT_EQ(rows[1].DisableUntil, 0);
}

}  // namespace
}  // namespace quillnest::aimanager
