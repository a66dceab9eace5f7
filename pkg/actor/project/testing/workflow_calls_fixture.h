// The fixture of the workflow-call tests: the project actor over a
// temporary folder with a fake clock and one outside card source
// ("plugin:"), a subscriber that notes every "card_changed" and
// "graph_changed", and helpers that call the actor and read its cards.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/testing/card_hooks.h"
#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/project.h"
#include "pkg/actor/project/testing/project_boot_fixture.h"
#include "pkg/actor/project/workflows/workflow_calls.h"
#include "pkg/domain/gen/events.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::wftest {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

// The actor id the project is started under. SetUp parses it and uses the result unchecked, so it
// has to stay a valid id.
inline constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";

// An outside source whose listing succeeds with nothing, while reading, saving and deleting a card
// fail with "none". Being empty is therefore not an error for a listing that includes it.
class NoCards final : public ExternalCardProvider {
 public:
  std::string_view Prefix() const override { return "plugin:"; }
  zb::Result<std::vector<domain::DadaVaveListItem>> List(const wa::PureContextPtr&) override {
    return std::vector<domain::DadaVaveListItem>{};
  }
  zb::Result<std::string> Get(const wa::PureContextPtr&, std::string_view) override {
    return zb::Fail(zb::Error("none"));
  }
  zb::Status Save(const wa::PureContextPtr&, std::string_view, std::string_view) override {
    return zb::Fail(zb::Error("none"));
  }
  zb::Status Delete(const wa::PureContextPtr&, std::string_view) override { return zb::Fail(zb::Error("none")); }
};

