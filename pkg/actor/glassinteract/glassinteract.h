// The glasses link: the system actor that pairs one pair of smart glasses
// with the workbench. It keeps the single live session (session/), the
// status line (hud/), the utterance being received (speech/), a
// diagnostic timeline (debug/), the agents' running and finished states
// (monitor/), the frames it shows (display/) and the event inbox for the
// coordinator (inbox/), and stores the session part and the inbox in one
// document named by its own id in the store "glassinteract".
//
// Guarantees:
//   - a missing document counts as loaded; an unreadable one is kept aside
//     before anything writes the document again, so the generation counter
//     and the replaced sessions are never silently restarted;
//   - a stored online session is active again after a start, and goes
//     offline 30 s later unless the glasses claim it; a stored offline one
//     is dropped while its generation counter continues;
//   - "glass.hud.update" is published only to present subscribers.
//
// Concurrency: claims, enqueues and completions run on the owner lane, the
// agent poll on "glass_poll", the inbox updater on "glass_updater"; the
// outputs, queries, the simulator, the idle tick and the liveness check are
// stateless and run beside them. Each manager (session, HUD, debug,
// monitor, inbox, delivery log, spoken ids) has its own lock; `display_mu_` guards the display slot;
// `save_mu_` orders loads and writes and is held while the managers' locks
// are taken one after the other, never two at once. No lock is held while
// an event is emitted or another actor is called.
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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/glassinteract/api.h"
#include "pkg/actor/glassinteract/debug/debug.h"
#include "pkg/actor/glassinteract/hud/hud.h"
#include "pkg/actor/glassinteract/inbox/inbox.h"
#include "pkg/actor/glassinteract/inbox/journal.h"
#include "pkg/actor/glassinteract/monitor/monitor.h"
#include "pkg/actor/glassinteract/session/session.h"
#include "pkg/actor/glassinteract/speech/speech.h"
#include "pkg/actor/glassinteract/spoken.h"
#include "pkg/domain/gen/glass.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/set_aside.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::auth {
class Manager;
}
namespace quillnest::domain {
struct WorkspaceAgentListState;
struct GlassDebugSimulateReq;
struct GlassDebugSimulateResp;
struct GlassInteractionReportReq;
struct GlassInteractionReportResp;
struct GlassTelemetryReq;
struct GlassTelemetryResp;
}  // namespace quillnest::domain

namespace quillnest::glassinteract {

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
  // The bootstrap key; unset: read from QUILLNEST_GLASS_KEY at init.
  std::optional<std::string> key;
  // The clock of every time stamp; unset: the runtime's clock.
  std::function<zarvo::base::Time()> now;
  // Counts the inbox journal's flushes to stable storage when set (tests).
  inbox::FlushCounter journal_flushes;
  // Signs glasses tokens; unset: the default token settings, the same the
  // gateway verifies with.
  std::shared_ptr<const auth::Manager> jwt;
};

