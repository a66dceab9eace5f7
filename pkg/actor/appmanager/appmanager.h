// The app registry: the system actor "appmanager". It keeps every
// registered app, script ("zarvo") or native, in one stored document (its
// assets in a side store beside it, its secrets sealed) with a bounded
// audit trail, brings the apps back at every start through a restore
// sequence in which no step and no app can stop the others, and answers
// the status, bundle-card and icon queries.
//
// Guarantees:
//   - a record whose runtime is neither "zarvo" nor "native" is dropped at
//     start, with an audit record, and the document is written once;
//   - a document that exists but cannot be read is set aside beside itself
//     before the first write, never overwritten;
//   - a restore that fails leaves nothing of the app running;
//   - a claimed role or agent counts only when the runtime attached no
//     caller identity, and then a claimed role is dropped.
//
// Concurrency: `mu` (in the implementation) guards every table and is held
// only for short sections, never across a call to another actor, a write
// of the document or a wait for a per-app lock. Writes of the document take
// turns under a lock of their own, which they take before `mu`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/lifecycle/script_app.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager {

namespace state {
struct AppRecord;
}  // namespace state

// Starts an app's runtime during the restore (the app id and a copy of its
// record), in place of the registry's own start.
using RuntimeStarter =
    std::function<zarvo::base::Status(const wendrel::actor::ContextPtr&, const std::string&, const state::AppRecord&)>;

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
  std::string key_file;                      // the secret that seals the document's secrets
  // Tests: replaces the start of every restored app's runtime.
  RuntimeStarter start_runtime;
  // Makes a script app's child actor; without it no script app can start.
  lifecycle::ScriptAppFactory script_apps;
  // The folder of stored packages, artifacts and installed apps; empty
  // owns nothing, so nothing is removed from disk.
  std::string inventory_root;
  // Registers the built-in apps, or brings them up to date, at the end of
  // every start.
  bool ensure_builtin_apps = false;
  // Benchmarks: false leaves a generated project's module file untidied,
  // to time the generation without the Go toolchain's own work.
  bool dev_generate_tidy = true;
};
// The store "appmanager" under the actors' data folder, its key file and
// the inventory beside it.
Options OptionsFromConfig(lifecycle::ScriptAppFactory script_apps = {});

class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  // Reads the document and rebuilds the tables. Fails only when the
  // session key cannot be drawn or the store or key file cannot be opened.
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the calls, event kinds and the domain, then runs the restore.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Writes the document once it was read (or set aside); a write that fails
  // is listed among the state lost at stop.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<wendrel::actor::Actor> NewActor(lifecycle::ScriptAppFactory script_apps = {});

}  // namespace quillnest::appmanager
