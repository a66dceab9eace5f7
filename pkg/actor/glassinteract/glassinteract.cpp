// The glasses link actor: its document, its calls and events, the claim of
// the one session and its liveness check.
#include "pkg/actor/glassinteract/glassinteract.h"

#include "pkg/actor/glassinteract/call_support.h"

#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/display/display.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/config/config.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/name.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// The journal is started afresh by the first save after this many records,
// which bounds its replay at a start to a few milliseconds.
constexpr std::size_t kJournalRecordsMax = 512;
// A record written with Flush::kLater is flushed at the latest this long
// after it was written: short beside the 120 s after which an event in
// flight is handed out again, so a crash of the machine costs at most a
// repeated delivery, never a lost one.
constexpr std::chrono::seconds kFlushWithin{1};

// The actor's document. A document without a tag (as every one written
// before the journal) is continued by untagged records only, and a store
// without one holds none.
struct DurableState {
  std::optional<session::SessionDurable> Active;
  std::uint64_t GenCounter = 0;
  std::map<std::string, zb::Time> Replaced;
  inbox::Durable Inbox;
  std::string JournalTag;  // the tag of the journal records that continue it
};
ZARVO_RECORD(DurableState, "glassinteract", ZARVO_FIELD(Active, "Active", R"(json:"Active,omitempty")"),
             ZARVO_FIELD(GenCounter, "GenCounter", R"(json:"GenCounter")"),
             ZARVO_FIELD(Replaced, "Replaced", R"(json:"Replaced,omitempty")"),
             ZARVO_FIELD(Inbox, "Inbox", R"(json:"Inbox")"),
             ZARVO_FIELD(JournalTag, "JournalTag", R"(json:"JournalTag,omitempty")"));

