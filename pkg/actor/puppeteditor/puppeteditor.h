// The puppet editor: the one puppet document of the workspace, its node
// tree and its immutable revision history, published as the service
// "puppet".
//
// Guarantees:
//   - every change goes through a whitelisted edit command or a revert and
//     appends exactly one revision with a full snapshot; the log is never
//     shortened or rewritten, so undo and redo are reverts;
//   - a refused edit answers Applied false with the reason and changes
//     nothing; an edit repeated under its RequestId answers the first
//     result;
//   - a revision's author is the caller's subject, never a field of the
//     request;
//   - the whole state is saved after every change; a failed save keeps the
//     change in memory for the next save and reports the failure;
//   - a stored state that cannot be read is kept aside before the seeded
//     document replaces it.
//
// Concurrency: every call is stateless; `mu_` (shared for reads, exclusive
// for changes, their save included) guards the history and the store.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/actor/puppeteditor/api.h"
#include "pkg/actor/puppeteditor/edit/history.h"
#include "pkg/domain/gen/puppet.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/set_aside.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::puppeteditor {

struct Options {
  persist::PersistConfig store;
  std::shared_ptr<persist::Persist> opened;  // tests: used instead of `store`
};
// The store "puppeteditor" under the actors' data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  // Opens the store, loads the state or seeds a fresh document and saves it.
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the calls and exposes the service.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves the state.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;
  // Reads the stored state; a missing document leaves the state as it is.
  zarvo::base::Status Load() override;
  // Writes the whole state.
  zarvo::base::Status Save() override;

 private:
  zarvo::base::Result<domain::PuppetDocumentSnapshotResp> HandleSnapshot();
  zarvo::base::Result<domain::PuppetRevisionLogResp> HandleRevisionLog(const domain::PuppetRevisionLogReq& req);
  zarvo::base::Result<domain::PuppetEditResp> HandleEdit(const wendrel::actor::PureContextPtr& ctx,
                                                         const domain::PuppetEditReq& req);
  zarvo::base::Result<domain::PuppetDocumentRevertToResp> HandleRevertTo(const wendrel::actor::PureContextPtr& ctx,
                                                                         const domain::PuppetDocumentRevertToReq& req);
  zarvo::base::Result<domain::PuppetViewportCaptureResp> HandleCapture(const domain::PuppetViewportCaptureReq& req);

  zarvo::base::Status LoadLocked();
  zarvo::base::Status SaveLocked();

  Options options_;
  std::string actor_id_;              // set by OnInit: the stored document's name
  wendrel::actor::LoggerPtr logger_;  // set by OnInit
  std::shared_mutex mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by mu_
  persist::UnreadableGuard unreadable_;      // guarded by mu_
  edit::History history_;                    // guarded by mu_
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::puppeteditor
