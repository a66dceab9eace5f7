// The workbench: the actor that owns the attention board (board/board.h),
// publishes it as the public component "Snapshot", stores it as one
// document and serves the calls through which the page and the
// coordinator read and steer it. It follows the system's activity by
// itself: agent steps and turns, app lifecycle and the workspace's agent
// list arrive as events, each turned into an internal call to itself.
//
// Guarantees:
//   - every board operation replies with the whole board after its change;
//     when its save fails the change stays published and the caller gets
//     "<call id>: save: <cause>";
//   - saved after every board operation but a capture, after app
//     lifecycle and agent list changes, and at stop; the capture, the ring
//     and the agents' modes are not stored;
//   - a stored document that could not be read is set aside before the
//     first save, so the board never silently replaces it;
//   - a quiet terminal retreats by a drift tick every 6 s;
//   - a viewer reads the board and changes nothing.
//
// Concurrency: every stateful call (the board operations, the ingestion
// and the drift tick) runs on the one loop "workbench_score", so changes
// happen one at a time in arrival order; snapshot and report are stateless
// and read beside them. `mu_` guards the board; `save_mu_` (taken before
// `mu_`) orders loads and writes, which copy the board under `mu_` and
// write without it. Event callbacks hold no lock and touch no state: they
// only send a call to the actor itself.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/workbench/api.h"
#include "pkg/actor/workbench/board/board.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/projection/component_source.h"
#include "zarvo/base/error.h"

namespace quillnest::workbench {

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
};

// The store "workbench" of the configured backend under the actors' data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host,
                    public persist::Persistent,
                    public wendrel::projection::ComponentSource {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return "workbench"; }
  // Opens the store ("workbench: persist init: %w"), loads (a failure is
  // logged) and seeds the hidden terminal card.
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the loop and the calls, exposes "workbench", subscribes to
  // the activity events and starts the drift tick.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Cancels the subscriptions and saves; the save's result.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  zarvo::base::Status Load() override;
  zarvo::base::Status Save() override;

  std::vector<wendrel::projection::DeclaredComponent> Components() override;
  void ReadComponents(const std::function<void()>& read) override;

 private:
  std::int64_t Now() const;
  // Sends `call_id` to the actor itself without waiting.
  void Dispatch(std::string_view call_id, const zarvo::schema::Any& payload) const;
  zarvo::base::Status SubscribeEvents(const wendrel::actor::ContextPtr& ctx);
  // A board operation's reply: the board, or "<call id>: save: <cause>".
  zarvo::base::Result<domain::WorkbenchSnapshot> SavedBoard(std::string_view call_id);
  domain::WorkbenchSnapshot Board() const;

  const Options options_;
  std::mutex save_mu_;                       // orders loads and writes; taken before mu_
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_
  // The board's document; guarded by save_mu_, made by the first load that
  // knows the actor's id.
  std::unique_ptr<persist::document::Document> doc_;
  // Whether the document was found unreadable. Takes save_mu_.
  bool Unreadable();
  mutable std::shared_mutex mu_;
  board::Board board_;                                         // guarded by mu_
  std::string actor_id_;                                       // set by OnInit
  wendrel::actor::RefPtr self_;                                // set by OnInit
  wendrel::concurrency::ContextPtr lifecycle_;                 // set by OnInit
  wendrel::actor::ClockPtr clock_;                             // set by OnInit
  wendrel::actor::LoggerPtr logger_;                           // set by OnInit
  std::vector<wendrel::concurrency::CancelFunc> cancel_subs_;  // set by OnStart, used by OnStop
};

}  // namespace quillnest::workbench
