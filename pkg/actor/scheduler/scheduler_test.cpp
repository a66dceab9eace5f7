#include "pkg/actor/scheduler/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::scheduler {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::ProjectExecuteTimerCardReq;
using domain::SchedulerEntryInfo;
using domain::SchedulerListResp;
using domain::SchedulerRegisterReq;
using domain::SchedulerSetEnabledReq;
using domain::SchedulerUnregisterReq;
using domain::TimerSchedule;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;
using wendrel::concurrency::testing::FakeClock;

// The machine's zone (Tokyo, +09:00 all year) differs from every zone the
// entries name; lists show times in it.
const bool kListZone = (setenv("TZ", "Asia/Tokyo", 1), true);

constexpr std::string_view kSchedulerID = "0123456789abcdef0123456789abcdef";
// The recording project, the one that never answers, and a project id no
// actor has.
constexpr std::string_view kProject = "11111111111111111111111111111111";
constexpr std::string_view kSilent = "22222222222222222222222222222222";
constexpr std::string_view kAbsent = "33333333333333333333333333333333";

zb::Time Instant(std::string_view rfc3339) { return zb::Time::ParseRFC3339(rfc3339).value(); }
// Sunday, 08:59:58 in New York, the day its summer time began (07:00Z).
const zb::Time kStart = Instant("2027-03-14T12:59:58Z");

