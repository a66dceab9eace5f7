// The fixture of the project's file-call tests: a program with the project
// actor over a temporary tree (the main checkout with roots app and lib, a
// worktree bound to kBound, a stale worktree bound to kStale, and the data
// folder), and helpers that call it as a given caller.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/project.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::project::filetest {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

constexpr std::string_view kProject = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kBound = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kStale = "cccccccccccccccccccccccccccccccc";

class SeededWorktrees final : public WorktreeHooks {
 public:
  std::map<std::string, domain::ProjectWorktree> records;
  std::map<std::string, std::string> bindings;
  zb::Status Load(WorktreeTables& t) override {
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    t.worktrees = records;
    t.agent_worktree = bindings;
    return {};
  }
  zb::Result<bool> Reconcile(const std::string&, WorktreeTables&) override { return false; }
  zb::Status PersistAll(WorktreeTables&) override { return {}; }
  zb::Status PersistManifest(WorktreeTables&, std::string_view) override { return {}; }
};

// A tree with the main checkout (roots app and lib), a worktree bound to
// kBound, a stale worktree bound to kStale, and the data folder.
class FileCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(App());
    fs::create_directories(Lib());
    fs::create_directories(Worktree());
    fs::create_directories(Data() + "/data");
    Boot();
    ASSERT_EQ(Err("", kCallSyncRoots, domain::ProjectSyncRootsReq{{{"app", App()}, {"lib", Lib()}}}), "ok");
  }

  // Starts the program with the project; its stored records stay.
  void Boot() {
    booted_.reset();
    auto w = std::make_shared<SeededWorktrees>();
    w->records["w1"] = Record("w1", Worktree(), "active");
    w->records["w2"] = Record("w2", dir_ / "gone", "merged");
    w->bindings[std::string(kBound)] = "w1";
    w->bindings[std::string(kStale)] = "w2";
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = Data() + "/actors", .Prefix = "project"};
    o.system_project_dir = Data() + "/data";
    o.worktrees = w;
    if (configure_) configure_(o);
    const std::string project_dir = App();
    auto root = wendrel::app::WithRootActor([project_dir, o, events = events_, made = made_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_start = [events](const wa::ContextPtr& ctx) -> zb::Status {
        auto sub = ctx->SubscribeEventKind(kEventFileChanged, [events](const wa::EventEnvelope& e) {
          domain::ProjectFileChangedEvent ev;
          zb::Result<std::string> json = zarvo::transport::MarshalJSON(e.Payload);
          if (json && zarvo::transport::UnmarshalJSON(*json, ev)) events->Add(ev.Kind + " " + ev.Path);
        });
        if (!sub) return zb::Fail(sub.error());
        return {};
      };
      r->on_init = [project_dir, o, made](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props p([project_dir, o, made] {
          auto a = std::make_shared<Actor>(project_dir, false, o);
          *made = a;
          return a;
        });
        auto spawned_project = ctx->Spawn(p.WithID(*wendrel::id::Parse(kProject)).WithPlanner(), "proj");
        if (!spawned_project) return zb::Fail(spawned_project.error());
        // The agents that call: a caller is known by its live actor.
        for (std::string_view id : {kBound, kStale}) {
          wa::Props agent([] { return std::make_shared<wt::ScriptedActor>("agent", std::make_shared<wt::Journal>()); });
          auto spawned = ctx->Spawn(agent.WithID(*wendrel::id::Parse(id)), std::string(id));
          if (!spawned) return zb::Fail(spawned.error());
        }
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock_)});
    ref_ = booted_->app->RemoteRef(*wendrel::id::Parse(kProject));
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(kProject)); }));
  }

  static domain::ProjectWorktree Record(std::string id, std::string path, std::string status) {
    domain::ProjectWorktree w;
    w.ID = id;
    w.Name = id;
    w.Path = std::move(path);
    w.Status = std::move(status);
    return w;
  }

  std::string App() const { return dir_ / "app"; }
  std::string Lib() const { return dir_ / "lib"; }
  std::string Worktree() const { return dir_ / "wt"; }
  std::string Data() const { return dir_ / "qdata"; }

  zb::Result<zs::Any> Invoke(std::string_view caller, std::string_view call, const zs::Any& payload,
                             const std::vector<wendrel::message::Headers>& headers = {}) {
    wa::RefPtr from = caller.empty() ? nullptr : booted_->app->RemoteRef(*wendrel::id::Parse(caller));
    return booted_->app->InvokeAsCaller(from, ref_, call, payload, headers)->Final(wendrel::concurrency::Background());
  }
  // The running project actor.
  std::shared_ptr<Actor> Project() const { return made_->lock(); }
  std::string Err(std::string_view caller, std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(caller, call, payload);
    if (v || v.error().Is(zb::kEOF)) return "ok";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  template <class Resp>
  Resp Call(std::string_view caller, std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(caller, call, payload);
    Resp out{};
    EXPECT_TRUE(v) << call << ": " << (v ? "" : v.error().Text());
    if (!v) return out;
    std::string json;
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) {
      json = b->str();
    } else {
      json = *zarvo::transport::MarshalJSON(*v);
    }
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }
  // The content "project.read" answers, or its error text.
  std::string Read(std::string_view caller, std::string path) {
    domain::FileSystemReadReq req;
    req.Path = path;
    zb::Result<zs::Any> v = Invoke(caller, kCallRead, req);
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    return Call<domain::FileSystemReadResp>(caller, kCallRead, req).Content;
  }
  std::string List(std::string_view caller, domain::FileSystemListReq req) {
    zb::Result<zs::Any> v = Invoke(caller, kCallList, req);
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    return Call<std::string>(caller, kCallList, req);
  }

  // Creates a file in the first root and waits for its event: every change
  // made before it has been handled by then. The file is opened for reading
  // only, so its creation is its one change: a write event of the mark's
  // own, read late, would otherwise count as a new change of the root.
  void Mark() {
    const std::string name = fmt::format("mark{}", marks_++);
    const int fd = ::open((App() + "/" + name).c_str(), O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    EXPECT_TRUE(events_->Await("create " + name));
  }

  TempDir dir_;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock_ =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::shared_ptr<wt::Journal> events_ = std::make_shared<wt::Journal>();
  int marks_ = 0;
  std::shared_ptr<std::weak_ptr<Actor>> made_ = std::make_shared<std::weak_ptr<Actor>>();
  // Changes the project's options before each Boot.
  std::function<void(Options&)> configure_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr ref_;
};

}  // namespace quillnest::project::filetest
