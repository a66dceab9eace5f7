// The usage statistics actor: start and stop, the call table and the intake
// of one usage record.
#include "pkg/actor/aistats/aistats.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/aistats/migrate/migrate.h"
#include "pkg/actor/aistats/rollup/loop.h"
#include "pkg/actor/aistats/rollup/round.h"
#include "pkg/actor/aistats/store/record_store.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/ref.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/time.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

namespace {

// The value of every month marker.
const bool kMonthMarker = true;

// The pattern is chosen at run time, so fmt cannot check it while compiling: it must hold exactly
// one placeholder, which takes the cause's text. With msg::kSubscribe and a cause reading "closed"
// the text becomes "aistats: subscribe aistats.record: closed". The cause itself is handed on too.
zb::Error Wrapped(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

// The prior values of the entries one record adds to, so that a refused
// save puts the totals back exactly as they were.
class Touched {
 public:
  // Must be built before Apply changes the totals and used under the same hold of mu_, since it
  // copies the present values and Restore writes them back without locking.
  Touched(Checkpoint& t, const domain::AIStatsRecord& r) : totals_(t), overall_(t.Workspace) {
    Keep(t.WorkspaceMap, r.WorkspaceID);
    Keep(Present(t.Session), r.SessionID);
    Keep(Present(t.Project), r.ProjectID);
    Keep(t.Agent, r.AgentID);
    Keep(t.Provider, r.Provider);
    // Models are keyed together with their provider: provider "p" and model "m" give "p/m". With
    // either one empty no model entry is kept.
    if (!r.Provider.empty() && !r.Model.empty()) Keep(t.Model, r.Provider + "/" + r.Model);
  }
  void Restore() {
    totals_.Workspace = overall_;
    // An entry that was not there before is erased instead of set to zero, so a refused first
    // record of a session leaves no empty session behind.
    for (Entry& e : entries_) {
      if (e.before) {
        (*e.map)[e.key] = *e.before;
      } else {
        e.map->erase(e.key);
      }
    }
  }

 private:
  struct Entry {
    // Points into the totals given to the constructor, so those must outlive this object and must
    // not be replaced in between.
    CounterMap* map;
    std::string key;
    // Empty when the map had no such key, which is different from a key whose counters are all
    // zero.
    std::optional<domain::AIStatsCounters> before;
  };
  void Keep(CounterMap& map, const std::string& key) {
    if (key.empty()) return;
    auto it = map.find(key);
    // The counters are copied, so what Apply adds afterwards does not reach the kept value.
    entries_.push_back({&map, key, it == map.end() ? std::nullopt : std::optional(it->second)});
  }
  Checkpoint& totals_;
  domain::AIStatsCounters overall_;
  std::vector<Entry> entries_;
};

}  // namespace

Options OptionsFromConfig() {
  Options o;
  // The same prefix names the store and the folder under the actors' data folder, so the root that
  // the migrations search belongs to this store.
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.store.Backend = config::Get().BackendAIStats;
  o.root = (std::filesystem::path(config::ActorDataDir()) / kStorePrefix).string();
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

// The order matters: the store is opened first, the two documents are checked, and only then do
// the migrations write to the store. The totals are loaded last, so that they are read from the
// store as the migrations left it. The totals read for the check are thrown away.
Status Actor::OnInit(const wa::ContextPtr& ctx) {
  log_ = ctx->Logger();
  clock_ = ctx->Clock();
  if (options_.opened) {
    store_ = options_.opened;
  } else {
    // A copy, because options_ is const and the default backend has to be filled in.
    persist::PersistConfig cfg = options_.store;
    if (cfg.Backend.empty()) cfg.Backend = std::string(persist::kLevelDBBackend);
    Result<std::shared_ptr<persist::Persist>> opened = persist::New(cfg);
    if (!opened) return zb::Fail(Wrapped(msg::kPersistInit, opened.error()));
    store_ = *opened;
  }
  // Rollup is given the actor's own mu_, so its work on a day or month and the intake of a record
  // exclude each other.
  rollup_ = std::make_unique<Rollup>(*store_, persist::As<persist::PrefixScanner>(store_), mu_, log_);
  costs_ = std::make_unique<CostIndex>(store_);
  checkpoint_doc_ = std::make_unique<persist::document::Stored<Checkpoint>>(std::string(kServiceName), store_,
                                                                            std::string(kCheckpointKey));
  tail_doc_ = std::make_unique<persist::document::Stored<CheckpointTail>>(std::string(kServiceName), store_,
                                                                          std::string(kTailKey));
  {
    // Read before the migrations look at them: counting on from empty
    // totals would write them over the stored ones at the next checkpoint,
    // so the service stays up failed, each call answering the cause.
    Checkpoint totals;
    CheckpointTail tail;
    std::optional<zb::Error> cause;
    if (checkpoint_doc_->Load(totals) == persist::document::Outcome::kUnreadable) cause = checkpoint_doc_->Unreadable();
    if (!cause && tail_doc_->Load(tail) == persist::document::Outcome::kUnreadable) cause = tail_doc_->Unreadable();
    if (cause) {
      log_->Error(msg::kLogLoadCheckpointFailed, {"error", cause->Text()});
      // Returning here skips the migrations, the rates and the totals. OnStart still registers the
      // calls, then sees Failed() and neither subscribes nor starts the rounds.
      return ctx->MarkFailed(*cause);
    }
  }
  if (!options_.root.empty()) Migrate();
  if (Status st = costs_->Load(); !st) log_->Error(msg::kLogLoadCostIndexFailed, {"error", st.error().Text()});
  std::unique_lock lk(mu_);
  if (Status st = LoadTotalsLocked(); !st) {
    log_->Error(msg::kLogLoadCheckpointFailed, {"error", st.error().Text()});
    if (Failed()) return ctx->MarkFailed(st.error());
  }
  return {};
}

// One unreadable document is enough: the totals are the checkpoint plus the entries of the
// generation that the tail document names, so neither gives them alone.
bool Actor::Failed() const { return checkpoint_doc_->Unreadable() || tail_doc_->Unreadable(); }

// Everything is read into locals and moved into the members only at the end, so a failure at any
// step leaves the totals, the generation and the entry count as they were.
Status Actor::LoadTotalsLocked() {
  Checkpoint totals;
  if (checkpoint_doc_->Load(totals) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*checkpoint_doc_->Unreadable());
  }
  CheckpointTail tail;
  if (tail_doc_->Load(tail) == persist::document::Outcome::kUnreadable) return zb::Fail(*tail_doc_->Unreadable());
  std::int64_t entries = 0;
  // Adds the records saved since the checkpoint on top of it. The entry count is kept because it
  // is also the next free index: with three entries in generation 4, numbered 0 to 2, the next
  // record is filed as entry 3.
  if (Status st = ReplayTail(*store_, tail.Generation, totals, entries); !st) return st;
  totals_ = std::move(totals);
  tail_ = tail;
  tail_entries_ = entries;
  return {};
}

// Every call is registered before the service is exposed, and the rollup call must exist before
// the loop starts, because the loop's beat invokes it by name. The first registration that fails
// ends the start with its error.
Status Actor::OnStart(const wa::ContextPtr& ctx) {
  log_->Info(msg::kLogStarting, {"id", ctx->Self() ? ctx->Self()->ID().String() : std::string()});
  if (Status st = ctx->Register(kCallRecord,
                                [this](const wa::PureContextPtr& c, domain::AIStatsRecordReq req) -> Status {
                                  // Passes the call's own logger, so a refused save is logged with
                                  // the caller; the event path passes none and falls back to the
                                  // actor's.
                                  return Intake(c->Logger(), std::move(req.Record));
                                },
                                {wa::WithVisibility(wa::kVisibilityInternal)});
      !st) {
    return zb::Fail(Wrapped(msg::kRegisterRecord, st.error()));
  }
  if (Status st = RegisterReads(ctx); !st) return st;
  if (Status st = ctx->Register(kCallCostConfigure,
                                [this](const wa::PureContextPtr& c, domain::AIStatsCostConfigureReq req) {
                                  return HandleCostConfigure(c, std::move(req));
                                },
                                {wa::WithVisibility(wa::kVisibilityAdmin)});
      !st) {
    return zb::Fail(Wrapped(msg::kRegisterCostConfigure, st.error()));
  }
  if (Status st = ctx->Register(kCallCostList,
                                [this](const wa::PureContextPtr&, domain::AIStatsCostListReq req) {
                                  // Reads only the cost index, which locks itself, so listing
                                  // rates never waits for a record being saved.
                                  return domain::AIStatsCostListResp{costs_->List(req.Provider, req.Model)};
                                },
                                {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")});
      !st) {
    return zb::Fail(Wrapped(msg::kRegisterCostList, st.error()));
  }
  if (Status st = RegisterBulk(ctx); !st) return st;
  // The lane is registered before the rollup call that names it in WithLoop.
  if (Status st = ctx->RegisterLoop(kLoopRollup, wa::kStateful); !st) {
    return zb::Fail(Wrapped(msg::kRegisterRollupLoop, st.error()));
  }
  if (Status st = ctx->Register(kCallRollup,
                                [this](const wa::ContextPtr& c, AIStatsRollupReq req) { return HandleRollup(c, req); },
                                {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kLoopRollup)),
                                 wa::WithDescription(std::string(msg::kRollupDescription))});
      !st) {
    return zb::Fail(Wrapped(msg::kRegisterRollup, st.error()));
  }
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(Wrapped(msg::kExposeService, st.error()));
  }
  // Failed, the service takes no record in and runs no round: its calls
  // answer the cause.
  if (Failed()) return {};
  Result<wendrel::concurrency::CancelFunc> cancel =
      ctx->SubscribeEventKind(kEventRecord, [this](const wa::EventEnvelope& e) { OnRecordEvent(e); });
  if (!cancel) return zb::Fail(Wrapped(msg::kSubscribe, cancel.error()));
  cancel_sub_ = std::move(*cancel);
  // Comes last, as the first round is due at once and needs the call registered above.
  StartRollupLoop(ctx);
  return {};
}