// The journal of a file store is the document's append stream in that
// store's layout, so deleting the document deletes it too; other stores
// keep no journal (empty).
std::string JournalPath(const std::shared_ptr<persist::Persist>& store, std::string_view name) {
  const persist::FSPersist* files = persist::As<persist::FSPersist>(store);
  if (!files) return {};
  return persist::JoinPath(files->BaseDir, persist::CleanName(name));
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() {
  // The stop closes the timer first; this is for an actor that never ran
  // its stop, whose timer job must not outlive it.
  CloseJournalFlushes();
  tasks_.Wait();
}

zb::Time Actor::Now() const { return now_ ? now_() : zb::Time::Now(); }

// Document ----------------------------------------------------------------------

Status Actor::Load() {
  std::lock_guard order(save_mu_);
  if (!store_ || actor_id_.empty()) return {};
  DurableState state;
  const Status loaded = persist::LoadOrZero(*store_, actor_id_, state);
  // An unreadable document is kept aside before the next write replaces it.
  Result<std::string> kept = unreadable_.AfterLoad(*store_, actor_id_, loaded);
  if (logger_ && !kept) logger_->Error("glassinteract: unreadable state could not be kept aside", {"err", kept.error().Text()});
  if (logger_ && kept && !kept->empty()) logger_->Warn("glassinteract: kept unreadable state aside", {"path", *kept});
  const std::string journal_path = JournalPath(store_, actor_id_);
  journal_path_ = journal_path;
  journal_.reset();
  if (!loaded) {
    // Its journal continues the document kept aside: it goes beside it.
    if (!journal_path.empty() && kept && !kept->empty()) {
      const std::string aside = *kept + ".journal";
      if (::rename(journal_path.c_str(), aside.c_str()) == 0) {
        if (logger_) logger_->Warn("glassinteract: kept the journal of unreadable state aside", {"path", aside});
      }
    }
    return loaded;
  }
  std::optional<inbox::Journal> journal;
  bool rewrite = false;
  if (!journal_path.empty()) {
    Result<inbox::Journal::Opened> opened = inbox::Journal::Open(journal_path, options_.journal_flushes);
    if (!opened) return zb::Fail(zb::Wrapf(opened.error(), "glassinteract: journal: {}", opened.error().Text()));
    if (logger_ && opened->dropped > 0) {
      logger_->Warn("glassinteract: dropped the journal's unfinished or damaged end",
                    {"bytes", std::to_string(opened->dropped), "kept", opened->kept_aside});
    }
    for (const std::string& body : opened->records) {
      Result<inbox::Change> change = inbox::DecodeChange(body);
      if (!change) {
        // What follows cannot be replayed after it: the document is written
        // whole again at the next save, ahead of any new record.
        if (logger_) logger_->Error("glassinteract: unreadable journal record", {"err", change.error().Text()});
        rewrite = true;
        break;
      }
      if (change->Tag == state.JournalTag) inbox::Apply(state.Inbox, *change);
    }
    journal = std::move(opened->journal);
  }
  journal_ = std::move(journal);
  rewrite_document_ = rewrite;
  tag_ = state.JournalTag;
  sess_.Import(Now(), session::Exported{state.Active, state.GenCounter, state.Replaced});
  inbox_.Import(state.Inbox);
  (void)inbox_.Export(&stored_version_);
  state_loaded_ = true;
  return {};
}

Status Actor::SaveDocumentLocked() {
  if (!store_ || actor_id_.empty()) return {};
  if (Status st = unreadable_.MayWrite(); !st) return st;
  session::Exported exported = sess_.Export();
  DurableState state;
  state.Active = std::move(exported.Active);
  state.GenCounter = exported.GenCounter;
  state.Replaced = std::move(exported.Replaced);
  std::uint64_t version = 0;
  state.Inbox = inbox_.Export(&version);
  // A fresh tag voids every record in the journal at once, whether or not
  // emptying it below succeeds (and whether or not this actor has it open).
  if (!journal_path_.empty()) state.JournalTag = inbox::NewTag();
  if (Status st = store_->Save(actor_id_, state); !st) return st;
  tag_ = std::move(state.JournalTag);
  stored_version_ = version;
  inbox_.Stored(version);
  rewrite_document_ = false;
  if (journal_) {
    if (Status st = journal_->Reset(); !st && logger_) {
      logger_->Warn("glassinteract: empty the journal", {"err", st.error().Text()});
    }
  }
  return {};
}

Status Actor::Save() {
  std::lock_guard order(save_mu_);
  return SaveDocumentLocked();
}

Status Actor::SaveInbox(inbox::Flush flush) {
  std::lock_guard order(save_mu_);
  if (!store_ || actor_id_.empty()) return {};
  if (!journal_ || !journal_->Writable() || rewrite_document_ || journal_->Records() >= kJournalRecordsMax) {
    return SaveDocumentLocked();
  }
  if (Status st = unreadable_.MayWrite(); !st) return st;
  inbox::Inbox::Changes changes = inbox_.ChangesSince(stored_version_);
  if (changes.events.empty() && changes.removed.empty()) {
    // An answer may still rest on a record written earlier, unflushed.
    return flush == inbox::Flush::kNow ? FlushJournalLocked() : Status{};
  }
  const std::uint64_t version = changes.version;
  inbox::Change change = inbox::ChangeOf(std::move(changes));
  change.Tag = tag_;
  Result<std::string> body = inbox::EncodeChange(change);
  if (!body) return zb::Fail(body.error());
  if (Status st = journal_->Append(*body, flush); !st) return st;
  stored_version_ = version;
  inbox_.Stored(version);
  if (journal_->Unflushed()) ArmJournalFlushLocked();
  return {};
}

Status Actor::FlushJournalLocked() {
  if (!journal_ || !journal_->Unflushed()) return {};
  Status st = journal_->Sync();
  if (st) return {};
  if (logger_) logger_->Error("glassinteract: flush the journal", {"err", st.error().Text()});
  // What was written since the last flush may be gone with its error; the
  // whole document holds it all again.
  return SaveDocumentLocked();
}

void Actor::ArmJournalFlushLocked() {
  if (flush_armed_ || flushes_closed_ || !clock_) return;
  flush_armed_ = true;
  tasks_.Add();
  // The job runs on the runner, never on the timer thread, so its flush
  // delays no other timer.
  flush_timer_ = clock_->AfterFunc(kFlushWithin, [this] {
    FlushJournalLater();
    tasks_.Done();
  });
}

void Actor::FlushJournalLater() {
  std::lock_guard order(save_mu_);
  flush_armed_ = false;
  if (Status st = FlushJournalLocked(); !st && logger_) {
    logger_->Error("glassinteract: persist inbox after a failed journal flush", {"err", st.error().Text()});
  }
}

void Actor::CloseJournalFlushes() {
  std::lock_guard order(save_mu_);
  flushes_closed_ = true;
  if (flush_armed_ && flush_timer_.Stop()) {
    flush_armed_ = false;
    tasks_.Done();
  }
}

void Actor::SaveLogged(const wa::PureContextPtr& ctx, std::string_view what) {
  if (Status st = Save(); !st) ctx->Logger()->Error(what, {"err", st.error().Text()});
}

void Actor::SaveInboxLogged(const wa::PureContextPtr& ctx, std::string_view what, inbox::Flush flush) {
  if (Status st = SaveInbox(flush); !st) ctx->Logger()->Error(what, {"err", st.error().Text()});
}

std::optional<inbox::Event> Actor::StoredEvent(const inbox::Event& saved) {
  std::lock_guard order(save_mu_);
  std::uint64_t stamp = 0;
  std::optional<inbox::Event> held = inbox_.Get(saved.EventID, &stamp);
  if (held && stamp > stored_version_) return saved;
  return held;
}

// Display slot and seams ----------------------------------------------------------

domain::GlassRenderFrame Actor::BuildIdleFrame(zb::Time now) const {
  return display::IdleFrame(now, &agent_mon_, hud_.BatteryBar(), hud_.ConnectionGlyph());
}

domain::GlassRenderFrame Actor::DisplayFrame() const {
  std::shared_lock lk(display_mu_);
  return display_frame_;
}

std::string Actor::DisplayMode() const {
  std::shared_lock lk(display_mu_);
  return display_mode_;
}

void Actor::SetDisplayFrame(std::string_view mode, const domain::GlassRenderFrame& frame) {
  std::unique_lock lk(display_mu_);
  display_mode_ = std::string(mode);
  display_frame_ = frame;
}

// Hooks -----------------------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  {
    std::lock_guard order(save_mu_);
    if (options_.opened) {
      store_ = options_.opened;
    } else {
      Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
      if (!opened) return zb::Fail(opened.error());
      store_ = std::move(*opened);
    }
  }
  if (options_.key) {
    key_ = *options_.key;
  } else if (const char* k = std::getenv(std::string(kKeyEnv).c_str())) {
    key_ = k;
  }
  jwt_ = options_.jwt ? options_.jwt : std::make_shared<const auth::Manager>(auth::DefaultJWTConfig());
  if (options_.now) {
    now_ = options_.now;
  } else {
    now_ = [clock = ctx->Clock()] { return clock->Now(); };
  }
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  logger_ = ctx->Logger();
  {
    std::lock_guard order(save_mu_);
    clock_ = ctx->Clock();
  }
  SetDisplayFrame(kModeIdle, BuildIdleFrame(Now()));
  if (Status st = Load(); !st) ctx->Logger()->Error("glassinteract: load durable state failed", {"err", st.error().Text()});
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx->Logger()->Info("glassinteract: starting", {"id", actor_id_});
  for (std::string_view loop : {kLoopPoll, kLoopUpdater}) {
    if (Status st = ctx->RegisterLoop(loop, wa::kStateful); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "glassinteract: register loop {}: {}", loop, st.error().Text()));
    }
  }
  const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
  // Public calls by what they do: the state reads change nothing; the
  // speech frames and the device's telemetry change the session's state; a
  // bootstrap or a claim hands out a device session, and an ended utterance,
  // a reported interaction or a simulated event goes on to the agents.
  const wa::RegisterOptions pub_read{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  const wa::RegisterOptions pub_change{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("mutating")};
  const wa::RegisterOptions pub_act{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("irreversible")};
  const wa::RegisterOptions internal{wa::WithVisibility(wa::kVisibilityInternal)};
  const wa::RegisterOptions on_poll{wa::WithVisibility(wa::kVisibilityInternal), wa::WithLoop(std::string(kLoopPoll))};
  const wa::RegisterOptions on_updater{wa::WithVisibility(wa::kVisibilityInternal),
                                       wa::WithLoop(std::string(kLoopUpdater))};
  const struct {
    std::string_view call_id;
    wa::Handler handler;
    const wa::RegisterOptions& options;
  } calls[] = {
      {kCallBootstrap,
       [this](const wa::PureContextPtr& c, domain::GlassBootstrapReq req) { return HandleBootstrap(c, req); }, pub_act},
      {kCallSessionClaim,
       [this](const wa::ContextPtr& c, domain::GlassSessionClaimReq req) { return HandleClaim(c, req); }, pub_act},
      {kCallSessionGetState, [this](const wa::PureContextPtr&, domain::GlassGetStateReq) { return HandleGetState(); },
       pub_read},
      {kCallSpeechStart,
       [this](const wa::PureContextPtr& c, domain::GlassSpeechStartReq req) { return HandleSpeechStart(c, req); },
       pub_change},
      {kCallSpeechChunk,
       [this](const wa::PureContextPtr& c, domain::GlassSpeechChunkReq req) { return HandleSpeechChunk(c, req); },
       pub_change},
      {kCallSpeechEnd, [this](const wa::ContextPtr& c, domain::GlassSpeechEndReq req) { return HandleSpeechEnd(c, req); },
       pub_act},
      {kCallTranscriptLatest,
       [this](const wa::PureContextPtr&, domain::GlassTranscriptLatestReq) { return HandleTranscriptLatest(); },
       internal},
      {kCallCheckConnection,
       [this](const wa::PureContextPtr& c) -> Status {
         HandleCheckConnection(c);
         return {};
       },
       internal},
      {kCallIdleRenderTick,
       [this](const wa::PureContextPtr& c) -> Status {
         HandleIdleRenderTick(c);
         return {};
       },
       internal},
      {kCallAgentPollTick,
       [this](const wa::ContextPtr& c) -> Status {
         HandleAgentPollTick(c);
         return {};
       },
       on_poll},
      {kCallAgentPollApply,
       [this](const wa::ContextPtr& c, domain::WorkspaceAgentListState st) -> Status {
         HandleAgentPollApply(c, st);
         return {};
       },
       on_poll},
      {kCallRender, [this](const wa::PureContextPtr& c, domain::GlassRenderReq req) { return HandleRender(c, req); },
       internal},
      {kCallSpeak, [this](const wa::PureContextPtr& c, domain::GlassSpeakReq req) { return HandleSpeak(c, req); },
       internal},
      {kCallCapabilitiesGet,
       [this](const wa::PureContextPtr&, domain::GlassCapabilitiesReq) { return HandleCapabilities(); }, internal},
      {kCallDebugState, [this](const wa::PureContextPtr& c, domain::GlassDebugReq) { return HandleDebugState(c); },
       pub_read},
      {kCallDebugSimulate,
       [this](const wa::PureContextPtr& c, domain::GlassDebugSimulateReq req) { return HandleDebugSimulate(c, req); },
       pub_act},
      {kCallInteractionReport,
       [this](const wa::PureContextPtr& c, domain::GlassInteractionReportReq req) {
         return HandleInteractionReport(c, req);
       },
       pub_act},
      {kCallEventEnqueue,
       [this](const wa::ContextPtr& c, domain::GlassEventEnqueueReq req) { return HandleEventEnqueue(c, req); },
       internal},
      {kCallEventComplete,
       [this](const wa::ContextPtr& c, domain::GlassEventCompleteReq req) { return HandleEventComplete(c, req); },
       internal},
      {kCallInboxState,
       [this](const wa::PureContextPtr&, domain::GlassInboxReq) {
         domain::GlassInboxResp out;
         out.Snapshot = inbox_.Snapshot();
         return out;
       },
       internal},
      {kCallUpdaterTick,
       [this](const wa::ContextPtr& c) -> Status { return HandleUpdaterTick(c); }, on_updater},
      {kCallTelemetryReport,
       [this](const wa::PureContextPtr& c, domain::GlassTelemetryReq req) { return HandleTelemetryReport(c, req); },
       pub_change},
  };
  for (const auto& r : calls) {
    if (Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "glassinteract: register {}: {}", r.call_id, st.error().Text()));
    }
  }
  const struct {
    std::string_view kind;
    zs::Any example;
  } kinds[] = {
      {kEventOnline, domain::GlassLifecycleEvent{}},
      {kEventOffline, domain::GlassLifecycleEvent{}},
      {kEventReplaced, domain::GlassLifecycleEvent{}},
      {kEventReconnected, domain::GlassLifecycleEvent{}},
      {kEventTranscript, domain::GlassTranscriptEvent{}},
      {kEventRender, domain::GlassRenderEvent{}},
      {kEventSpeak, domain::GlassSpeakEvent{}},
      {kEventInteraction, domain::GlassInteractionEvent{}},
      {kEventHudUpdate, domain::GlassHudStatus{}},
      {kEventEnqueued, domain::GlassEventEnqueuedEvent{}},
      {kEventDelivered, domain::GlassEventDeliveredEvent{}},
      {kEventCompleted, domain::GlassEventCompletedEvent{}},
  };
  for (const auto& k : kinds) {
    if (Status st = ctx->RegisterEventKind(k.kind, k.example, pub); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "glassinteract: register event kind {}: {}", k.kind, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "glassinteract: expose service: {}", st.error().Text()));
  }
  {
    std::lock_guard lk(work_mu_);
    std::tie(work_ctx_, cancel_work_) = wendrel::concurrency::WithCancel(ctx->Lifecycle());
  }
  ScheduleCheck(ctx);
  ArmUpdater(ctx);
  ScheduleIdleTick(ctx);
  SchedulePollTick(ctx);
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // Background work ends with the actor, not whenever its calls answer.
  {
    std::lock_guard lk(work_mu_);
    if (cancel_work_) cancel_work_();
  }
  CloseJournalFlushes();
  tasks_.Wait();
  Status journal;
  {
    // Without a loaded document nothing below writes it; what the journal
    // was told to keep is flushed all the same.
    std::lock_guard order(save_mu_);
    journal = FlushJournalLocked();
    if (!journal) ctx->Logger()->Error("glassinteract: flush the journal on stop", {"err", journal.error().Text()});
  }
  Status saved;
  if (state_loaded_) {
    saved = Save();
    if (!saved) ctx->Logger()->Error("glassinteract: save durable state on stop", {"err", saved.error().Text()});
  }
  // What either could not write is reported as the program exits.
  (void)persist::NoteFinalSave(kServiceName, journal ? saved : journal);
  return {};
}

