// Reloading an app in place: a script app's child swaps its package and
// keeps or migrates its state; a native plug-in is swapped by the plug-in
// host in two phases, or staged for the host's next start when it runs in
// process. A two-phase swap cut off between its phases is settled at the
// next start, and the native apps that use a reloaded app's bundles get
// their permissions expanded again.
//
// Guarantees:
//   - every reload leaves exactly one audit record, allowed or denied, and
//     every successful one raises the app's generation by one, writes the
//     document and publishes one lifecycle event;
//   - a script reload that the child accepted is what the registry holds,
//     also when writing the document fails (the next write carries it);
//   - between the write of a native candidate and the end of its commit
//     the document holds the pending reload, so a restart can finish or
//     undo the swap; a native app's id is in the in-flight set from its
//     security check to the end of the call.
//
// Concurrency: reloads run one at a time on the registry's operations
// loop. Table access is a short section under the registry's mutex, never
// across a call to another actor; a native reload holds the app's own lock
// across its plug-in host calls.
#pragma once

#include <string>

#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/actor/appmanager/lifecycle/registry.h"
#include "pkg/actor/appmanager/packages/inventory.h"
#include "pkg/domain/gen/appmanager_ext.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

class Reloads {
 public:
  Reloads(Registry& registry, Lifecycle& lifecycle, packages::Inventory inventory);

  // The whole reload of a registered, running app.
  zarvo::base::Result<domain::AppManagerReloadResp> Reload(const wendrel::actor::PureContextPtr& ctx,
                                                           const domain::AppManagerReloadReq& req);

  // At start: commits or rolls back every pending native reload; failures
  // are logged.
  void RecoverPendingReloads(const wendrel::actor::PureContextPtr& ctx);

  // After a reload of `reloaded_id`: loads each running native app that
  // depends on it again with its permissions expanded anew, in id order.
  void ReexpandDependents(const wendrel::actor::PureContextPtr& ctx, const std::string& reloaded_id);

 private:
  zarvo::base::Result<domain::AppManagerReloadResp> ReloadScript(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::AppManagerReloadReq& req,
                                                                 const std::string& child,
                                                                 const domain::AppManifest& registered,
                                                                 appbinding::AuditRecord audit);
  zarvo::base::Result<domain::AppManagerReloadResp> ReloadNative(const wendrel::actor::PureContextPtr& ctx,
                                                                 const domain::AppManagerReloadReq& req,
                                                                 const domain::AppManifest& registered,
                                                                 appbinding::AuditRecord audit);
  zarvo::base::Status ResolvePendingReload(const wendrel::actor::PureContextPtr& ctx, const std::string& app_id,
                                           const wendrel::actor::RefPtr& host, const state::PendingReload& pending);
  void RefreshDependentAuth(const wendrel::actor::PureContextPtr& ctx, const std::string& dependent_id,
                            const std::string& reloaded_id);

  Registry& registry_;
  Lifecycle& lifecycle_;
  const packages::Inventory inventory_;
};

// The reload handler, for every caller that builds a reload request (the
// call itself, a project's reload).
zarvo::base::Result<domain::AppManagerReloadResp> HandleReload(Reloads& reloads,
                                                               const wendrel::actor::PureContextPtr& ctx,
                                                               const domain::AppManagerReloadReq& req);

}  // namespace quillnest::appmanager::lifecycle