// Events and rounds are ended before the final save, and the store is closed only after it, so
// neither source starts new work on a closing store. checkpoint_doc_ is tested before Failed()
// because Failed() dereferences it, and it stays null when OnInit could not open the store.
Status Actor::OnStop(const wa::ContextPtr&) {
  if (cancel_sub_) cancel_sub_();
  cancel_sub_ = nullptr;
  StopRollupLoop();
  // What the final save could not write is reported as the program exits;
  // totals that could not be read have nothing of this run to keep.
  Status saved = checkpoint_doc_ && Failed() ? Status{} : persist::NoteFinalSave(kServiceName, Save());
  // Not every store can be closed, hence the test. The result of closing is dropped, so the stop
  // answers for the save alone.
  if (persist::Closer* closer = persist::As<persist::Closer>(store_)) (void)closer->Close();
  return saved;
}

Status Actor::Load() {
  // Before OnInit has set a store there is nothing to read, which counts as success.
  if (!store_) return {};
  std::unique_lock lk(mu_);
  return LoadTotalsLocked();
}

Status Actor::Save() {
  if (!store_) return {};
  std::unique_lock lk(mu_);
  // Taken under the lock before the save moves tail_ on. With generation 4 stored, the save writes
  // the checkpoint and names generation 5, and then the entries of 4 can go.
  const std::int64_t before = tail_.Generation;
  Status saved = SaveCheckpointLocked();
  lk.unlock();
  // Only a saved checkpoint makes the old entries needless; until then they are what brings the
  // latest records back after a restart. The delete runs without mu_, so it does not hold up the
  // intake.
  if (saved) DropTail(before);
  return saved;
}

