// Removing an app in two halves: the front half stops what runs (the
// plug-in host's artifact, or the script app's child), the back half
// removes what is stored (protocol namespace, inventory files, installed
// folder, side-store assets, record and manifest, sessions, policies and
// the app's agent). Before each half the record's state is written, so a
// failure leaves a named clean-up state with its error beside it, which a
// retry or the next start finishes.
//
// Guarantees:
//   - the back half can run any number of times; on an id without a
//     record it does nothing and succeeds;
//   - the document is written without the app before memory forgets it,
//     so a failed write leaves "cleanup_pending" in both;
//   - only files inside the registry's inventory are ever deleted.
//
// Concurrency: unregistration and retry run on the owner lane, the
// recovery inside the start. Every table access is a short section under
// the registry's mutex, never across a call to another actor, the
// protocol manager, the file system or a document write.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/domain/gen/appmanager_cleanup.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

inline constexpr std::string_view kRetryCompleted = "completed";
inline constexpr std::string_view kRetryFailed = "failed";
inline constexpr std::string_view kRetryNotPending = "not_pending";
inline constexpr std::string_view kRetryNotFound = "not_found";

class Removal {
 public:
  Removal(Registry& registry, Lifecycle& lifecycle, packages::Inventory inventory);

  // The whole unregistration.
  zarvo::base::Status Unregister(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id);
  // Finishes a record left in a clean-up state; with "failed" the error
  // comes back beside the reply.
  struct RetryOutcome {
    domain::AppManagerRetryCleanupResp Reply;
    zarvo::base::Status Result;
  };
  RetryOutcome RetryCleanup(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id);
  // At start, before any app is restored: finishes every record in a
  // clean-up state. A record whose runtime may still run ("unloading",
  // "unload_failed") gets its front half again first, since the plug-in
  // host brings back the artifact it remembers.
  void RecoverPendingCleanup(const wendrel::actor::PureContextPtr& ctx);

  // Drops the app's pending native reload, putting back the record and
  // manifest from before it, and writes the document either way.
  void AbortPendingReload(const std::string& app_id);

 private:
  zarvo::base::Status UnloadFrontHalf(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id);
  void MarkUnregisterFailed(const std::string& app_id, const std::string& text);
  zarvo::base::Status FinishCleanup(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id);
  // Sets the stored record's state and error; false when there is none.
  bool SetState(const std::string& app_id, std::string_view state, const std::string& error);

  Registry& registry_;
  Lifecycle& lifecycle_;
  const packages::Inventory inventory_;
};

}  // namespace quillnest::appmanager::lifecycle
