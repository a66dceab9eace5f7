// The glasses link's core: what every wing of the link shares. Its identity,
// key, token signer and clock; the single live session (session/), the
// status line (hud/), the diagnostic timeline (debug/), the agents' running
// and finished states (monitor/), the event inbox and its delivery log
// (inbox/), the spoken-message table and the display slot; the document
// that stores the session part and the inbox, with the inbox journal; and
// the background work the stop waits for. The shell builds it first and
// every wing holds a reference to it; it includes no wing.
//
// Locks: each manager (session, HUD, debug, monitor, inbox, delivery log,
// spoken ids) has its own; `display_mu_` guards the display slot;
// `save_mu_` orders loads and writes and is held while the managers' locks
// are taken one after the other, never two at once; `work_mu_` guards the
// background work's context. No lock is held while an event is emitted or
// another actor is called.
//
// Storage: the session part changes rarely and is written with the whole
// document. Inbox changes (an enqueue, a completion, the start or failure
// of a delivery) are appended to the inbox journal when the store keeps
// files (inbox/journal.h), so a pass over a full inbox costs one short
// append; every whole-document write starts the journal afresh, and so
// does the first save after the journal has grown long. Stores that keep
// no files get the whole document every time. Either way, nothing reports
// an inbox change as done before the save that holds it succeeded: a pass
// whose save fails delivers nothing and puts the event back.
//
// When journal records reach stable storage:
//   - an enqueue and a completion are flushed before they are answered:
//     their callers are told the event is queued or finished;
//   - the start of a delivery and a failed delivery's requeue are written
//     before anything goes on (before the event is handed to the
//     coordinator), so a crash of the program keeps them, but their flush
//     waits for the next flushed record, a whole-document write, the stop,
//     or at most 1 s (the flush timer), whichever comes first. Nobody is
//     told such a mark was saved, and delivery is at least once by design:
//     after a crash of the machine that loses the mark, the event is
//     pending (or in flight) again and is delivered again, as an event in
//     flight at a stop is. The pass then spends no flush of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/actor/glassinteract/api.h"
#include "pkg/actor/glassinteract/core/spoken.h"
#include "pkg/actor/glassinteract/debug/debug.h"
#include "pkg/actor/glassinteract/hud/hud.h"
#include "pkg/actor/glassinteract/inbox/inbox.h"
#include "pkg/actor/glassinteract/inbox/journal.h"
#include "pkg/actor/glassinteract/monitor/monitor.h"
#include "pkg/actor/glassinteract/session/session.h"
#include "pkg/domain/gen/glass.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/document/document.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::auth {
class Manager;  // pkg/auth/jwt.h
}  // namespace quillnest::auth

namespace quillnest::glassinteract {

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
  // The bootstrap key; unset: read from QUILLNEST_GLASS_KEY at init.
  std::optional<std::string> key;
  // The clock of every time stamp; null: the runtime's clock.
  wendrel::actor::ClockPtr clock;
  // Counts the inbox journal's flushes to stable storage when set (tests).
  inbox::FlushCounter journal_flushes;
  // Signs glasses tokens; unset: the default token settings, the same the
  // gateway verifies with.
  std::shared_ptr<const auth::Manager> jwt;
};

class GlassCore {
 public:
  explicit GlassCore(Options options);
  GlassCore(const GlassCore&) = delete;
  GlassCore& operator=(const GlassCore&) = delete;

  // Opens the store, fills in the key and the clock, builds the idle
  // display and loads the document (a failure is logged, not fatal).
  zarvo::base::Status Init(const wendrel::actor::ContextPtr& ctx);

  zarvo::base::Time Now() const;

  // The document, then the journal's records that continue it.
  zarvo::base::Status Load();
  // Writes the whole document and empties the journal.
  zarvo::base::Status Save();
  // Stores the inbox's changes since the last save: one journal record, or
  // the whole document where there is no journal or it is due to start
  // afresh. Nothing changed: nothing is written. With Flush::kNow the
  // journal holds nothing unflushed on success, whatever was written
  // before; with Flush::kLater the record is written and the flush timer
  // armed (see "When journal records reach stable storage" above).
  zarvo::base::Status SaveInbox(inbox::Flush flush = inbox::Flush::kNow);
  void SaveLogged(const wendrel::actor::PureContextPtr& ctx, std::string_view what);
  void SaveInboxLogged(const wendrel::actor::PureContextPtr& ctx, std::string_view what,
                       inbox::Flush flush = inbox::Flush::kNow);
  // The event as stored, which is what events about it may report: the
  // held one when nothing changed it since the last save, else `saved`, the
  // copy a save wrote. Nullopt when it is no longer held.
  std::optional<inbox::Event> StoredEvent(const inbox::Event& saved);
  // Stops the flush timer and arms it no more (the stop flushes instead).
  void CloseJournalFlushes();
  // Flushes what the journal was told to keep, for the stop.
  zarvo::base::Status FlushJournal();
  // Whether a document was loaded, so the stop may write it.
  bool StateLoaded() const { return state_loaded_; }