void Actor::DropTail(std::int64_t generation) {
  // A failed delete costs space but not correctness: loading replays only the generation named in
  // the stored tail document, so entries left from an older one are not counted.
  if (Status st = store_->Delete(TailPrefix(generation)); !st) {
    log_->Warn(msg::kLogDropTailFailed, {"error", st.error().Text()});
  }
}

// Monotonic time, so setting the wall clock neither delays nor hastens the next checkpoint.
wendrel::concurrency::MonoTime Actor::Now() const {
  return clock_ ? clock_->MonotonicNow() : std::chrono::steady_clock::now();
}

Status Actor::SaveCheckpointLocked() {
  // Both documents are asked before anything is written: if either was found unreadable, the save
  // is refused and the stored data stays.
  if (Status st = checkpoint_doc_->MayWrite(); !st) return st;
  if (Status st = tail_doc_->MayWrite(); !st) return st;
  const CheckpointTail next{tail_.Generation + 1};
  const std::vector<persist::Doc> docs{persist::Doc::Of(std::string(kCheckpointKey), totals_),
                                       persist::Doc::Of(std::string(kTailKey), next)};
  // The totals and the new generation go in one batch. If the totals were stored while the old
  // generation was still named, the next load would replay entries those totals already include
  // and count them twice.
  if (Status st = persist::SaveAll(*store_, docs); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(msg::kSaveCheckpoint), st.error().Text()), st.error()));
  }
  // The members move on only after the batch is saved, so after a failure new entries still go to
  // the generation the store names.
  tail_ = next;
  tail_entries_ = 0;
  checkpointed_at_ = Now();
  return {};
}

