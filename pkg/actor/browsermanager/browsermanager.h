// The browser instance registry: the named instances the user, agents and
// other services keep beside the shared "global" tab, persisted after
// every change, each with a child "browserinstance" actor, every change
// announced as a "browser_manager_event".
//
// Guarantees:
//   - instance ids and names are unique in the list; generated ids are
//     "inst-N" and a number is never given out twice;
//   - "global" is never listed: the desktop owns that tab;
//   - create, remove, navigate and open answer at once and finish in a
//     background task whose outcome reaches subscribers only as an event;
//   - the administrator calls check the caller's role here, whatever the
//     runtime's visibility already decided;
//   - only page addresses (http, https, file, or no scheme) are announced
//     into the shared tab.
//
// Concurrency: `mu_` guards `instances_`, `next_id_`, `children_` and
// `generation_`; it is never held across a call to another actor, the
// window operator, a store write or an event. `save_mu_` orders the store's
// opening and writes and is taken before `mu_`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/browsermanager/api.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "pkg/domain/gen/browseruse.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::browsermanager {

// Makes the child actor of one instance. The caller implements it: the
// instance actor is another actor's, which this one does not include.
// Called as each instance's actor is spawned.
class InstanceMaker {
 public:
  virtual ~InstanceMaker() = default;
  virtual std::shared_ptr<wendrel::actor::Actor> NewInstance(const domain::BrowserInstanceConfig& cfg) = 0;
};

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<InstanceMaker> instances;  // null: no instance starts
};

// The store "browsermanager" of the configured backend under the actors'
// data folder; the factory is left to the caller.
Options OptionsFromConfig();

// The address announced into the shared tab: trimmed, paths turned into
// file addresses; empty for nothing to open.
std::string NormalizeGlobalURL(std::string_view text);
// Whether `action` only reads the page (its name in small letters, not
// trimmed, is one of the read-only actions).
bool IsReadOnlyAction(std::string_view action);
// The scheme of an address ("" for none; a host with a port has none),
// lower-cased.
std::string URLScheme(std::string_view url);

// A stored list as the registry takes it: "global" dropped, every mode
// "tab", and the next number past every stored "inst-N".
struct LoadedList {
  std::vector<domain::BrowserInstanceConfig> instances;
  std::int64_t next_id = 0;
};
LoadedList TidyLoadedList(std::vector<domain::BrowserInstanceConfig> stored, std::int64_t next_id);

class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource,
                    public std::enable_shared_from_this<Actor> {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

 private:
  using Cfg = domain::BrowserInstanceConfig;
  using Inst = domain::BrowserInstance;
  using Async = domain::BrowserManagerAsyncResult;

  zarvo::base::Status OpenStoreLocked();  // REQUIRES: save_mu_ held
  void SaveOrLog();
  void Emit(const wendrel::actor::PureContextPtr& ctx, std::string_view kind, const Cfg& cfg,
            const std::string& error = {});
  // Spawns the child of `cfg` and records it; the spawn's error.
  zarvo::base::Status SpawnChild(const wendrel::actor::PureContextPtr& ctx, const Cfg& cfg);
  // The live child of `id`, or null.
  wendrel::actor::RefPtr Child(const wendrel::actor::PureContextPtr& ctx, const std::string& id);
  // One call to the child of `id`; its reply or error.
  zarvo::base::Result<zarvo::schema::Any> InvokeChild(const wendrel::actor::PureContextPtr& ctx, const std::string& id,
                                                      std::string_view call_id, const zarvo::schema::Any& payload);
  // A child call whose outcome is dropped; nothing without a child.
  void TellChild(const wendrel::actor::PureContextPtr& ctx, const std::string& id, std::string_view call_id,
                 const zarvo::schema::Any& payload);
  zarvo::base::Result<std::string> ResolveInstanceID(const std::string& text);
  void Touched();  // REQUIRES: mu_ held; marks the list changed

  zarvo::base::Result<domain::BrowserManagerListResp> HandleList();
  zarvo::base::Result<Inst> HandleGet(const domain::BrowserManagerGetReq& req);
  zarvo::base::Result<Async> HandleCreate(const wendrel::actor::ContextPtr& ctx,
                                          const domain::BrowserManagerCreateReq& req);
  zarvo::base::Result<Inst> HandleUpdate(const wendrel::actor::ContextPtr& ctx,
                                         const domain::BrowserManagerUpdateReq& req);
  zarvo::base::Result<Async> HandleRemove(const wendrel::actor::ContextPtr& ctx,
                                          const domain::BrowserManagerRemoveReq& req);
  zarvo::base::Result<Async> HandleNavigate(const wendrel::actor::ContextPtr& ctx,
                                            const domain::BrowserManagerNavigateReq& req);
  zarvo::base::Result<Async> HandleOpen(const wendrel::actor::ContextPtr& ctx,
                                        const domain::BrowserManagerOpenReq& req);
  zarvo::base::Result<domain::BrowserManagerOpenGlobalResp> HandleOpenGlobal(
      const wendrel::actor::ContextPtr& ctx, const domain::BrowserManagerOpenGlobalReq& req);
  zarvo::base::Result<Inst> HandleSyncInstance(const Cfg& req);
  // The desktop's report of a window's place, page and history: stored
  // under the kept name, and announced as "navigated" when the page moved.
  zarvo::base::Result<Inst> HandleInternalUpdateState(const wendrel::actor::ContextPtr& ctx, const Cfg& req);
  zarvo::base::Result<Inst> HandleInternalRemove(const wendrel::actor::ContextPtr& ctx,
                                                 const domain::BrowserManagerRemoveReq& req);
  zarvo::base::Result<Inst> HandleInternalCreate(const wendrel::actor::ContextPtr& ctx, const Cfg& req);
  zarvo::base::Result<Inst> HandleInternalClose(const wendrel::actor::ContextPtr& ctx,
                                                const domain::BrowserManagerRemoveReq& req);
  domain::BrowserUseResp HandleUse(const domain::BrowserUseReq& req);
  zarvo::base::Result<domain::BrowserManagerExportCookiesResp> HandleExportCookies(
      const wendrel::actor::ContextPtr& ctx, const domain::BrowserManagerExportCookiesReq& req);
  zarvo::base::Result<domain::BrowserManagerImportCookiesResp> HandleImportCookies(
      const wendrel::actor::ContextPtr& ctx, const domain::BrowserManagerImportCookiesReq& req);

  const Options options_;
  std::mutex save_mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_; opened on first need
  // The document; guarded by save_mu_, made by the first load that knows
  // the actor's id.
  std::unique_ptr<persist::document::Document> doc_;
  std::atomic<bool> state_loaded_{false};
  std::string actor_id_;              // set by OnInit
  wendrel::actor::LoggerPtr logger_;  // set by OnInit

  mutable std::mutex mu_;
  std::vector<Cfg> instances_;                              // guarded by mu_; creation order
  std::int64_t next_id_ = 0;                                // guarded by mu_
  std::map<std::string, wendrel::actor::RefPtr> children_;  // guarded by mu_; instance id -> child
  std::uint64_t generation_ = 0;                            // guarded by mu_; bumped on every list change
};

// A new registry with the settings' store and `instances` for its children.
std::shared_ptr<wendrel::actor::Actor> NewActor(std::shared_ptr<InstanceMaker> instances);

}  // namespace quillnest::browsermanager
