// The script app actor: one per installed script app, a child of the app
// manager. It keeps the app's package and state map in one stored document
// (store "zarvoapp", named by the actor's id), loads the package into a
// script runtime with the host functions the app's granted capabilities
// allow, and serves four calls:
//   "zarvoapp.invoke"     runs an exported callable under the app's budget;
//   "zarvoapp.state"      reads the state map;
//   "zarvoapp.state_set"  stores text values in it;
//   "zarvoapp.reload"     swaps in a new package version in place.
// Scripts reach the host through app.stateGet / app.stateSet (capability
// "state") and host.invoke / host.invoke_app (capability "zarvo.invoke").
//
// Guarantees:
//   - only the app manager (the actor's parent) may invoke, change the
//     state or reload; anyone may read the state;
//   - a script's calls to other actors and apps carry the identity of the
//     invocation they run in (its agent and role, or "app:<id>" as an
//     agent when it names none), never more;
//   - every change of the state map is saved at once; a reload is applied
//     only once its package fields are saved, so what runs is what is
//     stored; a failed reload changes nothing;
//   - a fault while serving an invocation becomes that call's error and the
//     actor keeps serving.
//
// Concurrency: invocations and reloads run one at a time on the lane
// "zarvo_exec"; "zarvoapp.state_set" runs on the owner lane and
// "zarvoapp.state" stateless, both possibly beside an invocation. `mu_`
// guards the package fields, the state map and its counters, the schema
// reader and the runtime pointer; `save_mu_` orders the document's writes
// and is taken before `mu_`. No lock is held while a script runs or while
// another actor is called; host functions take `mu_` only for their own
// short step. The runtime a reload replaces is closed by `closer_` after the
// reply; the actor waits for those closes as it stops and as it is
// destroyed, so none outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/zarvoapp/api.h"
#include "pkg/actor/zarvoapp/closer.h"
#include "pkg/actor/zarvoapp/overlay.h"
#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/zarvoapp.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/identity.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::script {
class Runtime;  // zarvo/script/runtime.h
}  // namespace zarvo::script

namespace quillnest::zarvoapp {

using zarvo::base::Result;
using zarvo::base::Status;
using StateMap = std::map<std::string, zarvo::schema::Any>;
using AssetMap = std::map<std::string, zarvo::schema::Bytes>;
using DescriptorMap = std::map<std::string, domain::AppObjectDescriptor>;

// What the app manager hands a new app actor.
struct AppSpec {
  domain::AppManifest Manifest;
  std::string EntryModule;
  std::map<std::string, std::string> Modules;
  AssetMap Assets;
  DescriptorMap SchemaDescriptors;
  // The capability ids the app was granted: its manifest's permissions.
  std::set<std::string> AllowedCapabilities;
};

// Told at the start of every invocation, inside the guard that turns a
// fault into the call's error; tests raise faults through it. Called from
// the tasks of any invocations at once.
class InvokeProbe {
 public:
  virtual ~InvokeProbe() = default;
  virtual void Invoked(std::string_view callable) = 0;
};

struct Options {
  // How to open the store; an open store in `opened` is used instead.
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;
  std::shared_ptr<InvokeProbe> invoke_probe;  // may be null
};

// The store "zarvoapp" of the configured backend under the actors' folder.
Options OptionsFromConfig();

// The stored document, one per actor.
struct Document {
  domain::AppManifest Manifest;
  std::string Hash;
  std::string Entry;
  std::map<std::string, std::string> Modules;
  AssetMap Assets;
  DescriptorMap Schemas;
  StateMap State;
  std::int64_t StateVer = 0;
};
ZARVO_RECORD_DECLARE(Document);

// One folder an app's declared assets are looked for in.
struct AssetTier {
  std::string Origin;
  std::string Dir;
};

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  Actor(AppSpec spec, Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }

  // Takes the stored document over the construction values when it names
  // an app, then builds the schema overlay and loads the runtime; a bad
  // package, capability, schema or export fails the start. A document that
  // exists and cannot be read keeps the actor up failed: every call answers
  // the cause naming the file, and nothing is written over it.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the lane and the four calls.
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Closes the runtime and saves (not when the document could not be read).
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  Status Load() override;
  Status Save() override;

  // Declared assets missing from the package are looked for under
  // <root>/apps/<namespace>/assets of the project, user and builtin roots,
  // in that order, from the next load or reload on.
  void SetAssetDirs(const std::string& project_root, const std::string& user_root, const std::string& builtin_root);

  // One line for diagnostics: how many schema references the manifest
  // declares and how many of them have a native record registered.
  std::string SchemaRegistryDebug() const;