Checkpoint Actor::Totals() const {
  std::shared_lock lk(mu_);
  return totals_;
}

std::size_t Actor::RecentCount() const {
  std::shared_lock lk(mu_);
  return recent_.Size();
}

void Actor::OnRecordEvent(const wa::EventEnvelope& e) {
  const domain::AIStatsRecord* record = e.Payload.Get<domain::AIStatsRecord>();
  if (record == nullptr) return;
  // An event has no caller to answer, so the refusal ends here as a debug line. Intake has already
  // logged a refused save as an error.
  if (Status st = Intake(nullptr, *record); !st) {
    log_->Debug(msg::kLogEventRecordFailed, {"error", st.error().Text(), "id", record->ID});
  }
}

Result<domain::AIStatsCostConfigureResp> Actor::HandleCostConfigure(const wa::PureContextPtr& ctx,
                                                                    domain::AIStatsCostConfigureReq req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  Result<std::int64_t> version = costs_->Configure(std::move(req.Rate));
  if (!version) return zb::Fail(version.error());
  return domain::AIStatsCostConfigureResp{*version};
}

// Runs inside OnInit before the rates and totals are loaded, without mu_. The second pass runs
// whatever the first one answered.
void Actor::Migrate() {
  const std::filesystem::path root(options_.root);
  const LegacyOutcome legacy = MigrateLegacyWorkspaces(root, *store_);
  if (!legacy.status) {
    log_->Warn(msg::kLogLegacyMigrationFailed, {"error", legacy.status.error().Text()});
  } else if (legacy.moved > 0) {
    log_->Info(msg::kLogLegacyMigrated, {"moved", legacy.moved, "failed", legacy.failed});
  }
  const FSToDBOutcome files = MigrateFSToDB(root, *store_);
  if (!files.status) {
    log_->Warn(msg::kLogFSToDBFailed, {"error", files.status.error().Text()});
  } else if (files.moved > 0) {
    log_->Info(msg::kLogFSToDBMigrated, {"moved", files.moved});
  }
}

void Actor::StartRollupLoop(const wa::ContextPtr& ctx) {
  // Each beat only sends the round to the actor's own lane and lets the
  // call go: the round's counts and errors are the lane's business.
  auto trigger = [self = ctx->Self(), lifecycle = ctx->Lifecycle()] {
    if (!self) return;
    // The beat uses its own copies of the actor's reference and lifecycle and touches no member. A
    // call that cannot be made is dropped, and the next beat tries again.
    Result<wa::CallPtr> call = self->Invoke(lifecycle, kCallRollup, zs::Any(AIStatsRollupReq{}));
    if (call && *call) (void)(*call)->Close();
  };
  rollup_loop_ = RollupLoop::Start(clock_ ? clock_ : wa::RealClock(), kRollupEvery, std::move(trigger));
}

void Actor::StopRollupLoop() {
  // The loop is null when the service started failed or never started, so stopping is harmless
  // then.
  if (rollup_loop_) rollup_loop_->Stop();
  rollup_loop_ = nullptr;
}

