#include "pkg/actor/interfacemanager/interfacemanager.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::interfacemanager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::GuideStep;
using domain::InterfaceManagerControlReq;
using domain::InterfaceManagerControlResp;
using persist::testing::TempDir;
using wendrel::concurrency::testing::FakeClock;

constexpr std::string_view kManagerID = "0123456789abcdef0123456789abcdef";

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// The actions of the events the windows would receive.
class Seen {
 public:
  void Add(std::string action) {
    std::lock_guard lk(mu_);
    actions_.push_back(std::move(action));
  }
  std::vector<std::string> Actions() const {
    std::lock_guard lk(mu_);
    return actions_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> actions_;
};

// A file store whose loads fail, as on a failing disk.
class RefusingLoads final : public persist::Persist, public persist::BasePather {
 public:
  explicit RefusingLoads(std::shared_ptr<persist::FSPersist> inner) : inner_(std::move(inner)) {}
  persist::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  persist::Status Load(std::string_view, persist::ValueRef) override {
    return zb::Fail(zb::Error("read: input/output error"));
  }
  persist::Status Save(std::string_view name, persist::ConstValueRef value) override {
    return inner_->Save(name, value);
  }
  std::string BasePath() const override { return inner_->BasePath(); }

 private:
  std::shared_ptr<persist::FSPersist> inner_;
};

// A container whose root spawns the interface manager on a file store in
// `dir` and follows its events; the runtime runs on `clock`.
class Harness {
 public:
  Harness(const std::string& dir, std::shared_ptr<FakeClock> clock, std::shared_ptr<persist::Persist> store = nullptr) {
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = std::string(kStorePrefix)};
    o.opened = std::move(store);
    auto root = wendrel::app::WithRootActor([o, seen = seen_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kManagerID)), "interfacemanager"); !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      r->on_start = [seen](const wa::ContextPtr& ctx) -> zb::Status {
        auto sub = ctx->SubscribeEventKind(kEventInterfaceManager, [seen](const wa::EventEnvelope& e) {
          seen->Add(As<domain::InterfaceManagerEvent>(e.Payload).Action);
        });
        if (!sub) return zb::Fail(sub.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock)});
    manager_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(manager_ != nullptr);
  }

  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "agent") {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, manager_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  InterfaceManagerControlResp Control(const InterfaceManagerControlReq& req) {
    auto [resp, err] = Call<InterfaceManagerControlResp>(kCallControl, req);
    EXPECT_EQ(err, "") << req.Action;
    return resp;
  }
  std::string Report(const domain::ReportInteractionReq& req, std::string_view role = "admin") {
    return Call<domain::ReportInteractionResp>(kCallReportInteraction, req, role).second;
  }
  std::vector<domain::UiInteractionRecord> Query(const domain::QueryInteractionsReq& req) {
    return Call<domain::QueryInteractionsResp>(kCallQueryInteractions, req).first.Items;
  }
  // The actions seen once `n` events have arrived.
  std::vector<std::string> AwaitEvents(std::size_t n) {
    wt::Eventually([&] { return seen_->Actions().size() >= n; });
    return seen_->Actions();
  }

 private:
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr manager_;
};

class InterfaceManagerTest : public ::testing::Test {
 protected:
  std::string DocPath() const {
    return (fs::path(dir_.path()) / std::string(kStorePrefix) / (std::string(kManagerID) + ".json")).string();
  }
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(zb::Time::ParseRFC3339("2027-03-14T12:00:00Z").value());
};

