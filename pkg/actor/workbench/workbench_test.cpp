#include "pkg/actor/workbench/workbench.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/workspace_part1.h"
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

namespace quillnest::workbench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::WorkbenchSnapshot;
using persist::testing::TempDir;
using wendrel::concurrency::testing::FakeClock;

constexpr std::string_view kWorkbenchID = "0123456789abcdef0123456789abcdef";

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// The board's store over the file store of the test's folder, counting
// saves and refusing them while `refuse` is set.
class CountingStore final : public persist::Persist, public persist::BasePather {
 public:
  explicit CountingStore(std::shared_ptr<persist::FSPersist> inner) : inner_(std::move(inner)) {}
  persist::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  persist::Status Load(std::string_view name, persist::ValueRef target) override {
    if (refuse_load) return zb::Fail(zb::Error("read: input/output error"));
    return inner_->Load(name, target);
  }
  persist::Status Save(std::string_view name, persist::ConstValueRef value) override {
    if (refuse) return zb::Fail(zb::Error("disk full"));
    ++saves;
    return inner_->Save(name, value);
  }
  std::string BasePath() const override { return inner_->BasePath(); }

  std::atomic<bool> refuse{false};
  std::atomic<bool> refuse_load{false};
  std::atomic<int> saves{0};

 private:
  std::shared_ptr<persist::FSPersist> inner_;
};

// What the root keeps to emit events as an agent, the app manager or the
// workspace would.
struct Emitter {
  std::mutex mu;
  wa::ContextPtr ctx;
  zb::Status Emit(std::string_view kind, const zs::Any& payload) {
    std::lock_guard lk(mu);
    return ctx->EmitEvent(kind, payload);
  }
  std::string ID() {
    std::lock_guard lk(mu);
    return ctx->Self()->ID().String();
  }
};