// What a fake project received, by card.
class Received {
 public:
  void Add(const ProjectExecuteTimerCardReq& req) {
    std::lock_guard lk(mu_);
    reqs_.push_back(req);
  }
  int Count(std::string_view card) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& r : reqs_) n += r.CardID == card ? 1 : 0;
    return n;
  }
  std::vector<ProjectExecuteTimerCardReq> All() const {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  // Waits until `card` has been received at least `n` times.
  bool AwaitCount(std::string_view card, int n) const {
    return wt::Eventually([&] { return Count(card) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<ProjectExecuteTimerCardReq> reqs_;
};

// A container whose root spawns the scheduler on a store in `dir` and the
// wheel on `clock`, a project that records every "project.execute_timer_card"
// and one that takes it and never answers.
class Harness {
 public:
  Harness(const std::string& dir, FakeClock& clock) {
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = std::string(kStorePrefix)};
    o.clock = &clock;
    auto root = wendrel::app::WithRootActor([o, received = received_, silent = silent_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, received, silent](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props scheduler([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(scheduler.WithID(*wendrel::id::Parse(kSchedulerID)), "scheduler"); !made) {
          return zb::Fail(made.error());
        }
        auto project = [&](std::string_view id, std::string name, wa::Handler handler) -> zb::Status {
          wa::Props p = wt::Scripted(name, std::make_shared<wt::Journal>(), [handler](wt::ScriptedActor& a) {
            a.on_start = [handler](const wa::ContextPtr& c) { return c->Register(kCallExecuteTimerCard, handler); };
          });
          if (auto made = ctx->Spawn(p.WithID(*wendrel::id::Parse(id)), name); !made) return zb::Fail(made.error());
          return {};
        };
        if (zb::Status st =
                project(kProject, "project",
                        [received](const wa::PureContextPtr&, ProjectExecuteTimerCardReq req) -> zb::Status {
                          received->Add(req);
                          return {};
                        });
            !st) {
          return st;
        }
        return project(kSilent, "silent",
                       [silent](const wa::PureContextPtr& c, ProjectExecuteTimerCardReq req) -> zb::Status {
                         silent->Add(req);
                         c->Lifecycle()->Done().Wait();  // never answers while the project runs
                         return {};
                       });
      };
      return r;
    });
    auto hook = wendrel::app::WithLogHook(
        [logged = logged_](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& f) {
          if (!message.starts_with("scheduler: ")) return;
          std::string line = fmt::format("{} {}", level, message);
          for (const char* key : {"project", "card", "error"}) {
            auto it = f.find(key);
            if (it != f.end() && it->second.Get<std::string>())
              line += fmt::format(" {}={}", key, *it->second.Get<std::string>());
          }
          logged->Add(std::move(line));
        });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook});
    scheduler_ = app()->LookupService(kServiceName);
    EXPECT_TRUE(scheduler_ != nullptr);
  }

  // The error text of a call ("ok" on success; a call without a reply
  // ends with the end of its stream).
  std::string Err(std::string_view call_id, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(call_id, payload);
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  std::string Register(std::string_view card, TimerSchedule schedule, std::string_view project = kProject) {
    return Err(kCallRegister, SchedulerRegisterReq{std::string(project), std::string(card), std::move(schedule)});
  }
  SchedulerListResp List() {
    zb::Result<zs::Any> v = Invoke(kCallList, domain::SchedulerListReq{});
    EXPECT_TRUE(v) << v.error().Text();
    SchedulerListResp out;
    if (!v) return out;
    std::string json;
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(*v);
    }
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out));
    return out;
  }
  // A reply decoded through its JSON form, as the page reads it.
  template <class T>
  T Decode(const zs::Any& v) {
    std::string json;
    if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(v);
    }
    T out;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }
  // The check's fire times, or its error text.
  std::vector<std::string> Check(TimerSchedule schedule, std::string* err) {
    zb::Result<zs::Any> v = Invoke(kCallCheck, SchedulerCheckReq{std::move(schedule)});
    if (!v) {
      *err = wt::WithoutHandlerErrorPrefix(v.error().Text());
      return {};
    }
    err->clear();
    return Decode<SchedulerFireTimes>(*v).NextFireTimes;
  }
  std::map<std::string, std::vector<std::string>> Upcoming(std::string_view project = kProject) {
    zb::Result<zs::Any> v = Invoke(kCallUpcoming, SchedulerUpcomingReq{std::string(project)});
    EXPECT_TRUE(v) << v.error().Text();
    std::map<std::string, std::vector<std::string>> out;
    if (!v) return out;
    for (SchedulerUpcomingEntry& e : Decode<SchedulerUpcomingResp>(*v).Entries) out[e.CardID] = e.NextFireTimes;
    return out;
  }
  // The listed entry of a card of the recording project.
  std::optional<SchedulerEntryInfo> Listed(std::string_view card, std::string_view project = kProject) {
    for (SchedulerEntryInfo& e : List().Entries) {
      if (e.CardID == card && e.ProjectID == project) return e;
    }
    return std::nullopt;
  }

  std::shared_ptr<wendrel::app::App> app() const { return booted_->app; }
  const std::shared_ptr<Received>& received() const { return received_; }
  const std::shared_ptr<Received>& silent() const { return silent_; }
  const std::shared_ptr<wt::Journal>& logged() const { return logged_; }
  int LogCount(const std::string& line) const { return logged_->Count(line); }
  bool AwaitLogCount(const std::string& line, int n) const {
    return wt::Eventually([&] { return logged_->Count(line) >= n; });
  }

 private:
  zb::Result<zs::Any> Invoke(std::string_view call_id, const zs::Any& payload) {
    return app()->InvokeAsCaller(nullptr, scheduler_, call_id, payload)->Final(wendrel::concurrency::Background());
  }

  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  std::shared_ptr<Received> silent_ = std::make_shared<Received>();
  std::shared_ptr<wt::Journal> logged_ = std::make_shared<wt::Journal>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr scheduler_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  std::string DocPath() const {
    return (std::filesystem::path(dir_.path()) / kStorePrefix / (std::string(kSchedulerID) + ".json")).string();
  }
  // Moves the wheel's clock on a little past `d`, so a node due at its end
  // has fired.
  void Advance(std::chrono::milliseconds d) { clock_.Advance(d + 50ms); }
  static std::string Key(std::string_view card) { return EntryKey(kProject, card); }

  TempDir dir_;
  FakeClock clock_{kStart};
};