Result<AIStatsRollupResp> Actor::HandleRollup(const wa::ContextPtr& ctx, const AIStatsRollupReq& req) {
  // The hourly beat calls without a role; a caller with one must be an
  // administrator.
  if (const std::string role = ctx->Identity().Role.Text(); !role.empty()) {
    if (Status st = policy::RequireAdmin(role); !st) return zb::Fail(st.error());
  }
  if (!req.OnlyDay.empty()) {
    if (std::optional<zb::Error> bad = DayParseError(req.OnlyDay)) return zb::Fail(Wrapped(msg::kOnlyDayFormat, *bad));
  }
  // Read anew for each round instead of being kept from the start.
  const config::Config settings = config::Get();
  // Calendar time, not the monotonic clock of the checkpoints, because the round compares the ages
  // of days and months.
  const zb::Time now = clock_ ? clock_->Now() : zb::Time::Now();
  Rollup::Outcome out = rollup_->Round(now, WindowFromSettings(settings.AistatsRawDays, settings.AistatsDailyDays),
                                       req.DryRun, req.OnlyDay);
  if (!out.status) return zb::Fail(out.status.error());
  return out.counts;
}

// Checking and pricing happen before mu_ is taken; counting, saving and any undoing happen under
// one hold of it. The totals are changed first, because a checkpoint in the batch must already
// include this record, and are put back if the save fails.
Status Actor::Intake(const wa::LoggerPtr& log, domain::AIStatsRecord record) {
  if (record.ID.empty()) return zb::Fail(std::string(msg::kRecordIDRequired));
  if (record.WorkspaceID.empty()) return zb::Fail(std::string(msg::kRecordWorkspaceRequired));
  // Filled in before the record is counted, keyed and stored, so all three use the same time.
  if (record.CompletedAt.empty()) record.CompletedAt = zb::Time::Now().UTC().FormatRFC3339Nano();
  // A record the provider client priced keeps its amounts; changing a
  // rate never prices stored records again.
  if (record.Usage && record.Usage->CostTotal == 0) {
    const llmclient::Cost cost = costs_->CostForUsage(record.Provider, record.Model, *record.Usage);
    // All five amounts are replaced together, so the parts and the total come from the same rates
    // even if the record brought some parts along with a zero total.
    record.Usage->CostInput = cost.input;
    record.Usage->CostOutput = cost.output;
    record.Usage->CostCacheRead = cost.cache_read;
    record.Usage->CostCacheWrite = cost.cache_write;
    record.Usage->CostTotal = cost.total;
  }

  // Held until the batch is saved and the counters have moved, so two records cannot take the same
  // tail index.
  std::unique_lock lk(mu_);
  Touched touched(totals_, record);
  Apply(totals_, record);
  const std::string key = RecordKey(record);
  const wendrel::concurrency::MonoTime now = Now();
  // Due when this run has written no checkpoint yet or the interval has passed. With a checkpoint
  // at 10.0 s, a record at 10.4 s gets a tail entry and one at 11.0 s writes the next checkpoint.
  const bool checkpoint = !checkpointed_at_ || now - *checkpointed_at_ >= kCheckpointInterval;
  const CheckpointTail next{tail_.Generation + 1};
  std::vector<persist::Doc> docs{persist::Doc::Of(key, record),
                                 persist::Doc::Of(MonthMarkerKey(RecordMonth(record)), kMonthMarker)};
  if (checkpoint) {
    // The totals already count this record, so no tail entry is written for it.
    docs.push_back(persist::Doc::Of(std::string(kCheckpointKey), totals_));
    docs.push_back(persist::Doc::Of(std::string(kTailKey), next));
  } else {
    // The entry holds only the record's key, as the record is stored in the same batch. With
    // generation 4 holding two entries, this one gets index 2.
    docs.push_back(persist::Doc::Of(TailEntryKey(tail_.Generation, tail_entries_), key));
  }
  if (Status st = persist::SaveAll(*store_, docs); !st) {
    // Undone before the lock is released, so no reader sees a record counted that was not stored.
    touched.Restore();
    lk.unlock();
    (log ? log : log_)->Error(msg::kLogSaveAllFailed, {"error", st.error().Text(), "id", record.ID});
    return st;
  }
  recent_.Append(record);
  if (!checkpoint) {
    // Moves only after a successful save, so the index of a refused record is used again by the
    // next one and the numbering has no gaps.
    ++tail_entries_;
    return {};
  }
  const std::int64_t before = tail_.Generation;
  tail_ = next;
  tail_entries_ = 0;
  checkpointed_at_ = now;
  lk.unlock();
  DropTail(before);
  return {};
}

}  // namespace quillnest::aistats