// A container whose root spawns the workbench on `store` and may emit the
// events it follows; the runtime runs on `clock`.
class Harness {
 public:
  Harness(std::shared_ptr<persist::Persist> store, std::shared_ptr<FakeClock> clock) {
    Options o;
    o.opened = store;
    auto root = wendrel::app::WithRootActor([o, emitter = emitter_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kWorkbenchID)), "workbench"); !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      r->on_start = [emitter](const wa::ContextPtr& ctx) -> zb::Status {
        const struct {
          std::string_view kind;
          zs::Any example;
        } kinds[] = {{"step", domain::StepEvent{}},
                     {"turn", domain::TurnEvent{}},
                     {"app_lifecycle", domain::AppLifecycleEvent{}},
                     {"agent_list_state", domain::WorkspaceAgentListStateEvent{}}};
        for (const auto& k : kinds) {
          if (zb::Status st = ctx->RegisterEventKind(k.kind, k.example); !st) return st;
        }
        std::lock_guard lk(emitter->mu);
        emitter->ctx = ctx;
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock)});
    workbench_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(workbench_ != nullptr);
  }

  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, workbench_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  WorkbenchSnapshot Board(bool hidden = true) {
    return Call<WorkbenchSnapshot>(kCallSnapshot, domain::WorkbenchSnapshotReq{hidden}).first;
  }
  std::vector<domain::WorkbenchAttentionEvent> Recent(std::int64_t limit) {
    return Call<domain::WorkbenchAttentionReportResp>(kCallAttentionReport, domain::WorkbenchAttentionReportReq{limit})
        .first.Recent;
  }
  // The published card `id`, once `match` holds for it.
  std::optional<domain::WorkbenchCardState> Await(const std::string& id,
                                                  const std::function<bool(const domain::WorkbenchCardState&)>& match) {
    std::optional<domain::WorkbenchCardState> found;
    wt::Eventually([&] {
      for (const auto& c : Board().Cards) {
        if (c.ID == id && match(c)) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  Emitter& emitter() { return *emitter_; }

 private:
  std::shared_ptr<Emitter> emitter_ = std::make_shared<Emitter>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr workbench_;
};

class WorkbenchTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingStore> NewStore() {
    return std::make_shared<CountingStore>(
        persist::NewFSPersist((fs::path(dir_.path()) / std::string(kStorePrefix)).string()));
  }
  std::string DocPath() const {
    return (fs::path(dir_.path()) / std::string(kStorePrefix) / (std::string(kWorkbenchID) + ".json")).string();
  }
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<CountingStore> store_ = NewStore();
};

TEST_F(WorkbenchTest, TheSnapshotLeavesHiddenCardsOutUnlessAsked) {
  Harness h(store_, clock_);
  EXPECT_TRUE(h.Board(false).Cards.empty());  // the seeded terminal is hidden
  const WorkbenchSnapshot all = h.Board(true);
  ASSERT_EQ(all.Cards.size(), 1u);
  EXPECT_EQ(all.Cards[0].ID, "terminal");
  EXPECT_EQ(all.Cards[0].Slot, "hidden");
  EXPECT_EQ(all.Cards[0].Title, "终端");
}

TEST_F(WorkbenchTest, TheReportGivesTheNewestEventsFirst) {
  Harness h(store_, clock_);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ((h.Call<WorkbenchSnapshot>(kCallSetPinned, domain::WorkbenchSetPinnedReq{"c" + std::to_string(i), true})
                   .second),
              "");
  }
  const struct {
    std::int64_t limit;
    std::size_t want;
  } cases[] = {{0, 32}, {5, 5}, {100, 48}};
  for (const auto& c : cases) {
    const std::vector<domain::WorkbenchAttentionEvent> recent = h.Recent(c.limit);
    ASSERT_EQ(recent.size(), c.want) << c.limit;
    EXPECT_EQ(recent.front().Summary, "pin c49") << c.limit;
    EXPECT_EQ(recent.back().Summary, "pin c" + std::to_string(50 - c.want)) << c.limit;
  }
}

TEST_F(WorkbenchTest, PromotionCreatesAMissingCardAndLeads) {
  Harness h(store_, clock_);
  auto [board, err] = h.Call<WorkbenchSnapshot>(kCallPromote, domain::WorkbenchCardRefReq{"notes"});
  ASSERT_EQ(err, "");
  ASSERT_FALSE(board.Cards.empty());
  EXPECT_EQ(board.Cards[0].ID, "notes");
  EXPECT_EQ(board.Cards[0].Kind, "app");
  EXPECT_EQ(board.Cards[0].Title, "notes");
  EXPECT_EQ(board.Cards[0].Slot, "main");
  EXPECT_EQ(board.Cards[0].Score, 26);
  // A viewer changes nothing; an id past the bound is refused.
  EXPECT_NE((h.Call<WorkbenchSnapshot>(kCallPromote, domain::WorkbenchCardRefReq{"x"}, "viewer").second), "");
  EXPECT_EQ((h.Call<WorkbenchSnapshot>(kCallPromote, domain::WorkbenchCardRefReq{std::string(129, 'x')}).second),
            "workbench.promote: card id is longer than 128 bytes");
  EXPECT_EQ(h.Board().Cards.size(), 2u);
}

TEST_F(WorkbenchTest, FreezingTwiceRecordsAndSavesOnce) {
  Harness h(store_, clock_);
  const int before = store_->saves;
  for (int i = 0; i < 2; ++i) {
    auto [board, err] = h.Call<WorkbenchSnapshot>(kCallSetFrozen, domain::WorkbenchSetFrozenReq{true});
    ASSERT_EQ(err, "");
    EXPECT_TRUE(board.Frozen);
  }
  EXPECT_EQ(store_->saves - before, 1);
  const auto recent = h.Recent(100);
  EXPECT_EQ(std::count_if(recent.begin(), recent.end(), [](const auto& e) { return e.Summary == "freeze layout"; }), 1);
}

TEST_F(WorkbenchTest, AFailingStoreAnswersTheSaveErrorWithTheCardAlreadyLeading) {
  Harness h(store_, clock_);
  store_->refuse = true;
  EXPECT_EQ((h.Call<WorkbenchSnapshot>(kCallPromote, domain::WorkbenchCardRefReq{"urgent"}).second),
            "workbench.promote: save: disk full");
  const WorkbenchSnapshot board = h.Board();
  ASSERT_FALSE(board.Cards.empty());
  EXPECT_EQ(board.Cards[0].ID, "urgent");
  EXPECT_EQ(board.Cards[0].Slot, "main");
}

TEST_F(WorkbenchTest, CapturingIsCheckedAndRecordedOnce) {
  Harness h(store_, clock_);
  EXPECT_EQ((h.Call<WorkbenchSnapshot>(kCallSetMaximized, domain::WorkbenchSetMaximizedReq{"nope"}).second),
            R"(workbench.set_maximized: unknown card "nope")");
  const std::int64_t g = h.Board().Generation;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((h.Call<WorkbenchSnapshot>(kCallSetMaximized, domain::WorkbenchSetMaximizedReq{"terminal", "logs"})
                   .first.Maximized),
              "terminal");
  }
  EXPECT_EQ(h.Board().Generation, g + 1);
  EXPECT_EQ(h.Recent(1).front().Summary, "capture terminal — logs");
}