  // Speech and reports must come from the glasses' own session and name
  // the live session and its generation.
  zarvo::base::Status AuthorizeFrame(const wendrel::actor::PureContextPtr& ctx, std::string_view session_id,
                                     std::uint64_t generation) const;

  // The display slot. The idle frame of `now` comes from the monitor and
  // the HUD.
  domain::GlassRenderFrame BuildIdleFrame(zarvo::base::Time now) const;
  domain::GlassRenderFrame DisplayFrame() const;
  std::string DisplayMode() const;
  void SetDisplayFrame(std::string_view mode, const domain::GlassRenderFrame& frame);
  // Replaces the frame only while the display is idle; the test and the
  // replacement are one step under the display lock. False when a frame
  // rendered meanwhile was kept.
  bool ReplaceIdleFrame(const domain::GlassRenderFrame& frame);

  // Publishes the HUD's state to present subscribers only.
  void EmitHudUpdate(const wendrel::actor::PureContextPtr& ctx);

  // Background work: its context ends when the actor stops.
  void StartWork(const wendrel::actor::ContextPtr& ctx);
  void StopWork();
  // Bounds the calls of background work: ends when the actor stops.
  wendrel::concurrency::ContextPtr WorkContext(const wendrel::actor::PureContextPtr& ctx);

  const std::string& ActorID() const { return actor_id_; }
  const std::string& Key() const { return key_; }
  const auth::Manager& Jwt() const { return *jwt_; }

  // The managers; each locks itself.
  session::Sessions sess_;
  hud::Hud hud_;
  debug::Debug debug_;
  monitor::Monitor agent_mon_;
  inbox::Inbox inbox_;
  inbox::DeliveryLog delivery_log_;
  Spoken spoken_;
  // The background tasks in flight (agent-list fetches, inbox passes, the
  // flush timer's job); the stop cancels their calls and awaits them.
  wendrel::concurrency::WaitGroup tasks_;

 private:
  // REQUIRES: save_mu_ held.
  zarvo::base::Status SaveDocumentLocked();
  // Flushes the journal's unflushed records; when that fails, writes the
  // whole document in their place. REQUIRES: save_mu_ held.
  zarvo::base::Status FlushJournalLocked();
  // Arms the flush timer unless it is armed already or the stop has closed
  // it. REQUIRES: save_mu_ held.
  void ArmJournalFlushLocked();
  // The flush timer's work.
  void FlushJournalLater();

  const Options options_;
  wendrel::actor::ClockPtr stamps_;           // of the time stamps; set by Init
  std::string key_;                           // set by Init
  std::shared_ptr<const auth::Manager> jwt_;  // set by Init
  std::string actor_id_;                      // set by Init
  wendrel::actor::LoggerPtr logger_;          // set by Init
  std::atomic<bool> state_loaded_{false};

  std::mutex save_mu_;                       // orders loads and writes
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_
  // The durable state's document; guarded by save_mu_, made by the first
  // load that knows the actor's id.
  std::unique_ptr<persist::document::Document> doc_;
  // Where a file store keeps the inbox journal (empty for other stores),
  // and the journal once Load has read it; both guarded by save_mu_.
  std::string journal_path_;
  std::optional<inbox::Journal> journal_;
  // The stored document's tag, which its journal records carry; guarded by
  // save_mu_.
  std::string tag_;
  // The inbox version that document and journal hold; guarded by save_mu_.
  std::uint64_t stored_version_ = 0;
  // Set when the journal holds a record Load could not read, so the next
  // save writes the whole document; guarded by save_mu_.
  bool rewrite_document_ = false;
  // The runtime's clock, for the flush timer; set by Init.
  wendrel::actor::ClockPtr clock_;
  // The timer that flushes records written with Flush::kLater, whether it
  // is armed (its job then counts in tasks_), and whether it may be armed
  // no more (set by the stop); all guarded by save_mu_.
  wendrel::concurrency::Timer flush_timer_;
  bool flush_armed_ = false;
  bool flushes_closed_ = false;

  std::mutex work_mu_;
  wendrel::concurrency::CancelFunc cancel_work_;  // guarded by work_mu_
  wendrel::concurrency::ContextPtr work_ctx_;     // guarded by work_mu_

  mutable std::shared_mutex display_mu_;
  domain::GlassRenderFrame display_frame_;  // guarded by display_mu_
  std::string display_mode_;                // guarded by display_mu_
};

}  // namespace quillnest::glassinteract