TEST_F(InterfaceManagerTest, RefusalsAnswerInTheReplyAndEmitNothing) {
  Harness h(dir_.path(), clock_);
  const struct {
    InterfaceManagerControlReq req;
    std::string error;
  } refused[] = {
      {{.Action = "open_settings", .Category = "billing"}, R"(interfacemanager.control: invalid Category "billing")"},
      {{.Action = "interact", .Interaction = "input", .GuideID = "composer.input"},
       R"(interfacemanager.control: action "interact" with Interaction "input" requires Text)"},
      {{.Action = "interact", .Interaction = "click", .GuideID = "composer.send"},
       R"(interfacemanager.control: interact on "composer.send" is reserved to the user)"},
      {{.Action = "interact", .Interaction = "click", .GuideID = "composer.permission-mode"},
       R"(interfacemanager.control: interact on "composer.permission-mode" is reserved to the user)"},
      {{.Action = "create_tutorial",
        .Steps = {GuideStep{.TargetGuideID = "composer.input"}},
        .TutorialID = "settings",
        .Title = "t"},
       R"(interfacemanager.control: action "create_tutorial": TutorialId "settings" is reserved for the builtin category)"},
  };
  for (const auto& c : refused) {
    const InterfaceManagerControlResp resp = h.Control(c.req);
    EXPECT_FALSE(resp.Accepted) << c.error;
    EXPECT_EQ(resp.Error, c.error);
  }
  EXPECT_TRUE(h.Control({.Action = "tutorial_catalog"}).Accepted);  // a listing emits nothing either
  const InterfaceManagerControlResp anchors = h.Control({.Action = "anchor_catalog"});
  EXPECT_EQ(anchors.Anchors.size(), 22u);
  EXPECT_TRUE(h.Control({.Action = "set_view", .Mode = "files"}).Accepted);
  EXPECT_EQ(h.AwaitEvents(2), (std::vector<std::string>{"anchor_catalog", "set_view"}));
  // A viewer drives nothing.
  EXPECT_NE(
      (h.Call<InterfaceManagerControlResp>(kCallControl, InterfaceManagerControlReq{.Action = "hide_guide"}, "viewer")
           .second),
      "");
}

TEST_F(InterfaceManagerTest, TutorialsAreNamedBySlugsAndBounded) {
  Harness h(dir_.path(), clock_);
  const std::vector<GuideStep> steps{GuideStep{.TargetGuideID = "composer.input", .Title = "Type"}};
  const InterfaceManagerControlResp made =
      h.Control({.Action = "create_tutorial", .Steps = steps, .Title = "Hello,   World!"});
  ASSERT_TRUE(made.Accepted) << made.Error;
  EXPECT_EQ(made.TutorialID, "hello-world");
  for (int i = 1; i < 32; ++i) {
    ASSERT_TRUE(h.Control({.Action = "create_tutorial", .Steps = steps, .Title = "t" + std::to_string(i)}).Accepted)
        << i;
  }
  EXPECT_EQ(
      h.Control({.Action = "create_tutorial", .Steps = steps, .Title = "one more"}).Error,
      R"(interfacemanager.control: action "create_tutorial": tutorial library is full (32 max); delete a tutorial first)");
  EXPECT_TRUE(
      h.Control({.Action = "create_tutorial", .Steps = steps, .TutorialID = "hello-world", .Title = "again"}).Accepted);
  const InterfaceManagerControlResp listed = h.Control({.Action = "tutorial_catalog"});
  ASSERT_EQ(listed.Tutorials.size(), 32u);
  EXPECT_EQ(listed.Tutorials.front().TutorialID, "hello-world");
  EXPECT_EQ(listed.Tutorials.front().Title, "again");
  EXPECT_EQ(listed.Tutorials.front().CreatedAt, "2027-03-14T12:00:00Z");
}