TEST_F(SchedulerTest, ListShowsEachEntrysNextFireInTheMachinesZone) {
  Harness h(dir_.path(), clock_);
  const struct {
    TimerSchedule schedule;
    std::string next;  // empty: none shown
  } cases[] = {
      // New York's 09:00 on the day it moved to summer time: 13:00Z.
      {{.Cron = "0 9 * * *", .Timezone = "America/New_York", .Enabled = true}, "2027-03-14T22:00:00+09:00"},
      // Berlin is still on winter time: 08:00Z, passed today.
      {{.Cron = "0 9 * * *", .Timezone = "Europe/Berlin", .Enabled = true}, "2027-03-15T17:00:00+09:00"},
      {{.Cron = "0 18 * * 1,3,5", .Timezone = "UTC", .Enabled = true}, "2027-03-16T03:00:00+09:00"},
      // The last Friday of March.
      {{.Cron = "0 12 * * 5L", .Timezone = "UTC", .Enabled = true}, "2027-03-26T21:00:00+09:00"},
      // No zone: the machine's.
      {{.Cron = "0 23 * * *", .Enabled = true}, "2027-03-14T23:00:00+09:00"},
      {{.Expression = "every 30 minutes", .Enabled = true}, "2027-03-14T22:29:58+09:00"},
      {{.Expression = "at 2027-03-14 10:00:00", .Timezone = "America/New_York", .Enabled = true},
       "2027-03-14T23:00:00+09:00"},
      {{.Cron = "0 9 * * *", .Enabled = false}, ""},
      {{.Timezone = "UTC", .Enabled = true}, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(h.Register(fmt::format("scheduler:c{}", i), cases[i].schedule), "ok") << i;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto e = h.Listed(fmt::format("scheduler:c{}", i));
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->NextFireAt, cases[i].next) << i;
    EXPECT_EQ(e->Schedule.Cron, cases[i].schedule.Cron) << i;
    EXPECT_EQ(e->Schedule.Enabled, cases[i].schedule.Enabled) << i;
  }
  EXPECT_EQ(h.List().Entries.size(), std::size(cases));
}

TEST_F(SchedulerTest, CheckAnswersTheNextFiveFireTimesOrTheArmingsRefusal) {
  Harness h(dir_.path(), clock_);
  const struct {
    TimerSchedule schedule;
    std::vector<std::string> want;
    std::string want_err;
  } cases[] = {
      {{.Expression = "every 1 minutes", .Enabled = true},
       {"2027-03-14T13:00:58Z", "2027-03-14T13:01:58Z", "2027-03-14T13:02:58Z", "2027-03-14T13:03:58Z",
        "2027-03-14T13:04:58Z"}},
      // New York's 09:00 across the day its summer time began, in UTC.
      {{.Cron = "0 9 * * *", .Timezone = "America/New_York", .Enabled = true},
       {"2027-03-14T13:00:00Z", "2027-03-15T13:00:00Z", "2027-03-16T13:00:00Z", "2027-03-17T13:00:00Z",
        "2027-03-18T13:00:00Z"}},
      {{.Cron = "0 12 * * 5L", .Timezone = "UTC", .Enabled = true},
       {"2027-03-26T12:00:00Z", "2027-04-30T12:00:00Z", "2027-05-28T12:00:00Z", "2027-06-25T12:00:00Z",
        "2027-07-30T12:00:00Z"}},
      {{.Expression = "at 2027-03-14 10:00:00", .Timezone = "America/New_York", .Enabled = true},
       {"2027-03-14T14:00:00Z"}},
      // Checked though disabled, and then nothing fires.
      {{.Expression = "every 1 minutes", .Enabled = false}, {}},
      {{.Timezone = "UTC", .Enabled = true}, {}},
      {{.Expression = "every 1 fortnight", .Enabled = true},
       {},
       "scheduler: expression \"every 1 fortnight\": scheduler: unsupported expression: \"every 1 fortnight\""},
      {{.Expression = "every 0 minutes", .Enabled = true},
       {},
       "scheduler: expression \"every 0 minutes\": non-positive interval"},
      {{.Cron = "0 9 * *", .Enabled = false}, {}, "scheduler: cron \"0 9 * *\": cron: expected 5 fields, got 4"},
      {{.Cron = "0 9 * * *", .Timezone = "Mars/Olympus", .Enabled = true}, {}, "scheduler: bad timezone"},
  };
  for (const auto& c : cases) {
    std::string err;
    const std::vector<std::string> got = h.Check(c.schedule, &err);
    if (c.want_err.empty()) {
      EXPECT_EQ(err, "") << c.schedule.Cron << c.schedule.Expression;
    } else {
      EXPECT_TRUE(err.starts_with(c.want_err)) << err;
    }
    EXPECT_EQ(got, c.want) << c.schedule.Cron << c.schedule.Expression;
  }
  // Nothing was registered.
  EXPECT_TRUE(h.List().Entries.empty());
}

