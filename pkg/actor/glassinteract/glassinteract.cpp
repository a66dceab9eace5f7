// The glasses link actor's shell: the actor over its core and wings, its
// start and its stop.
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/actor/glassinteract/glassinteract_wings.h"

#include <utility>

#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/logger.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
using zb::Status;

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

Actor::Actor(Options options) : core_(std::move(options)), wings_(std::make_unique<Wings>(core_)) {}

Actor::~Actor() {
  // The stop closes the timer first; this is for an actor that never ran
  // its stop, whose timer job and background tasks must not outlive it.
  core_.CloseJournalFlushes();
  core_.tasks_.Wait();
}

Status Actor::Load() { return core_.Load(); }

Status Actor::Save() { return core_.Save(); }

Status Actor::OnInit(const wa::ContextPtr& ctx) { return core_.Init(ctx); }

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx->Logger()->Info("glassinteract: starting", {"id", core_.ActorID()});
  if (Status st = RegisterCalls(ctx); !st) return st;
  core_.StartWork(ctx);
  wings_->link.ScheduleCheck(ctx);
  wings_->delivery.ArmUpdater(ctx);
  wings_->agents.ScheduleIdleTick(ctx);
  wings_->agents.SchedulePollTick(ctx);
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // Background work ends with the actor, not whenever its calls answer.
  core_.StopWork();
  core_.CloseJournalFlushes();
  core_.tasks_.Wait();
  // Without a loaded document nothing below writes it; what the journal
  // was told to keep is flushed all the same.
  Status journal = core_.FlushJournal();
  if (!journal) ctx->Logger()->Error("glassinteract: flush the journal on stop", {"err", journal.error().Text()});
  Status saved;
  if (core_.StateLoaded()) {
    saved = core_.Save();
    if (!saved) ctx->Logger()->Error("glassinteract: save durable state on stop", {"err", saved.error().Text()});
  }
  // What either could not write is reported as the program exits.
  (void)persist::NoteFinalSave(kServiceName, journal ? saved : journal);
  return {};
}

}  // namespace quillnest::glassinteract
