// The interface manager: the service through which agents, apps and the
// plug-in host drive the page. It never touches a window itself: every
// accepted control request becomes one "interface_manager_event" that each
// window carries out, and what the page then did comes back through the
// interaction log ("interfacemanager.report_interaction", read with
// "interfacemanager.query_interactions"). It also keeps the tutorials
// agents create.
//
// Guarantees:
//   - a refused control request answers Accepted false with the reason in
//     Error, emits nothing and changes nothing; the call itself succeeds;
//   - agents cannot act for the user: interact on the send button or the
//     permission selector is refused, and an agent cannot report
//     interactions, so the log only holds what a page reported;
//   - at most 32 tutorials of 1 to 12 steps on known anchors, under slug
//     ids none of the page's own;
//   - the log keeps the last 500 reports; it and the tutorials survive a
//     restart (the whole document is written on every change);
//   - a stored document that could not be read is set aside before the
//     first save, and stopping never writes over it.
//
// Concurrency: control runs on the owner lane, reports on their own lane
// "interaction_ops", queries on their own tasks, all at once.
// `interactions_mu_` guards the ring and its counter, `tutorials_mu_` the
// library; no path holds both. `save_mu_` orders loads and saves (each
// save copies the newest state under it, so the last write holds the
// newest state), taken before either of the other two.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/actor/interfacemanager/api.h"
#include "pkg/domain/gen/interfacemanager.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"

namespace quillnest::interfacemanager {

inline constexpr std::size_t kRingSlots = 500;

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
};

// The store "interfacemanager" of the configured backend under the actors'
// data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return "interfacemanager"; }
  // Opens the store (its error fails the start) and loads (a failure is
  // logged and leaves an empty state).
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves once more when the state was loaded; the save's result.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

 private:
  zarvo::base::Status OpenStoreLocked();
  void SaveOrLog();
  zarvo::base::Time Now() const;
  std::vector<domain::TutorialSpec> TutorialCatalog();

  zarvo::base::Result<domain::InterfaceManagerControlResp> HandleControl(const wendrel::actor::ContextPtr& ctx,
                                                                         const domain::InterfaceManagerControlReq& req);
  zarvo::base::Result<domain::ReportInteractionResp> HandleReportInteraction(const wendrel::actor::ContextPtr& ctx,
                                                                             const domain::ReportInteractionReq& req);
  zarvo::base::Result<domain::QueryInteractionsResp> HandleQueryInteractions(const wendrel::actor::PureContextPtr& ctx,
                                                                             const domain::QueryInteractionsReq& req);

  const Options options_;
  std::mutex save_mu_;
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_; opened on first need
  // The document; guarded by save_mu_, made by the first load that knows
  // the actor's id.
  std::unique_ptr<persist::document::Document> doc_;
  std::atomic<bool> state_loaded_{false};
  std::string actor_id_;              // set by OnInit
  wendrel::actor::ClockPtr clock_;    // set by OnInit
  wendrel::actor::LoggerPtr logger_;  // set by OnInit

  std::mutex interactions_mu_;
  std::vector<domain::UiInteractionRecord> interactions_;  // guarded by interactions_mu_; empty or kRingSlots
  std::int64_t interactions_idx_ = 0;                      // guarded by interactions_mu_: reports ever made

  std::mutex tutorials_mu_;
  std::map<std::string, domain::TutorialSpec> tutorials_;  // guarded by tutorials_mu_
};

}  // namespace quillnest::interfacemanager
