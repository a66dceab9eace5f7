// The glasses link: the system actor that pairs one pair of smart glasses
// with the workbench. It keeps the single live session (session/), the
// status line (hud/), the utterance being received (speech/) and a
// diagnostic timeline (debug/), and stores the
// session part and the event inbox in one document named by its own id in
// the store "glassinteract".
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
// Concurrency: claims run on the owner lane; the state query and the
// liveness check are stateless and run beside them. Each manager (session,
// HUD, debug) has its own lock; `display_mu_` guards the display slot;
// `save_mu_` orders loads and writes and is held while the managers' locks
// are taken one after the other, never two at once. No lock is held while
// an event is emitted or another actor is called.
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
#include "pkg/actor/glassinteract/session/session.h"
#include "pkg/actor/glassinteract/speech/speech.h"
#include "pkg/domain/gen/glass.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/set_aside.h"
#include "wendrel/actor/host.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::auth {
class Manager;
}

namespace quillnest::glassinteract {

// The stored event inbox, kept as it was read until the inbox runs here.
struct InboxDurable {
  std::vector<domain::GlassEvent> Events;
  std::uint64_t Counter = 0;
};
ZARVO_RECORD_DECLARE(InboxDurable);

struct Options {
  // How to open the store.
  persist::PersistConfig store;
  // An open store to use instead (tests); `store` is then not read.
  std::shared_ptr<persist::Persist> opened;
  // The bootstrap key; unset: read from QUILLNEST_GLASS_KEY at init.
  std::optional<std::string> key;
  // The clock of every time stamp; unset: the runtime's clock.
  std::function<zarvo::base::Time()> now;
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

  zarvo::base::Status Load() override;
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

  // Seams filled in by the display, inbox and agent-monitor wings: the idle
  // frame is empty, clearing the inbox and the updater pass do nothing.
  domain::GlassRenderFrame BuildIdleFrame(zarvo::base::Time now) const;
  void ClearInbox(std::string_view reason);
  void ArmUpdater(const wendrel::actor::PureContextPtr& ctx);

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
  InboxDurable inbox_;                       // guarded by save_mu_

  session::Sessions sess_;
  hud::Hud hud_;
  speech::Speech speech_;
  debug::Debug debug_;

  mutable std::shared_mutex display_mu_;
  domain::GlassRenderFrame display_frame_;  // guarded by display_mu_
  std::string display_mode_;                // guarded by display_mu_
};

}  // namespace quillnest::glassinteract