// Events ------------------------------------------------------------------------------

void Actor::EmitLifecycle(const wa::PureContextPtr& ctx, std::string_view event_kind, std::string_view kind,
                          const session::SessionDurable& s, std::string_view reason, zb::Time at) {
  domain::GlassLifecycleEvent ev;
  ev.Kind = std::string(kind);
  ev.SessionID = s.SessionID;
  ev.DeviceID = s.DeviceID;
  ev.Generation = static_cast<std::int64_t>(s.Generation);
  ev.Reason = std::string(reason);
  ev.Timestamp = session::FormatTime(at);
  if (Status st = ctx->EmitEvent(event_kind, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit lifecycle event",
                         {"kind", std::string(event_kind), "err", st.error().Text()});
  }
}

void Actor::EmitHudUpdate(const wa::PureContextPtr& ctx) {
  // Nothing is queued for a later subscriber: the held state is current.
  if (!ctx->HasEventReceivers(kEventHudUpdate)) return;
  domain::GlassHudStatus status = hud_.Snapshot();
  status.Timestamp = debug::Stamp(Now());
  if (Status st = ctx->EmitEvent(kEventHudUpdate, status); !st) {
    ctx->Logger()->Error("glassinteract: emit hud update", {"err", st.error().Text()});
  }
}