TEST_F(SchedulerTest, UpcomingListsAProjectsEntriesFromTheirArmedNextFire) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Register("scheduler:i", {.Expression = "every 1 minutes", .Enabled = true}), "ok");
  ASSERT_EQ(h.Register("scheduler:c", {.Cron = "30 13 * * *", .Timezone = "UTC", .Enabled = true}), "ok");
  ASSERT_EQ(h.Register("scheduler:off", {.Expression = "every 1 minutes", .Enabled = false}), "ok");
  ASSERT_EQ(h.Register("scheduler:theirs", {.Expression = "every 1 minutes", .Enabled = true}, kSilent), "ok");
  // Past the interval's first fire: its times keep the cadence it was
  // registered on, not one counted from now.
  Advance(60s);
  ASSERT_TRUE(h.received()->AwaitCount("scheduler:i", 1));
  const std::map<std::string, std::vector<std::string>> want = {
      {"scheduler:i",
       {"2027-03-14T13:01:58Z", "2027-03-14T13:02:58Z", "2027-03-14T13:03:58Z", "2027-03-14T13:04:58Z",
        "2027-03-14T13:05:58Z"}},
      {"scheduler:c",
       {"2027-03-14T13:30:00Z", "2027-03-15T13:30:00Z", "2027-03-16T13:30:00Z", "2027-03-17T13:30:00Z",
        "2027-03-18T13:30:00Z"}},
      {"scheduler:off", {}},
  };
  EXPECT_EQ(h.Upcoming(), want);
  EXPECT_EQ(h.Upcoming(kAbsent).size(), 0u);
}

TEST_F(SchedulerTest, AFireReachesTheProjectAndASilentProjectHoldsUpNoOtherEntry) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Register("scheduler:a", {.Expression = "every 1 second", .Enabled = true}), "ok");
  ASSERT_EQ(h.Register("scheduler:b", {.Expression = "every 1 second", .Enabled = true}, kSilent), "ok");
  ASSERT_EQ(h.Register("scheduler:ny", {.Cron = "0 9 * * *", .Timezone = "America/New_York", .Enabled = true}), "ok");
  for (int i = 1; i <= 3; ++i) {
    Advance(1s);
    ASSERT_TRUE(h.received()->AwaitCount("scheduler:a", i)) << i;
  }
  // The New York entry came due at 13:00:00Z, within the second second.
  EXPECT_TRUE(h.received()->AwaitCount("scheduler:ny", 1));
  EXPECT_TRUE(h.silent()->AwaitCount("scheduler:b", 3));
  for (const ProjectExecuteTimerCardReq& r : h.received()->All()) EXPECT_EQ(r.ProjectID, kProject);
  EXPECT_EQ(h.silent()->All().front().ProjectID, kSilent);
  EXPECT_EQ(h.LogCount("info scheduler: fire project=" + std::string(kSilent) + " card=scheduler:b"), 3);
}

