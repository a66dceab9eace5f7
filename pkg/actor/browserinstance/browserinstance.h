// One browser instance: its live configuration, kept in line with its
// window through the window operator, and its cookies carried in and out.
//
// The registry spawns one per instance with a copy of its configuration and
// talks to it only by its nine calls. Each configuration a call applies from
// outside (update_state, navigate, open, close, remove) is reported back to
// the registry with "browsermanager.sync_instance" on a task of its own;
// "browserinstance.sync" comes from the registry and is never reported.
//
// Guarantees:
//   - the configuration's Id never changes; a request naming another id
//     fails and changes nothing;
//   - a failed window operation is logged and never fails the call: the
//     configuration change stands, with or without an operator;
//   - a "tab" instance's window belongs to the desktop: the actor never
//     creates one, and closes it only at removal and at its stop;
//   - a removed instance loses its browser profile at removal and again at
//     the stop; any other stop keeps it.
//
// Concurrency: every call but "browserinstance.status" is stateful and runs
// one at a time on the owner lane; status runs on the concurrent lane.
// `mu_` guards `cfg_` and `removed_` and is never held across an operator
// call, so a status query never waits for a window.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/actor/browserinstance/api.h"
#include "pkg/domain/gen/browser.h"
#include "pkg/domain/gen/browser_cookie.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::browserinstance {

class Actor final : public wendrel::actor::Host {
 public:
  explicit Actor(domain::BrowserInstanceConfig cfg);
  ~Actor() override;

  std::string Type() const override { return std::string(kActorType); }
  // Registers the nine calls; opens the window of an open, separately
  // windowed instance (a failure there is only logged).
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Closes the instance's window, and deletes its profile once removed.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

 private:
  domain::BrowserInstance View() const;  // REQUIRES: mu_ held
  domain::BrowserInstance LockedView();

  zarvo::base::Result<domain::BrowserInstance> HandleUpdateState(const wendrel::actor::ContextPtr& ctx,
                                                                 const domain::BrowserInstanceConfig& req);
  zarvo::base::Result<domain::BrowserInstance> HandleSync(const wendrel::actor::ContextPtr& ctx,
                                                          const domain::BrowserInstanceConfig& req);
  zarvo::base::Result<domain::BrowserInstance> HandleNavigate(const wendrel::actor::ContextPtr& ctx,
                                                              const domain::BrowserManagerNavigateReq& req);
  zarvo::base::Result<domain::BrowserInstance> HandleOpen(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Result<domain::BrowserInstance> HandleClose(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Result<domain::BrowserInstance> HandleRemove(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Result<domain::BrowserManagerExportCookiesResp> HandleExportCookies(
      const domain::BrowserManagerExportCookiesReq& req);
  zarvo::base::Result<domain::BrowserManagerImportCookiesResp> HandleImportCookies(
      const domain::BrowserManagerImportCookiesReq& req);

  // Sends `cfg` to the registry on a detached task; nothing without one.
  void Report(const wendrel::actor::ContextPtr& ctx, const domain::BrowserInstanceConfig& cfg);

  mutable std::mutex mu_;
  domain::BrowserInstanceConfig cfg_;  // guarded by mu_; cfg_.ID is fixed
  bool removed_ = false;               // guarded by mu_
};

// The factory the registry spawns an instance with.
std::shared_ptr<wendrel::actor::Actor> NewActor(domain::BrowserInstanceConfig cfg);

}  // namespace quillnest::browserinstance
