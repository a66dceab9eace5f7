// The glasses link's core: the document and its journal, the display
// slot, the HUD's publication, the glasses' frame check and the
// background work's context.
#include "pkg/actor/glassinteract/core/glass_core.h"

#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>

#include "pkg/actor/glassinteract/core/call_support.h"
#include "pkg/actor/glassinteract/display/display.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/name.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/identity.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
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

GlassCore::GlassCore(Options options) : options_(std::move(options)) {}

zb::Time GlassCore::Now() const { return stamps_ ? stamps_->Now() : zb::Time::Now(); }

// Document ----------------------------------------------------------------------

Status GlassCore::Load() {
  std::lock_guard order(save_mu_);
  if (!store_ || actor_id_.empty()) return {};
  if (!doc_) doc_ = std::make_unique<persist::document::Document>("glassinteract", store_, actor_id_);
  DurableState state;
  const std::string journal_path = JournalPath(store_, actor_id_);
  journal_path_ = journal_path;
  journal_.reset();
  // The journal continues the document: both stay as they are, unopened.
  if (doc_->Load(persist::ValueRef::Of(state), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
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

Status GlassCore::SaveDocumentLocked() {
  if (!doc_) return {};
  if (Status st = doc_->MayWrite(); !st) return st;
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
  if (Status st = doc_->Save(persist::ConstValueRef::Of(state)); !st) return st;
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

Status GlassCore::Save() {
  std::lock_guard order(save_mu_);
  return SaveDocumentLocked();
}

Status GlassCore::SaveInbox(inbox::Flush flush) {
  std::lock_guard order(save_mu_);
  if (!doc_) return {};
  // Nothing joins the journal of a document that could not be read.
  if (Status st = doc_->MayWrite(); !st) return st;
  if (!journal_ || !journal_->Writable() || rewrite_document_ || journal_->Records() >= kJournalRecordsMax) {
    return SaveDocumentLocked();
  }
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

Status GlassCore::FlushJournalLocked() {
  if (!journal_ || !journal_->Unflushed()) return {};
  Status st = journal_->Sync();
  if (st) return {};
  if (logger_) logger_->Error("glassinteract: flush the journal", {"err", st.error().Text()});
  // What was written since the last flush may be gone with its error; the
  // whole document holds it all again.
  return SaveDocumentLocked();
}

void GlassCore::ArmJournalFlushLocked() {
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

void GlassCore::FlushJournalLater() {
  std::lock_guard order(save_mu_);
  flush_armed_ = false;
  if (Status st = FlushJournalLocked(); !st && logger_) {
    logger_->Error("glassinteract: persist inbox after a failed journal flush", {"err", st.error().Text()});
  }
}

void GlassCore::CloseJournalFlushes() {
  std::lock_guard order(save_mu_);
  flushes_closed_ = true;
  if (flush_armed_ && flush_timer_.Stop()) {
    flush_armed_ = false;
    tasks_.Done();
  }
}

void GlassCore::SaveLogged(const wa::PureContextPtr& ctx, std::string_view what) {
  if (Status st = Save(); !st) ctx->Logger()->Error(what, {"err", st.error().Text()});
}

void GlassCore::SaveInboxLogged(const wa::PureContextPtr& ctx, std::string_view what, inbox::Flush flush) {
  if (Status st = SaveInbox(flush); !st) ctx->Logger()->Error(what, {"err", st.error().Text()});
}

std::optional<inbox::Event> GlassCore::StoredEvent(const inbox::Event& saved) {
  std::lock_guard order(save_mu_);
  std::uint64_t stamp = 0;
  std::optional<inbox::Event> held = inbox_.Get(saved.EventID, &stamp);
  if (held && stamp > stored_version_) return saved;
  return held;
}

// Display slot -------------------------------------------------------------------

domain::GlassRenderFrame GlassCore::BuildIdleFrame(zb::Time now) const {
  return display::IdleFrame(now, &agent_mon_, hud_.BatteryBar(), hud_.ConnectionGlyph());
}

bool GlassCore::ReplaceIdleFrame(const domain::GlassRenderFrame& frame) {
  std::unique_lock lk(display_mu_);
  if (display_mode_ != kModeIdle) return false;
  display_frame_ = frame;
  return true;
}

domain::GlassRenderFrame GlassCore::DisplayFrame() const {
  std::shared_lock lk(display_mu_);
  return display_frame_;
}

std::string GlassCore::DisplayMode() const {
  std::shared_lock lk(display_mu_);
  return display_mode_;
}

void GlassCore::SetDisplayFrame(std::string_view mode, const domain::GlassRenderFrame& frame) {
  std::unique_lock lk(display_mu_);
  display_mode_ = std::string(mode);
  display_frame_ = frame;
}

Status GlassCore::Init(const wa::ContextPtr& ctx) {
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
  stamps_ = options_.clock ? options_.clock : ctx->Clock();
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  logger_ = ctx->Logger();
  {
    std::lock_guard order(save_mu_);
    clock_ = ctx->Clock();
  }
  SetDisplayFrame(kModeIdle, BuildIdleFrame(Now()));
  // Starting without the session and inbox would write over them at the
  // first claim: the service stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    ctx->Logger()->Error("glassinteract: load durable state failed", {"err", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

void GlassCore::EmitHudUpdate(const wa::PureContextPtr& ctx) {
  // Nothing is queued for a later subscriber: the held state is current.
  if (!ctx->HasEventReceivers(kEventHudUpdate)) return;
  domain::GlassHudStatus status = hud_.Snapshot();
  status.Timestamp = debug::Stamp(Now());
  if (Status st = ctx->EmitEvent(kEventHudUpdate, status); !st) {
    ctx->Logger()->Error("glassinteract: emit hud update", {"err", st.error().Text()});
  }
}

zb::Status GlassCore::AuthorizeFrame(const wa::PureContextPtr& ctx, std::string_view session_id,
                                     std::uint64_t generation) const {
  const wendrel::id::Identity caller = ctx->Identity();
  return session::AuthorizeGlassFrame(caller.Role.Text(), caller.Subject, sess_.ActiveIdentity(), session_id,
                                      generation);
}

wc::ContextPtr GlassCore::WorkContext(const wa::PureContextPtr& ctx) {
  std::lock_guard lk(work_mu_);
  return work_ctx_ ? work_ctx_ : ctx->Lifecycle();
}

void GlassCore::StartWork(const wa::ContextPtr& ctx) {
  std::lock_guard lk(work_mu_);
  std::tie(work_ctx_, cancel_work_) = wc::WithCancel(ctx->Lifecycle());
}

void GlassCore::StopWork() {
  std::lock_guard lk(work_mu_);
  if (cancel_work_) cancel_work_();
}

Status GlassCore::FlushJournal() {
  std::lock_guard order(save_mu_);
  return FlushJournalLocked();
}

}  // namespace quillnest::glassinteract