// Far more entries due in one second than the owner lane queues: every
// fire still reaches the project.
TEST_F(SchedulerTest, ABurstOfDueEntriesLosesNoFire) {
  constexpr int kBurst = 1000;
  std::string doc = R"({"entries":[)";
  for (int i = 0; i < kBurst; ++i) {
    doc += fmt::format(R"({}{{"projectId":"{}","cardId":"scheduler:{}","schedule":{{"Cron":"0 9 * * *",)"
                       R"("Timezone":"America/New_York","Enabled":true}}}})",
                       i > 0 ? "," : "", kProject, i);
  }
  WriteFile(DocPath(), doc + "]}");
  Harness h(dir_.path(), clock_);
  Advance(2s);
  EXPECT_TRUE(wt::Eventually([&] { return h.received()->All().size() >= kBurst; }))
      << h.received()->All().size() << " of " << kBurst;
  EXPECT_EQ(h.received()->Count("scheduler:0"), 1);
  EXPECT_EQ(h.received()->Count("scheduler:999"), 1);
}

// A burst is checked in batches and sent from several jobs at once: each
// deliverable fire still reaches its project exactly once, and each one
// that cannot be delivered is logged, also when projects alternate.
TEST_F(SchedulerTest, ABurstAcrossProjectsSendsEachFireOnceAndLogsTheUndeliverable) {
  constexpr int kBurst = 600;
  const std::string projects[] = {std::string(kProject), std::string(kAbsent), "not-a-project-id"};
  std::string doc = R"({"entries":[)";
  for (int i = 0; i < kBurst; ++i) {
    doc += fmt::format(R"({}{{"projectId":"{}","cardId":"scheduler:{}","schedule":{{"Cron":"0 9 * * *",)"
                       R"("Timezone":"America/New_York","Enabled":true}}}})",
                       i > 0 ? "," : "", projects[i % 3], i);
  }
  WriteFile(DocPath(), doc + "]}");
  Harness h(dir_.path(), clock_);
  Advance(2s);
  EXPECT_TRUE(h.AwaitLogCount("error scheduler: project not found project=" + std::string(kAbsent), kBurst / 3));
  EXPECT_TRUE(h.AwaitLogCount(
      "error scheduler: invalid project id project=not-a-project-id error=zarvo/identity: invalid canonical id format",
      kBurst / 3));
  ASSERT_TRUE(wt::Eventually([&] { return h.received()->All().size() >= kBurst / 3; }));
  std::map<std::string, int> got;
  for (const ProjectExecuteTimerCardReq& r : h.received()->All()) ++got[r.CardID];
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst / 3));
  for (int i = 0; i < kBurst; i += 3) EXPECT_EQ(got[fmt::format("scheduler:{}", i)], 1) << i;
}

TEST_F(SchedulerTest, RefusedRegistrationsAreReturnedLoggedAndLeaveTheOldScheduleFiring) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Register("scheduler:k", {.Expression = "every 1 second", .Enabled = true}), "ok");
  const struct {
    TimerSchedule schedule;
    std::string error;
  } cases[] = {
      {{.Cron = "0 9 * * * *", .Enabled = true}, "scheduler: cron \"0 9 * * * *\": cron: expected 5 fields, got 6"},
      {{.Cron = "0 9 1 * 1", .Enabled = true},
       "scheduler: cron \"0 9 1 * 1\": cron: day of month and weekday cannot both be set"},
      {{.Expression = "every -5 minutes", .Enabled = true},
       "scheduler: expression \"every -5 minutes\": non-positive interval"},
      {{.Expression = "daily", .Enabled = true},
       "scheduler: expression \"daily\": scheduler: unrecognised expression: \"daily\""},
      {{.Expression = "at 2027-03-14 12:00:00", .Timezone = "UTC", .Enabled = true},
       "scheduler: expression \"at 2027-03-14 12:00:00\": scheduler: time 2027-03-14 12:00:00 is in the past"},
      {{.Cron = "0 9 * * *", .Timezone = "Mars/Olympus", .Enabled = true},
       "scheduler: bad timezone \"Mars/Olympus\": unknown time zone Mars/Olympus"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Register("scheduler:k", c.schedule), c.error);
    EXPECT_EQ(h.LogCount("warn scheduler: register failed project=" + std::string(kProject) +
                         " card=scheduler:k error=" + c.error),
              1)
        << c.error;
  }
  auto e = h.Listed("scheduler:k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Schedule.Expression, "every 1 second");
  EXPECT_FALSE(e->NextFireAt.empty());
  Advance(1s);
  EXPECT_TRUE(h.received()->AwaitCount("scheduler:k", 1));
}