class WorkflowCallsTest : public ::testing::Test {
 public:
  // The order matters: the folder and the hooks must be in place before the app boots, since the
  // project actor gets its options then, and the test may run only after the actor has started.
  void SetUp() override {
    fs::create_directories(ProjectDir());
    Options o = boot::FolderOptions(dir_);
    auto card_hooks = std::make_shared<project::testing::ScriptedCardHooks>();
    // Captures the shared hook holder instead of the fixture, so a late call from another thread
    // still finds it alive. The hook is looked up on each rename, which lets a test set or change
    // it after boot.
    card_hooks->rename = [hooks = file_hooks_](cards::CardFileOps& real, const std::string& from,
                                               const std::string& to) {
      if (auto hook = hooks->Rename()) {
        // A failing hook returns before the real rename, so the target file stays as it was.
        if (zb::Status st = hook(to); !st) return st;
      }
      return real.Rename(from, to);
    };
    card_hooks->read = [hooks = file_hooks_](cards::CardFileOps& real, const std::string& path) {
      // Runs before the bytes are read and cannot fail the read, so a test can change the file or
      // hold the reader up at this point.
      if (auto hook = hooks->Read()) hook(path);
      return real.ReadFile(path);
    };
    card_hooks->sources = [](std::string_view) {
      return std::vector<ExternalCardProviderPtr>{std::make_shared<NoCards>()};
    };
    o.cards = card_hooks;
    const std::string project_dir = ProjectDir();
    auto root = boot::RootWithProject(
        project_dir, o, kProject, made_, [events = events_](const wa::ContextPtr& ctx) -> zb::Status {
          // The payload is read through its JSON form, so the handler does not depend on the type
          // it holds. One that does not decode leaves no entry in the journal.
          auto cards = ctx->SubscribeEventKind(kEventCardChanged, [events](const wa::EventEnvelope& e) {
            domain::WikiCardChangedEvent ev;
            zb::Result<std::string> json = zarvo::transport::MarshalJSON(e.Payload);
            if (json && zarvo::transport::UnmarshalJSON(*json, ev)) events->Add("card_changed " + ev.ID);
          });
          if (!cards) return zb::Fail(cards.error());
          auto graphs = ctx->SubscribeEventKind(kEventGraphChanged, [events](const wa::EventEnvelope& e) {
            domain::GraphChangedEvent ev;
            zb::Result<std::string> json = zarvo::transport::MarshalJSON(e.Payload);
            if (json && zarvo::transport::UnmarshalJSON(*json, ev)) {
              // An event with ID g1 and revision 4 is noted as "graph_changed g1 4".
              events->Add(fmt::format("graph_changed {} {}", ev.ID, ev.Revision));
            }
          });
          if (!graphs) return zb::Fail(graphs.error());
          return {};
        });
    // The app runs on clock_, so the test decides how the actor's time moves.
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock_)});
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    // The actor starts on its own time, and Project() and Store() are usable only once it exists.
    // A failed wait ends the test here.
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
  }

  std::string ProjectDir() const { return (dir_ / "proj").string(); }
  // Null before the actor is made and after it is gone, because made_ holds it weakly.
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  // The reference does not keep the actor alive: use it while the actor runs, and ask again
  // instead of storing it.
  cards::CardStore& Store() const { return *Project()->CardStore(); }

  // Calls with no caller and waits under the background context, which has no time limit, so a
  // handler that never ends hangs the test.
  zb::Result<zs::Any> Invoke(std::string_view call, const zs::Any& payload) {
    return booted_->app->InvokeAsCaller(nullptr, ref_, call, payload)->Final(wendrel::concurrency::Background());
  }
  // The error text of a call, "ok" on success.
  std::string Err(std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(call, payload);
    // A call that ends without a value reports kEOF, which counts as success here. JSON() treats
    // the same ending as a failure, so calls without an answer are checked with Err.
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  // The answer as JSON ("" on failure).
  std::string JSON(std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(call, payload);
    EXPECT_TRUE(v) << call << ": " << (v ? "" : v.error().Text());
    if (!v) return {};
    // Bytes are taken as JSON that is already encoded and returned unchanged; other values are
    // encoded first.
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) return b->str();
    return *zarvo::transport::MarshalJSON(*v);
  }
  // After a failed call this returns a default Resp. The failure is recorded, but the test goes
  // on, so later checks may fail as well.
  template <class Resp>
  Resp Call(std::string_view call, const zs::Any& payload) {
    Resp out{};
    const std::string json = JSON(call, payload);
    if (!json.empty()) {
      EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    }
    return out;
  }

  // Saves a card through the store, as a hand-written card.
  void Put(std::string_view id, std::string_view text) {
    // Goes straight to the store and not through an actor call. ASSERT leaves only this helper,
    // not the test that called it.
    cards::CardRecord c = cards::DecodeCard(id, text);
    ASSERT_TRUE(Store().Save(c)) << id;
  }
  // A missing card is recorded as a failure and read as an empty record, so Include and Owner
  // still return.
  cards::CardRecord Card(std::string_view id) {
    zb::Result<cards::CardRecord> c = Store().Get(id);
    EXPECT_TRUE(c) << id;
    return c ? *c : cards::CardRecord{};
  }
  std::vector<std::string> Include(std::string_view map_id) {
    const cards::CardRecord m = Card(map_id);
    return workflowgraph::ScopeIncludeIDs(&m);
  }
  std::string Owner(std::string_view id) {
    const cards::CardRecord c = Card(id);
    return CardDataString(&c, kOwnerAgentIDKey);
  }

  // Declared first so that it is destroyed last: the app in booted_ goes before the folder it
  // works in.
  persist::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::shared_ptr<wt::Journal> events_ = std::make_shared<wt::Journal>();
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  // Asked before each card file is renamed into place (its path; a failure
  // fails that save) and before each card file is read. The store's
  // watcher reads beside the calls, so the hooks are swapped under a lock.
  struct FileHooks {
    using RenameHook = std::function<zb::Status(const std::string& to)>;
    using ReadHook = std::function<void(const std::string& path)>;
    void SetRename(RenameHook h) {
      std::lock_guard lk(mu);
      rename = std::move(h);
    }
    void SetRead(ReadHook h) {
      std::lock_guard lk(mu);
      read = std::move(h);
    }
    // Hands out a copy, so the hook runs outside the lock. A slow hook does not hold up a swap,
    // and a hook may call SetRename itself without deadlock.
    RenameHook Rename() {
      std::lock_guard lk(mu);
      return rename;
    }
    ReadHook Read() {
      std::lock_guard lk(mu);
      return read;
    }
    std::mutex mu;
    RenameHook rename;  // guarded by mu
    ReadHook read;      // guarded by mu
  };
  std::shared_ptr<FileHooks> file_hooks_ = std::make_shared<FileHooks>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

}  // namespace quillnest::project::wftest