  // Read views, for diagnostics and tests.
  AssetMap ResolvedAssets() const;
  std::int64_t StateVersion() const;
  std::int64_t MigrationVersion() const;
  ReaderPtr Schemas() const;

 private:
  class Seams;

  Status OpenStore();
  Document DocumentLocked() const;
  Status Write(const Document& doc);
  void SaveOrLog();

  Result<std::shared_ptr<zarvo::script::Runtime>> LoadRuntime(const std::string& entry,
                                                              const std::map<std::string, std::string>& modules,
                                                              const std::string& hash, bool first_load);
  Status BindCapabilities(zarvo::script::Runtime& rt);
  Status BindSchemaTypes(zarvo::script::Runtime& rt);
  Status ValidateExports(const zarvo::script::Runtime& rt, const std::string& entry) const;
  AssetMap ResolveDeclaredAssets(const AssetMap& assets) const;

  Status CheckID(std::string_view id) const;
  Status CheckFromParent(const wendrel::actor::PureContextPtr& ctx) const;
  std::optional<zarvo::schema::TypeDesc> LookupSchema(std::string_view callable, bool request) const;
  wendrel::id::Identity CurrentCaller() const;

  Result<domain::ZarvoAppInvokeResp> HandleInvoke(const wendrel::actor::ContextPtr& ctx,
                                                  const domain::ZarvoAppInvokeReq& req);
  Result<domain::ZarvoAppInvokeResp> Invoke(const wendrel::actor::ContextPtr& ctx,
                                            const domain::ZarvoAppInvokeReq& req);
  Result<StateMap> HandleState(const domain::ZarvoAppStateReq& req) const;
  Result<StateMap> HandleStateSet(const wendrel::actor::ContextPtr& ctx, const domain::ZarvoAppStateSetReq& req);
  Result<domain::ZarvoAppReloadResp> HandleReload(const wendrel::actor::ContextPtr& ctx,
                                                  const domain::ZarvoAppReloadReq& req);

  // Host functions.
  StateMap HostStateGet() const;
  void HostStateSet(std::string key, zarvo::schema::Any value);
  Result<StateMap> HostInvoke(std::string call_id, StateMap payload);
  Result<StateMap> HostInvokeApp(std::string app_id, std::string callable, zarvo::schema::Any payload,
                                 std::string agent_id);

  const Options options_;
  const std::set<std::string> allowed_capabilities_;
  // Set by OnInit before any call or host function runs; not changed after.
  domain::AppManifest manifest_;
  std::string actor_id_;
  std::shared_ptr<Seams> seams_;
  wendrel::actor::LoggerPtr logger_;
  wendrel::concurrency::Signal done_;
  // Raised once done_ is set; the cancel flag of every call's context.
  std::shared_ptr<std::atomic<bool>> stopped_;
  // Closes replaced runtimes off the reload's path; thread-safe on its own.
  // Declared before the runtime so that it is destroyed after it.
  RuntimeCloser closer_;

  std::mutex save_mu_;                       // orders the store's opening and writes; taken before mu_
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_
  // The app's document in store_, made as the store opens; guarded by
  // save_mu_. Once found unreadable it refuses every save.
  std::unique_ptr<persist::document::Stored<Document>> doc_;

  mutable std::mutex mu_;
  std::string package_hash_;                         // guarded by mu_
  std::string entry_module_;                         // guarded by mu_
  std::map<std::string, std::string> modules_;       // guarded by mu_
  AssetMap assets_;                                  // guarded by mu_
  DescriptorMap schema_descriptors_;                 // guarded by mu_
  StateMap state_;                                   // guarded by mu_
  std::int64_t state_version_ = 0;                   // guarded by mu_
  std::int64_t migration_version_ = 0;               // guarded by mu_
  ReaderPtr schemas_;                                // guarded by mu_
  std::shared_ptr<zarvo::script::Runtime> runtime_;  // guarded by mu_
  std::vector<AssetTier> asset_tiers_;               // guarded by mu_
  AssetMap resolved_assets_;                         // guarded by mu_
  // The identity of the invocation running on "zarvo_exec"; the zero
  // identity between invocations.
  wendrel::id::Identity invocation_caller_;  // guarded by mu_
};

// Every function bound in `rt` must be one that a capability in `allowed`
// grants.
Status ValidateCapabilityConsistency(const zarvo::script::Runtime& rt, const std::set<std::string>& allowed);

// The spawn properties of an app's actor.
wendrel::actor::Props NewActor(AppSpec spec);
wendrel::actor::Props NewActorWith(AppSpec spec, Options options);

}  // namespace quillnest::zarvoapp