TEST_F(SchedulerTest, RegisteringAKeyAgainStopsItsOldNode) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Register("scheduler:k", {.Expression = "every 2 seconds", .Enabled = true}), "ok");
  ASSERT_EQ(h.Register("scheduler:k", {.Cron = "0 0 1 1 *", .Timezone = "UTC", .Enabled = true}), "ok");
  // Armed after the replacement and due with the old node at every firing.
  ASSERT_EQ(h.Register("scheduler:s", {.Expression = "every 2 seconds", .Enabled = true}), "ok");
  for (int i = 1; i <= 3; ++i) {
    Advance(2s);
    ASSERT_TRUE(h.received()->AwaitCount("scheduler:s", i)) << i;
  }
  EXPECT_EQ(h.received()->Count("scheduler:k"), 0);
  auto e = h.Listed("scheduler:k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Schedule.Cron, "0 0 1 1 *");
  EXPECT_EQ(e->NextFireAt, "2028-01-01T09:00:00+09:00");
  EXPECT_EQ(h.List().Entries.size(), 2u);
}

// Every card edit registers its schedule again; an unchanged one keeps its
// cadence instead of starting its period over.
TEST_F(SchedulerTest, RegisteringAnUnchangedScheduleKeepsItsNode) {
  Harness h(dir_.path(), clock_);
  const TimerSchedule every10{.Expression = "every 10 seconds", .Enabled = true};
  ASSERT_EQ(h.Register("scheduler:k", every10), "ok");
  clock_.Advance(6s);
  ASSERT_EQ(h.Register("scheduler:k", every10), "ok");
  Advance(4s);
  EXPECT_TRUE(h.received()->AwaitCount("scheduler:k", 1));
}

TEST_F(SchedulerTest, DisabledAndEmptySchedulesAreKeptUnarmedAndSwitchedOnByName) {
  Harness h(dir_.path(), clock_);
  // Unregistering what is not registered succeeds and still writes.
  EXPECT_EQ(h.Err(kCallUnregister, SchedulerUnregisterReq{std::string(kProject), "scheduler:none"}), "ok");
  EXPECT_EQ(ReadFile(DocPath()), R"({"entries":[]})");
  EXPECT_EQ(h.Err(kCallSetEnabled, SchedulerSetEnabledReq{std::string(kProject), "scheduler:none", true}),
            "scheduler: entry not found: " + Key("scheduler:none"));

  ASSERT_EQ(h.Register("scheduler:off", {.Cron = "0 9 * * *", .Timezone = "UTC", .Enabled = false}), "ok");
  ASSERT_EQ(h.Register("scheduler:empty", {.Enabled = true}), "ok");
  EXPECT_EQ(h.Listed("scheduler:off")->NextFireAt, "");
  EXPECT_EQ(h.Listed("scheduler:empty")->NextFireAt, "");
  EXPECT_NE(ReadFile(DocPath()).find(
                R"("cardId":"scheduler:off","schedule":{"Cron":"0 9 * * *","Timezone":"UTC","Enabled":false})"),
            std::string::npos);

  EXPECT_EQ(h.Err(kCallSetEnabled, SchedulerSetEnabledReq{std::string(kProject), "scheduler:off", true}), "ok");
  EXPECT_EQ(h.Listed("scheduler:off")->NextFireAt, "2027-03-15T18:00:00+09:00");
  EXPECT_EQ(h.Err(kCallSetEnabled, SchedulerSetEnabledReq{std::string(kProject), "scheduler:off", false}), "ok");
  EXPECT_EQ(h.Listed("scheduler:off")->NextFireAt, "");

  // Switching on what has nothing to arm fails and leaves it off.
  EXPECT_EQ(h.Err(kCallSetEnabled, SchedulerSetEnabledReq{std::string(kProject), "scheduler:empty", true}),
            "scheduler: set_enabled: scheduler: entry " + Key("scheduler:empty") + " has neither cron nor expression");
  EXPECT_FALSE(h.Listed("scheduler:empty")->Schedule.Enabled);

  EXPECT_EQ(h.Err(kCallUnregister, SchedulerUnregisterReq{std::string(kProject), "scheduler:off"}), "ok");
  EXPECT_FALSE(h.Listed("scheduler:off"));
}

