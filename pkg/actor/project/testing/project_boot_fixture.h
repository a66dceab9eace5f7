// What the project actor's tests with fake services share: the log the fakes
// note their calls in, the project's options over a temporary folder, and
// the boot that spawns the real project actor under a root actor with a
// fixed id and a planner.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/project.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"

namespace quillnest::project::boot {

// What the fakes were sent, one line a call, in order. `mu` also guards what
// a fixture's own record adds beside the log.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> log;  // guarded by mu

  void Note(std::string line) {
    std::lock_guard lk(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  int Count(std::string_view prefix) {
    std::lock_guard lk(mu);
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  void Clear() {
    std::lock_guard lk(mu);
    log.clear();
  }
};

// The project's options with its store and the system data under `dir`.
inline Options FolderOptions(const std::filesystem::path& dir) {
  Options o;
  o.store = persist::PersistConfig{.Backend = "fs", .DataDir = (dir / "store").string(), .Prefix = "project"};
  o.system_project_dir = (dir / "qdata" / "data").string();
  return o;
}

// Spawns the project actor over `project_dir` as the child "proj" of
// `parent`, under `id` and with a planner; the actor made is kept in `*made`.
inline zarvo::base::Status SpawnProject(const wendrel::actor::ContextPtr& parent, const std::string& project_dir,
                                        const Options& o, std::string_view id,
                                        const std::shared_ptr<std::weak_ptr<Actor>>& made) {
  wendrel::actor::Props p([project_dir, o, made] {
    auto a = std::make_shared<Actor>(project_dir, false, o);
    *made = a;
    return a;
  });
  auto spawned = parent->Spawn(p.WithID(*wendrel::id::Parse(id)).WithPlanner(), "proj");
  if (!spawned) return zarvo::base::Fail(spawned.error());
  return {};
}

// The root actor that spawns the project (see SpawnProject) as it starts up;
// `on_start`, when set, runs at the root's start.
inline wendrel::app::Option RootWithProject(
    std::string project_dir, Options o, std::string_view id, std::shared_ptr<std::weak_ptr<Actor>> made,
    std::function<zarvo::base::Status(const wendrel::actor::ContextPtr&)> on_start = {}) {
  namespace wt = wendrel::app::testing;
  return wendrel::app::WithRootActor([project_dir = std::move(project_dir), o = std::move(o), id = std::string(id),
                                      made = std::move(made), on_start = std::move(on_start)] {
    auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
    r->on_init = [project_dir, o, id, made](const wendrel::actor::ContextPtr& ctx) {
      return SpawnProject(ctx, project_dir, o, id, made);
    };
    if (on_start) r->on_start = on_start;
    return r;
  });
}

// Spawns a scripted actor named `name` whose start runs `on_start` (a fake
// service registering its calls); whether it was spawned.
template <class AppPtr>
bool SpawnFake(const AppPtr& app, const std::string& name,
               std::function<zarvo::base::Status(const wendrel::actor::ContextPtr&)> on_start) {
  namespace wt = wendrel::app::testing;
  return static_cast<bool>(
      app->Spawn(wt::Scripted(name, std::make_shared<wt::Journal>(),
                              [on_start = std::move(on_start)](wt::ScriptedActor& a) { a.on_start = on_start; }),
                 name));
}

}  // namespace quillnest::project::boot
