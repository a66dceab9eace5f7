// The puppet editor: the one puppet document of the workspace, its node
// tree, parameters and immutable revision history, and the texture assets
// staged for review, published as the service "puppet".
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
//     document replaces it;
//   - viewers and callers without a role only read; committing an asset is
//     a user decision that no agent may take; agents reach the editor only
//     through the audited envelope (role "agent" with a subject, the
//     current document's id, a request id and an audit source);
//   - asset files are read only from the project folders known at start,
//     by real path, and re-checked against their digest on every read.
//
// Concurrency: every call is stateless; `mu_` (shared for reads, exclusive
// for changes, their save included) guards the history, the project roots
// and the store.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/puppeteditor/api.h"
#include "pkg/actor/puppeteditor/edit/history.h"
#include "pkg/domain/gen/puppet.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/document/document.h"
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
  using PureContextPtr = wendrel::actor::PureContextPtr;
  template <class T>
  using Result = zarvo::base::Result<T>;

  // The user's calls.
  Result<domain::PuppetDocumentSnapshotResp> HandleSnapshot();
  Result<domain::PuppetRevisionLogResp> HandleRevisionLog(std::int64_t limit);
  Result<domain::PuppetEditResp> HandleEdit(const PureContextPtr& ctx, const domain::PuppetEditReq& req);
  Result<domain::PuppetParamListResp> HandleParamList();
  Result<domain::PuppetAssetListResp> HandleAssetList(std::string_view state);
  Result<domain::PuppetAssetStageResp> HandleAssetStage(const PureContextPtr& ctx,
                                                        const domain::PuppetAssetStageReq& req);
  Result<domain::PuppetAssetCommitResp> HandleAssetCommit(const PureContextPtr& ctx,
                                                          const domain::PuppetAssetCommitReq& req);
  Result<domain::PuppetAssetRejectResp> HandleAssetReject(const PureContextPtr& ctx,
                                                          const domain::PuppetAssetRejectReq& req);
  Result<domain::PuppetAssetReadResp> HandleAssetRead(std::string_view asset_id);
  Result<domain::PuppetDocumentRevertToResp> HandleRevertTo(const PureContextPtr& ctx,
                                                            const domain::PuppetDocumentRevertToReq& req);
  Result<domain::PuppetViewportCaptureResp> HandleCapture(std::int32_t width, std::int32_t height,
                                                          std::string_view format);

  // The operations behind both the user's and the agents' calls, after
  // their own checks.
  Result<domain::PuppetEditResp> EditAs(const PureContextPtr& ctx, std::string_view audit_source,
                                        const domain::PuppetEditCommand& command);
  Result<domain::PuppetAssetStageResp> Stage(const domain::PuppetAssetStageReq& req);
  Result<domain::PuppetAssetRejectResp> RejectAs(const PureContextPtr& ctx, std::string_view asset_id,
                                                 std::string_view reason, std::string_view audit_source);

  // The agents' calls (agent_calls.cpp).
  zarvo::base::Status ValidateAgentRequest(const PureContextPtr& ctx, const domain::PuppetAgentRequest& envelope);
  Result<domain::PuppetAgentSnapshotResp> HandleAgentSnapshot(const PureContextPtr& ctx,
                                                              const domain::PuppetAgentSnapshotReq& req);
  Result<domain::PuppetAgentRevisionLogResp> HandleAgentRevisionLog(const PureContextPtr& ctx,
                                                                    const domain::PuppetAgentRevisionLogReq& req);
  Result<domain::PuppetAgentAssetListResp> HandleAgentAssetList(const PureContextPtr& ctx,
                                                                const domain::PuppetAgentAssetListReq& req);
  Result<domain::PuppetAgentEditResp> HandleAgentEdit(const PureContextPtr& ctx, const domain::PuppetAgentEditReq& req);
  Result<domain::PuppetAgentAssetStageResp> HandleAgentAssetStage(const PureContextPtr& ctx,
                                                                  const domain::PuppetAgentAssetStageReq& req);
  Result<domain::PuppetAgentAssetRejectResp> HandleAgentAssetReject(const PureContextPtr& ctx,
                                                                    const domain::PuppetAgentAssetRejectReq& req);
  Result<domain::PuppetAgentAssetReadResp> HandleAgentAssetRead(const PureContextPtr& ctx,
                                                                const domain::PuppetAgentAssetReadReq& req);
  Result<domain::PuppetAgentExploreQueryResp> HandleAgentExploreQuery(const PureContextPtr& ctx,
                                                                      const domain::PuppetAgentExploreQueryReq& req);
  Result<domain::PuppetAgentRevertToResp> HandleAgentRevertTo(const PureContextPtr& ctx,
                                                              const domain::PuppetAgentRevertToReq& req);
  Result<domain::PuppetAgentExploreCaptureResp> HandleAgentExploreCapture(
      const PureContextPtr& ctx, const domain::PuppetAgentExploreCaptureReq& req);

  // Reads the project folders from the workspace, once, at start.
  void SyncProjectRoots(const wendrel::actor::ContextPtr& ctx);

  zarvo::base::Status LoadLocked();
  zarvo::base::Status SaveLocked();

  Options options_;
  std::string actor_id_;              // set by OnInit: the stored document's name
  wendrel::actor::LoggerPtr logger_;  // set by OnInit
  std::shared_mutex mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by mu_
  // The document; guarded by mu_, made by the first load.
  std::unique_ptr<persist::document::Document> doc_;
  edit::History history_;                   // guarded by mu_
  std::vector<std::string> project_roots_;  // guarded by mu_; set once at start
};

std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::puppeteditor