TEST_F(SchedulerTest, FiresThatCannotBeDeliveredAreLoggedAndTheNodeStaysArmed) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Register("scheduler:x", {.Expression = "every 1 second", .Enabled = true}, "not-a-project-id"), "ok");
  ASSERT_EQ(h.Register("scheduler:y", {.Expression = "every 1 second", .Enabled = true}, kAbsent), "ok");
  const std::string invalid =
      "error scheduler: invalid project id project=not-a-project-id error=zarvo/identity: invalid canonical id format";
  const std::string missing = "error scheduler: project not found project=" + std::string(kAbsent);
  for (int i = 1; i <= 2; ++i) {
    Advance(1s);
    EXPECT_TRUE(h.AwaitLogCount(invalid, i)) << ::testing::PrintToString(h.logged()->Lines());
    EXPECT_TRUE(h.AwaitLogCount(missing, i)) << ::testing::PrintToString(h.logged()->Lines());
  }

  // Any internal caller may post a fire; it always succeeds.
  ASSERT_EQ(h.Register("scheduler:d", {.Cron = "0 9 * * *", .Enabled = false}), "ok");
  EXPECT_EQ(h.Err(kCallFire, ProjectExecuteTimerCardReq{"scheduler:d", std::string(kProject)}), "ok");
  EXPECT_EQ(
      h.LogCount("info scheduler: fire skipped (disabled) project=" + std::string(kProject) + " card=scheduler:d"), 1);
  EXPECT_EQ(h.Err(kCallFire, ProjectExecuteTimerCardReq{"scheduler:unknown", std::string(kProject)}), "ok");
  EXPECT_EQ(h.received()->Count("scheduler:d"), 0);
}

TEST_F(SchedulerTest, TheDocumentHoldsEveryEntryAndNullEnabledLoadsAsEnabled) {
  {
    Harness h(dir_.path(), clock_);
    ASSERT_EQ(h.Register("scheduler:daily", {.Cron = "0 9 * * *", .Timezone = "UTC", .Enabled = true}), "ok");
    EXPECT_EQ(ReadFile(DocPath()),
              fmt::format(R"({{"entries":[{{"projectId":"{}","cardId":"scheduler:daily",)"
                          R"("schedule":{{"Cron":"0 9 * * *","Timezone":"UTC","Enabled":true}}}}]}})",
                          kProject));
  }
  const std::string p(kProject);
  WriteFile(
      DocPath(),
      R"({"entries":[)"
      R"({"projectId":")" +
          p +
          R"(","cardId":"scheduler:null","schedule":{"Cron":"0 9 * * *","Timezone":"UTC","Enabled":null}},)"
          R"({"projectId":")" +
          p +
          R"(","cardId":"scheduler:missing","schedule":{"Expression":"every 1 hour"}},)"
          R"({"projectId":")" +
          p +
          R"(","cardId":"scheduler:off","schedule":{"Cron":"0 9 * * *","Enabled":false}},)"
          R"({"projectId":")" +
          p +
          R"(","cardId":"scheduler:spent","schedule":{"Expression":"at 2020-01-01 00:00:00","Timezone":"UTC","Enabled":true}},)"
          R"({"projectId":")" +
          p + R"(","cardId":"scheduler:off","schedule":{"Cron":"0 10 * * *","Enabled":false}}]})");
  Harness h(dir_.path(), clock_);
  const struct {
    std::string card;
    bool enabled;
    std::string next;
  } want[] = {
      {"scheduler:null", true, "2027-03-15T18:00:00+09:00"},
      {"scheduler:missing", true, "2027-03-14T22:59:58+09:00"},
      {"scheduler:off", false, ""},  // the later of the two
      {"scheduler:spent", true, ""},
  };
  for (const auto& w : want) {
    auto e = h.Listed(w.card);
    ASSERT_TRUE(e) << w.card;
    EXPECT_EQ(e->Schedule.Enabled, w.enabled) << w.card;
    EXPECT_EQ(e->NextFireAt, w.next) << w.card;
  }
  EXPECT_EQ(h.Listed("scheduler:off")->Schedule.Cron, "0 10 * * *");
  // The interval stored without its anchor counts from this start, and the
  // start writes that down for the next one.
  EXPECT_NE(ReadFile(DocPath()).find(R"("cardId":"scheduler:missing","schedule":{"Expression":"every 1 hour",)"
                                     R"("Enabled":true},"anchorAt":"2027-03-14T12:59:58Z")"),
            std::string::npos)
      << ReadFile(DocPath());
  EXPECT_EQ(h.List().Entries.size(), 4u);
  EXPECT_EQ(h.LogCount("error scheduler: skipping invalid loaded schedule project=" + p +
                       " card=scheduler:spent error=scheduler: expression \"at 2020-01-01 00:00:00\": scheduler: "
                       "time 2020-01-01 00:00:00 is in the past"),
            1)
      << ::testing::PrintToString(h.logged()->Lines());
}