TEST_F(InterfaceManagerTest, TheLogFindsTheRareKindAmongTheNewestAndSurvivesARestart) {
  {
    Harness h(dir_.path(), clock_);
    EXPECT_TRUE(h.Query({}).empty());
    for (int i = 0; i < 1000; ++i) {
      // Three "rare" reports among the newest 500, and older ones that the
      // ring has overwritten.
      const bool rare = i == 100 || i == 600 || i == 700 || i == 999;
      ASSERT_EQ(h.Report({.Kind = rare ? "rare" : "click", .GuideID = "g" + std::to_string(i)}), "") << i;
      clock_->Advance(1ms);
    }
    const std::vector<domain::UiInteractionRecord> rare = h.Query({.Kind = "rare"});
    ASSERT_EQ(rare.size(), 3u);
    EXPECT_EQ(rare[0].GuideID, "g999");
    EXPECT_EQ(rare[2].GuideID, "g600");
  }
  Harness again(dir_.path(), clock_);
  const std::vector<domain::UiInteractionRecord> rare = again.Query({.Kind = "rare"});
  ASSERT_EQ(rare.size(), 3u);
  EXPECT_EQ(rare[0].GuideID, "g999");
  EXPECT_EQ(again.Query({.Limit = 500}).size(), 200u);
}

TEST_F(InterfaceManagerTest, AnAgentCannotReportWhatTheUserDid) {
  Harness h(dir_.path(), clock_);
  EXPECT_EQ(
      h.Report({.Kind = "remote_ack", .GuideID = "composer.send", .Detail = "ok:click"}, "agent"),
      R"(interfacemanager.report_interaction: forbidden: interactions are reported by the user's page, got role "agent")");
  EXPECT_TRUE(h.Query({}).empty());
  EXPECT_EQ(h.Report({.Kind = "click", .GuideID = "composer.send"}, "admin"), "");
  EXPECT_EQ(h.Query({}).size(), 1u);
}

TEST_F(InterfaceManagerTest, SinceIsComparedAsATime) {
  Harness h(dir_.path(), clock_);
  clock_->Advance(500ms);  // 12:00:00.5Z: sorts before "12:00:00Z" as text
  ASSERT_EQ(h.Report({.Kind = "click", .GuideID = "a"}), "");
  EXPECT_EQ(h.Query({.Since = "2027-03-14T12:00:00Z"}).size(), 1u);
  EXPECT_EQ(h.Query({.Since = "2027-03-14T12:00:01Z"}).size(), 0u);
  EXPECT_EQ(h.Query({.Since = "2027-03-14T13:00:00+01:00"}).size(), 1u);
}

// A state that cannot be read (a failing disk, a document that does not
// parse) keeps the manager up failed: its calls (a change included) answer
// the cause naming the file, and neither the change nor the stop writes
// over it; once it reads again, nothing was lost.
TEST_F(InterfaceManagerTest, AStateThatCouldNotBeReadFailsTheManagerAndIsNeverWrittenOver) {
  {
    Harness h(dir_.path(), clock_);
    ASSERT_EQ(h.Report({.Kind = "click", .GuideID = "first"}), "");
  }
  const std::string stored = persist::testing::ReadFile(DocPath());
  auto refusing = std::make_shared<RefusingLoads>(
      persist::NewFSPersist((fs::path(dir_.path()) / std::string(kStorePrefix)).string()));
  auto expect_failed = [&](Harness& h, const std::string& cause) {
    persist::document::testing::ExpectCause(h.Report({.Kind = "click", .GuideID = "second"}), cause, "report");
    persist::document::testing::ExpectCause(
        h.Call<domain::QueryInteractionsResp>(kCallQueryInteractions, domain::QueryInteractionsReq{}).second, cause,
        "query");
  };
  {
    Harness h(dir_.path(), clock_, refusing);
    expect_failed(h, persist::document::testing::CauseStart(kServiceName, DocPath()));
  }
  EXPECT_EQ(persist::testing::ReadFile(DocPath()), stored);
  persist::document::testing::ForEachUnreadable(kServiceName, DocPath(), [&](const std::string& cause) {
    Harness h(dir_.path(), clock_);
    expect_failed(h, cause);
  });
  persist::testing::WriteFile(DocPath(), stored);
  Harness h(dir_.path(), clock_);
  EXPECT_EQ(h.Query({}).size(), 1u);
}

}  // namespace
}  // namespace quillnest::interfacemanager