// The store "glassinteract" of the configured backend under the actors' data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  std::string Type() const override { return "glassinteract"; }
  // Opens the store, fills in the key and the clock, builds the idle
  // display and loads the document (a failure is logged, not fatal).
  zarvo::base::Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the loops, the calls, the event kinds and the service, and
  // schedules the connection check.
  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Saves when the document was loaded; always succeeds.
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // The document, then the journal's records that continue it.
  zarvo::base::Status Load() override;
  // Writes the whole document and empties the journal.
  zarvo::base::Status Save() override;

 private:
  zarvo::base::Time Now() const;
  zarvo::base::Result<domain::GlassSessionClaimResp> HandleClaim(const wendrel::actor::ContextPtr& ctx,
                                                                 const domain::GlassSessionClaimReq& req);
  domain::GlassGetStateResp HandleGetState() const;
  // Hands out a session id and a glasses token to a holder of the key or
  // an administrator; creates no session (its first claim does).
  zarvo::base::Result<domain::GlassBootstrapResp> HandleBootstrap(const wendrel::actor::PureContextPtr& ctx,
                                                                  const domain::GlassBootstrapReq& req) const;
  void HandleCheckConnection(const wendrel::actor::PureContextPtr& ctx);

  // Speech: every call must come from the glasses' own session and name
  // the live session and its generation.
  zarvo::base::Status AuthorizeFrame(const wendrel::actor::PureContextPtr& ctx, std::string_view session_id,
                                     std::uint64_t generation) const;
  zarvo::base::Result<domain::GlassSpeechStartResp> HandleSpeechStart(const wendrel::actor::PureContextPtr& ctx,
                                                                      const domain::GlassSpeechStartReq& req);
  zarvo::base::Result<domain::GlassSpeechAck> HandleSpeechChunk(const wendrel::actor::PureContextPtr& ctx,
                                                                const domain::GlassSpeechChunkReq& req);
  // Recognition and delivery run inside the call, on the owner lane.
  zarvo::base::Result<domain::GlassSpeechEndResp> HandleSpeechEnd(const wendrel::actor::ContextPtr& ctx,
                                                                  const domain::GlassSpeechEndReq& req);
  domain::GlassTranscriptLatestResp HandleTranscriptLatest() const;
  std::vector<std::string> CoordinatorHotwords(const wendrel::actor::PureContextPtr& ctx) const;
  zarvo::base::Result<std::string> SubmitSTT(const wendrel::actor::PureContextPtr& ctx, const std::string& audio) const;
  // Publishes the transcript whatever the recognition gave; only a
  // successful one reaches the coordinator.
  void FinalizeUtterance(const wendrel::actor::PureContextPtr& ctx, std::string_view session_id,
                         std::uint64_t generation, std::string_view utterance_id, const std::string& audio);
  // Failures are logged: the end call never fails for them.
  void DeliverTranscript(const wendrel::actor::PureContextPtr& ctx, const domain::GlassTranscript& t) const;
  void ScheduleCheck(const wendrel::actor::PureContextPtr& ctx);
  void EmitLifecycle(const wendrel::actor::PureContextPtr& ctx, std::string_view event_kind, std::string_view kind,
                     const session::SessionDurable& s, std::string_view reason, zarvo::base::Time at);
  void EmitHudUpdate(const wendrel::actor::PureContextPtr& ctx);
  void SaveLogged(const wendrel::actor::PureContextPtr& ctx, std::string_view what);
  // Stores the inbox's changes since the last save: one journal record, or
  // the whole document where there is no journal or it is due to start
  // afresh. Nothing changed: nothing is written. With Flush::kNow the
  // journal holds nothing unflushed on success, whatever was written
  // before; with Flush::kLater the record is written and the flush timer
  // armed (see "When journal records reach stable storage" above).
  zarvo::base::Status SaveInbox(inbox::Flush flush = inbox::Flush::kNow);
  void SaveInboxLogged(const wendrel::actor::PureContextPtr& ctx, std::string_view what,
                       inbox::Flush flush = inbox::Flush::kNow);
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
  // Stops the flush timer and arms it no more (the stop flushes instead).
  void CloseJournalFlushes();
  // The event as stored, which is what events about it may report: the
  // held one when nothing changed it since the last save, else `saved`, the
  // copy a save wrote. Nullopt when it is no longer held.
  std::optional<inbox::Event> StoredEvent(const inbox::Event& saved);

  // The idle frame of `now` from the monitor and the HUD.
  domain::GlassRenderFrame BuildIdleFrame(zarvo::base::Time now) const;

  // Agent monitor (monitor_calls.cpp). The fetch runs on a guarded task
  // of its own, which the stop hook waits for.
  void HandleAgentPollTick(const wendrel::actor::ContextPtr& ctx);
  void HandleAgentPollApply(const wendrel::actor::PureContextPtr& ctx, const domain::WorkspaceAgentListState& st);
  void HandleIdleRenderTick(const wendrel::actor::PureContextPtr& ctx);
  // Redraws the idle frame only while the display is idle; the test and
  // the replacement are one step under the display lock.
  void IdleRefresh(const wendrel::actor::PureContextPtr& ctx, zarvo::base::Time now);
  void ScheduleIdleTick(const wendrel::actor::PureContextPtr& ctx);
  void SchedulePollTick(const wendrel::actor::PureContextPtr& ctx);

  // Event inbox (inbox_calls.cpp).
  zarvo::base::Result<domain::GlassEventEnqueueResp> HandleEventEnqueue(const wendrel::actor::ContextPtr& ctx,
                                                                        const domain::GlassEventEnqueueReq& req);
  zarvo::base::Result<domain::GlassEventCompleteResp> HandleEventComplete(const wendrel::actor::ContextPtr& ctx,
                                                                          const domain::GlassEventCompleteReq& req);
  zarvo::base::Status HandleUpdaterTick(const wendrel::actor::ContextPtr& ctx);
  // One pass: housekeeping, then at most one delivery while the glasses
  // are online and the coordinator is idle. Blocks its lane on the calls.
  // Fails, with the event as it was and nothing handed over, when the save
  // of the delivery's start fails.
  zarvo::base::Status UpdaterPass(const wendrel::actor::PureContextPtr& ctx);
  // The same pass on a guarded task of its own, for the owner lane's
  // claim, enqueue and completion: the coordinator completes a delivered
  // event on the owner lane, which must not be waiting on it meanwhile.
  void UpdaterPassInBackground(const wendrel::actor::PureContextPtr& ctx);
  // Bounds the calls of background work: ends when the actor stops.
  wendrel::concurrency::ContextPtr WorkContext(const wendrel::actor::PureContextPtr& ctx);
  // Whether `coordinator` is free (neither running nor in a call); nullopt
  // when it could not be asked.
  std::optional<domain::GlassCoordinatorGate> CoordinatorGate(const wendrel::actor::PureContextPtr& ctx,
                                                              const wendrel::actor::PlannerPtr& planner,
                                                              const wendrel::actor::RefPtr& coordinator,
                                                              const wendrel::concurrency::ContextPtr& deadline);
  // Hands `event` to `coordinator`, the one the pass's gate asked.
  void DeliverEvent(const wendrel::actor::PureContextPtr& ctx, const wendrel::actor::PlannerPtr& planner,
                    const wendrel::actor::RefPtr& coordinator, const inbox::Event& event);
  void RecordDeliveryFailure(const wendrel::actor::PureContextPtr& ctx, const inbox::Event& event,
                             const std::string& failure, zarvo::base::Time at);
  void EmitInboxEvent(const wendrel::actor::PureContextPtr& ctx, std::string_view kind, const inbox::Event& event,
                      std::string_view what);
  void ClearInbox(const wendrel::actor::PureContextPtr& ctx, std::string_view reason);
  void ArmUpdater(const wendrel::actor::PureContextPtr& ctx);

  // Outputs and diagnostics (outputs.cpp).
  zarvo::base::Result<domain::GlassRenderResp> HandleRender(const wendrel::actor::PureContextPtr& ctx,
                                                            const domain::GlassRenderReq& req);
  zarvo::base::Result<domain::GlassSpeakResp> HandleSpeak(const wendrel::actor::PureContextPtr& ctx,
                                                          const domain::GlassSpeakReq& req);
  zarvo::base::Result<domain::GlassInteractionReportResp> HandleInteractionReport(
      const wendrel::actor::PureContextPtr& ctx, const domain::GlassInteractionReportReq& req);
  zarvo::base::Result<domain::GlassTelemetryResp> HandleTelemetryReport(const wendrel::actor::PureContextPtr& ctx,
                                                                        const domain::GlassTelemetryReq& req);
  domain::GlassCapabilitiesResp HandleCapabilities() const;
  zarvo::base::Result<domain::GlassDebugResp> HandleDebugState(const wendrel::actor::PureContextPtr& ctx) const;
  // The simulator (simulate.cpp).
  zarvo::base::Result<domain::GlassDebugSimulateResp> HandleDebugSimulate(const wendrel::actor::PureContextPtr& ctx,
                                                                          const domain::GlassDebugSimulateReq& req);
  // Makes `frame` the display under `mode`, records it and publishes it.
  void Draw(const wendrel::actor::PureContextPtr& ctx, std::string_view mode, const domain::GlassRenderFrame& frame,
            std::string_view detail, zarvo::base::Time now);

  domain::GlassRenderFrame DisplayFrame() const;
  std::string DisplayMode() const;
  void SetDisplayFrame(std::string_view mode, const domain::GlassRenderFrame& frame);

  const Options options_;
  std::function<zarvo::base::Time()> now_;  // set by OnInit
  std::string key_;                          // set by OnInit
  std::shared_ptr<const auth::Manager> jwt_;  // set by OnInit
  std::string actor_id_;                     // set by OnInit
  wendrel::actor::LoggerPtr logger_;         // set by OnInit
  std::atomic<bool> state_loaded_{false};

  std::mutex save_mu_;                       // orders loads and writes
  std::shared_ptr<persist::Persist> store_;  // guarded by save_mu_
  persist::UnreadableGuard unreadable_;      // guarded by save_mu_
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
  // The runtime's clock, for the flush timer; set by OnInit.
  wendrel::actor::ClockPtr clock_;
  // The timer that flushes records written with Flush::kLater, whether it
  // is armed (its job then counts in tasks_), and whether it may be armed
  // no more (set by the stop); all guarded by save_mu_.
  wendrel::concurrency::Timer flush_timer_;
  bool flush_armed_ = false;
  bool flushes_closed_ = false;

  session::Sessions sess_;
  hud::Hud hud_;
  speech::Speech speech_;
  debug::Debug debug_;
  monitor::Monitor agent_mon_;
  inbox::Inbox inbox_;
  inbox::DeliveryLog delivery_log_;
  Spoken spoken_;
  // Set while an updater self-call is pending, so at most one is.
  std::atomic<bool> updater_armed_{false};
  // The background tasks in flight (agent-list fetches, inbox passes);
  // the stop hook cancels their calls and awaits them.
  wendrel::concurrency::WaitGroup tasks_;
  std::mutex work_mu_;
  wendrel::concurrency::CancelFunc cancel_work_;  // guarded by work_mu_
  wendrel::concurrency::ContextPtr work_ctx_;     // guarded by work_mu_

  mutable std::shared_mutex display_mu_;
  domain::GlassRenderFrame display_frame_;  // guarded by display_mu_
  std::string display_mode_;                // guarded by display_mu_
};

}  // namespace quillnest::glassinteract