// Starting empty would drop every schedule at the first change: the
// scheduler stays up failed, its calls (a change included) answer the cause
// naming the file, and neither the change nor the stop writes over it.
TEST_F(SchedulerTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  for (const std::string bytes : {"not json", R"({"entries": {"a": 1}})"}) {
    SCOPED_TRACE(bytes);
    WriteFile(DocPath(), bytes);
    const std::string cause = "scheduler: cannot start: " + DocPath() + " cannot be read (";
    {
      Harness h(dir_.path(), clock_);
      const std::string registered = h.Register("scheduler:k", {.Cron = "0 9 * * *", .Enabled = true});
      EXPECT_TRUE(registered.starts_with(cause)) << registered;
      const std::string listed = h.Err(kCallList, domain::SchedulerListReq{});
      EXPECT_TRUE(listed.starts_with(cause)) << listed;
      const std::vector<std::string> lines = h.logged()->Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with("error scheduler: load state failed error=" + cause);
      })) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(ReadFile(DocPath()), bytes);
  }
}

// Schedules survive a restart; a cron entry fires at its next match after
// the start and an interval on its old cadence, with nothing caught up.
TEST_F(SchedulerTest, ARestartKeepsSchedulesAndCadenceWithoutCatchingUp) {
  {
    Harness h(dir_.path(), clock_);
    ASSERT_EQ(h.Register("scheduler:ny", {.Cron = "0 9 * * *", .Timezone = "America/New_York", .Enabled = true}), "ok");
    ASSERT_EQ(h.Register("scheduler:i", {.Expression = "every 10 seconds", .Enabled = true}), "ok");
    Advance(2s);
    ASSERT_TRUE(h.received()->AwaitCount("scheduler:ny", 1));
    clock_.Advance(8s);  // 13:00:08.05: the interval's first firing
    ASSERT_TRUE(h.received()->AwaitCount("scheduler:i", 1));
  }
  // Down for a day: the cron match of 13:00:00Z the next day passes unseen.
  clock_.Advance(24h + 3s);
  Harness h(dir_.path(), clock_);
  EXPECT_EQ(h.Listed("scheduler:ny")->NextFireAt, "2027-03-16T22:00:00+09:00");
  // Started at 13:00:11.05, its cadence from 12:59:58 gives 13:00:18, not
  // ten seconds after the start.
  clock_.Advance(7s);
  EXPECT_TRUE(h.received()->AwaitCount("scheduler:i", 1));
  EXPECT_EQ(h.received()->Count("scheduler:ny"), 0);
  EXPECT_EQ(h.List().Entries.size(), 2u);
}

}  // namespace
}  // namespace quillnest::scheduler