// Session -------------------------------------------------------------------------------

void Actor::ScheduleCheck(const wa::PureContextPtr& ctx) {
  const std::optional<zb::Time> deadline = sess_.NextDeadline();
  if (!deadline) return;
  std::chrono::nanoseconds delay = deadline->Sub(Now());
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  if (Status st = ctx->After(delay, kCallCheckConnection, zs::Any()); !st) {
    ctx->Logger()->Error("glassinteract: schedule connection check failed", {"err", st.error().Text()});
  }
}

Result<domain::GlassSessionClaimResp> Actor::HandleClaim(const wa::ContextPtr& ctx,
                                                         const domain::GlassSessionClaimReq& req) {
  const wendrel::id::Identity caller = ctx->Identity();
  if (Status st = session::AuthorizeCaller(caller.Role.Text(), caller.Subject, req.SessionID); !st) {
    return zb::Fail(Prefixed(kCallSessionClaim, st.error()));
  }
  const zb::Time now = Now();
  session::ClaimResult r = sess_.Claim(now, req.SessionID, req.DeviceID, req.Capabilities);
  if (!r.Rejected.empty()) return zb::Fail(fmt::format("{}: {}", kCallSessionClaim, r.Rejected));
  if (r.Replaced && r.Previous) {
    EmitLifecycle(ctx, kEventReplaced, "replaced", *r.Previous, "replaced by new session", now);
    ClearInbox(ctx, "session replaced");
  }
  if (r.Fresh) EmitLifecycle(ctx, kEventOnline, "online", r.Current, "", now);
  if (r.Reconnected) EmitLifecycle(ctx, kEventReconnected, "reconnected", r.Current, "", now);
  if (hud_.SetConnection(hud::kOnline)) EmitHudUpdate(ctx);
  if (r.Fresh) {
    if (DisplayMode() == kModeIdle) SetDisplayFrame(kModeIdle, BuildIdleFrame(now));
    const domain::GlassRenderFrame frame = DisplayFrame();
    (void)sess_.SetFrame(frame);
    r.Current.LastFrame = frame;
    r.Current.HasLastFrame = true;
  }
  SaveLogged(ctx, "glassinteract: persist session state");
  ScheduleCheck(ctx);
  ArmUpdater(ctx);
  UpdaterPassInBackground(ctx);
  domain::GlassSessionClaimResp out;
  out.SessionID = r.Current.SessionID;
  out.DeviceID = r.Current.DeviceID;
  out.Generation = static_cast<std::int64_t>(r.Current.Generation);
  out.Online = true;
  out.Reconnected = r.Reconnected;
  out.Replaced = r.Replaced;
  out.LastFrame = r.Current.LastFrame;
  return out;
}

domain::GlassGetStateResp Actor::HandleGetState() const {
  auto [active, state] = sess_.Snapshot();
  domain::GlassGetStateResp out;
  out.Active = active;
  out.Session = std::move(state);
  return out;
}

void Actor::HandleCheckConnection(const wa::PureContextPtr& ctx) {
  const zb::Time now = Now();
  std::optional<session::SessionDurable> offline = sess_.Check(now);
  if (!offline) {
    ScheduleCheck(ctx);
    return;
  }
  EmitLifecycle(ctx, kEventOffline, "offline", *offline, "reconnect grace elapsed", now);
  if (hud_.SetConnection(hud::kOffline)) EmitHudUpdate(ctx);
  ClearInbox(ctx, "session offline");
  SaveLogged(ctx, "glassinteract: persist session state");
}

}  // namespace quillnest::glassinteract