TEST_F(WorkbenchTest, ActivityEventsMoveTheBoard) {
  Harness h(store_, clock_);
  const std::string agent = h.emitter().ID();
  ASSERT_TRUE(h.emitter().Emit(
      "step",
      domain::StepEvent{.Kind = "tool", .Block = domain::ContentBlock{.Type = "tool_use", .Input = "npm install"}}));
  auto term = h.Await("terminal", [](const auto& c) { return c.Slot == "term"; });
  ASSERT_TRUE(term);
  EXPECT_EQ(term->Score, 22);
  EXPECT_EQ(term->Why, "终端召唤（npm）");
  EXPECT_TRUE(h.Await("agent:" + agent, [](const auto& c) { return c.Kind == "chat" && c.Score == 10; }));

  ASSERT_TRUE(h.emitter().Emit("app_lifecycle", domain::AppLifecycleEvent{.Kind = "registered", .ID = "notes"}));
  EXPECT_TRUE(h.Await("app:notes", [](const auto& c) { return !c.Hidden && c.Why == "应用 registered"; }));
  ASSERT_TRUE(h.emitter().Emit("app_lifecycle", domain::AppLifecycleEvent{.Kind = "unloaded", .ID = "notes"}));
  EXPECT_TRUE(h.Await("app:notes", [](const auto& c) { return c.Hidden && c.Why == "应用 unloaded"; }));
  ASSERT_TRUE(h.emitter().Emit("app_lifecycle", domain::AppLifecycleEvent{.Kind = "reloaded", .ID = "notes"}));
  EXPECT_TRUE(h.Await("app:notes", [](const auto& c) { return !c.Hidden && c.Score >= 10; }));

  domain::WorkspaceAgentListStateEvent list;
  list.State.Items = {domain::AgentListItem{.ActorID = "C", .DisplayName = "Lead", .AgentKind = "coordinator"},
                      domain::AgentListItem{.ActorID = "W", .DisplayName = "Bee", .AgentKind = "worker"}};
  ASSERT_TRUE(h.emitter().Emit("agent_list_state", list));
  auto lead = h.Await("agent:C", [](const auto&) { return true; });
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->Title, "Lead");
  EXPECT_EQ(lead->Score, 12);
  EXPECT_EQ(lead->Why, "coordinator");
  for (const auto& c : h.Board().Cards) EXPECT_NE(c.ID, "agent:W");
}

TEST_F(WorkbenchTest, AQuietTerminalRetreatsOnTheDriftTick) {
  Harness h(store_, clock_);
  ASSERT_TRUE(h.emitter().Emit("step", domain::StepEvent{.Kind = "delta", .Delta = "go test ./..."}));
  ASSERT_TRUE(h.Await("terminal", [](const auto& c) { return c.Slot == "term"; }));
  clock_->Advance(12s);
  EXPECT_EQ(h.Board().Cards.back().ID, "terminal");
  EXPECT_FALSE(h.Await("terminal", [](const auto& c) { return c.Slot == "term"; })->Hidden);
  clock_->Advance(24s);
  auto gone = h.Await("terminal", [](const auto& c) { return c.Hidden; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Why, "终端退避（无新输出）");
}

TEST_F(WorkbenchTest, ARestartKeepsTheFlagAndReleasesTheCapture) {
  {
    Harness h(store_, clock_);
    ASSERT_EQ((h.Call<WorkbenchSnapshot>(kCallSetFrozen, domain::WorkbenchSetFrozenReq{true}).second), "");
    ASSERT_EQ((h.Call<WorkbenchSnapshot>(
                    kCallUpsertCard,
                    domain::WorkbenchUpsertCardReq{.ID = "doc", .Kind = "note", .Title = "Spec", .Score = 100})
                   .second),
              "");
    ASSERT_EQ((h.Call<WorkbenchSnapshot>(kCallSetMaximized, domain::WorkbenchSetMaximizedReq{"doc"}).second), "");
  }
  Harness again(store_, clock_);
  const WorkbenchSnapshot board = again.Board();
  EXPECT_TRUE(board.Frozen);
  EXPECT_EQ(board.Maximized, "");
  ASSERT_FALSE(board.Cards.empty());
  EXPECT_EQ(board.Cards[0].Title, "Spec");
  EXPECT_EQ(board.Cards[0].Score, 40);
  EXPECT_TRUE(again.Recent(100).empty());
}

// A board that cannot be read (a failing disk, a document that does not
// parse) keeps the workbench up failed: its calls (a change included)
// answer the cause naming the file, and neither the change nor the stop
// writes over it.
TEST_F(WorkbenchTest, ADocumentThatCouldNotBeReadFailsTheBoardAndIsNeverWrittenOver) {
  {
    Harness h(store_, clock_);
    ASSERT_EQ((h.Call<WorkbenchSnapshot>(kCallPromote, domain::WorkbenchCardRefReq{"kept"}).second), "");
  }
  const std::string stored = persist::testing::ReadFile(DocPath());
  // Over a given store: the file store itself for documents that do not
  // parse (a store over it would move them aside as it reads them).
  auto failed_over = [&](std::shared_ptr<persist::Persist> store, const std::string& cause) {
    Harness h(std::move(store), clock_);
    persist::document::testing::ExpectCause(
        h.Call<WorkbenchSnapshot>(kCallPromote, domain::WorkbenchCardRefReq{"fresh"}).second, cause, "promote");
  };
  store_->refuse_load = true;
  failed_over(store_, persist::document::testing::CauseStart(kServiceName, DocPath()));
  EXPECT_EQ(persist::testing::ReadFile(DocPath()), stored);
  persist::document::testing::ForEachUnreadable(kServiceName, DocPath(), [&](const std::string& cause) {
    failed_over(persist::NewFSPersist(fs::path(DocPath()).parent_path().string()), cause);
  });
}

}  // namespace
}  // namespace quillnest::workbench
