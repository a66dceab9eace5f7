// The usage statistics service: one system actor, published as the global
// service "aistats", that takes one usage record per model call (from the
// event "aistats.record" or its internal call of the same name), prices it
// from the configured rates when no cost was reported, files it by month in
// its own store and keeps the running totals and a window of recent
// records. Administrators set the rates ("aistats.cost_configure"); anyone
// may list them ("aistats.cost_list"). A retention round ("aistats.rollup",
// rollup/round.h) folds old raw records into daily and monthly documents at
// start, every hour after and when an administrator asks; statistics kept in
// older file layouts are brought into the store at start (migrate/).
// The reads (reads/) page through the records of a scope and range, total
// them per model and provider, bucket them in time and export them, each
// counting every call once across raw records and roll-up documents;
// administrators may also remove stray aggregator records, which rebuilds
// the totals from what is stored.
//
// Guarantees:
//   - a record without an id or a workspace is refused; nothing is stored
//     and the totals stay as they were;
//   - a record and its month marker are saved in one batch with what
//     brings the totals back: the checkpoint of all totals, written at most
//     once a second (and at stop), or else the record's entry in the
//     checkpoint's tail, which a start counts on top of the checkpoint.
//     Rewriting the whole checkpoint with every record would cost each
//     record the encoding of every session's totals;
//   - the totals count the record only once that batch has been saved, so
//     a refused save leaves them as they were and a retry counts the record
//     once;
//   - the totals survive a restart; the window starts empty at every start;
//   - an event whose payload is not a usage record changes nothing and
//     logs nothing.
//
// Concurrency: every call is a stateless handler, and events arrive on the
// bus's delivery tasks. `mu_` (reader-writer) guards the totals, the window
// and the record writes; the intake holds it in write mode across the
// batch save so that the stored checkpoint and the totals never disagree.
// The cost index has its own lock and never takes `mu_`. The retention
// round runs on the lane "aistats_rollup", one round at a time, and holds
// `mu_` in write mode for each day or month it works on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/actor/aistats/api.h"
#include "pkg/actor/aistats/costs/cost_index.h"
#include "pkg/actor/aistats/reads/cleanup.h"
#include "pkg/actor/aistats/store/counters.h"
#include "pkg/actor/aistats/store/recent_window.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/host.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/event.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::aistats {

class Rollup;
class RollupLoop;
struct AIStatsRollupReq;
struct AIStatsRollupResp;

namespace msg {
inline constexpr std::string_view kPersistInit = "aistats: persist init: {}";
inline constexpr std::string_view kRecordIDRequired = "aistats.record: record id is required";
inline constexpr std::string_view kRecordWorkspaceRequired = "aistats.record: record workspaceID is required";
inline constexpr std::string_view kRegisterRecord = "aistats: register record: {}";
inline constexpr std::string_view kRegisterQuery = "aistats: register query: {}";
inline constexpr std::string_view kRegisterAggregates = "aistats: register aggregates: {}";
inline constexpr std::string_view kRegisterSeries = "aistats: register series: {}";
inline constexpr std::string_view kRegisterExport = "aistats: register export: {}";
inline constexpr std::string_view kRegisterBackfill = "aistats: register backfill: {}";
inline constexpr std::string_view kRegisterCleanup = "aistats: register cleanup: {}";
inline constexpr std::string_view kLogBackfillRequested = "aistats: backfill requested";
inline constexpr std::string_view kRegisterCostConfigure = "aistats: register cost.configure: {}";
inline constexpr std::string_view kRegisterCostList = "aistats: register cost.list: {}";
inline constexpr std::string_view kExposeService = "aistats: expose service: {}";
inline constexpr std::string_view kSubscribe = "aistats: subscribe aistats.record: {}";
inline constexpr std::string_view kLogStarting = "aistats: starting global actor";
inline constexpr std::string_view kLogLoadCheckpointFailed = "aistats: load checkpoint failed";
inline constexpr std::string_view kLogLoadCostIndexFailed = "aistats: load cost index failed";
inline constexpr std::string_view kLogSaveAllFailed = "aistats: saveAll record failed";
inline constexpr std::string_view kLogEventRecordFailed = "aistats: process event record failed";
inline constexpr std::string_view kLogDropTailFailed = "aistats: drop checkpoint tail failed";
inline constexpr std::string_view kRegisterRollupLoop = "aistats: register rollup loop: {}";
inline constexpr std::string_view kRegisterRollup = "aistats: register rollup: {}";
inline constexpr std::string_view kRollupDescription =
    "Run one aistats retention rollup round: roll raw records older than aistats_raw_days into daily documents, "
    "and complete daily months older than aistats_daily_days into permanent monthly documents. dryRun reports "
    "without writing or deleting; onlyDay forces a single YYYY-MM-DD day.";
}  // namespace msg

// How often the retention round runs after the one at start.
inline constexpr std::chrono::hours kRollupEvery{1};

// How often the whole checkpoint is written with a record.
inline constexpr std::chrono::seconds kCheckpointInterval{1};

struct Options {
  // How to open the store; an empty backend is the embedded key-value one.
  persist::PersistConfig store;
  // A store opened already (tests); taken instead of opening `store`.
  std::shared_ptr<persist::Persist> opened;
  // The statistics folder, where older layouts kept their files (with the
  // file backend it is the store's own folder); empty: nothing to migrate.
  std::string root;
};

// The store "aistats" of the backend `backend_aistats` under the actors'
// data folder.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Host, public persist::Persistent {
 public:
  explicit Actor(Options options);
  ~Actor() override;

  // Opens the store, migrates the older file layouts, and loads the rates
  // and the totals (a failure of any of these is logged and leaves what was
  // read); fails only when the store cannot be opened. A checkpoint or tail
  // document that exists and cannot be read keeps the service up failed:
  // every call answers the cause naming it, no record is taken in, and the
  // checkpoint is never written over.
  Status OnInit(const wendrel::actor::ContextPtr& ctx) override;
  // Registers the calls, exposes "aistats", subscribes to the event and
  // starts the hourly retention rounds (the first at once).
  Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  // Ends the subscription, stops the rounds (waiting for the loop), saves
  // the checkpoint and closes the store; the save's result.
  Status OnStop(const wendrel::actor::ContextPtr& ctx) override;

  // Replaces the totals with the stored checkpoint.
  Status Load() override;
  // Saves the checkpoint of the current totals.
  Status Save() override;

  // Reads for tests and for the read calls: copies taken under the lock.
  Checkpoint Totals() const;
  std::size_t RecentCount() const;

 private:
  // Reads the checkpoint and its tail's generation through their
  // documents, then the records the tail names. REQUIRES: mu_ held in write
  // mode.
  Status LoadTotalsLocked();
  // Whether the checkpoint or the tail document could not be read.
  // REQUIRES: OnInit made the documents.
  bool Failed() const;
  // Checks, prices, saves and counts one record; `log` reports a refused
  // save.
  Status Intake(const wendrel::actor::LoggerPtr& log, domain::AIStatsRecord record);
  wendrel::concurrency::MonoTime Now() const;
  // REQUIRES: mu_ held in write mode. Saves the checkpoint, which starts
  // the tail's next generation.
  Status SaveCheckpointLocked();
  // After a checkpoint: the entries of the generation before it go.
  void DropTail(std::int64_t generation);
  void OnRecordEvent(const wendrel::actor::EventEnvelope& envelope);
  Result<domain::AIStatsCostConfigureResp> HandleCostConfigure(const wendrel::actor::PureContextPtr& ctx,
                                                               domain::AIStatsCostConfigureReq req);
  Result<AIStatsRollupResp> HandleRollup(const wendrel::actor::ContextPtr& ctx, const AIStatsRollupReq& req);
  // Brings statistics of the older file layouts into the store; failures
  // are logged and start-up goes on.
  void Migrate();
  void StartRollupLoop(const wendrel::actor::ContextPtr& ctx);
  void StopRollupLoop();

  // The read calls (aistats_reads.cpp). Each copies what it reads of the
  // guarded state under mu_ in read mode and reads the store without it;
  // the aggregates hold mu_ throughout, the clean-up holds it in write mode.
  Status RegisterReads(const wendrel::actor::ContextPtr& ctx);
  Status RegisterBulk(const wendrel::actor::ContextPtr& ctx);
  zarvo::base::Time WallNow() const;
  Result<domain::AIStatsQueryResp> HandleQuery(const domain::AIStatsQueryReq& req) const;
  domain::AIStatsAggregatesResp HandleAggregates(const domain::AIStatsAggregatesReq& req) const;
  Result<domain::AIStatsSeriesResp> HandleSeries(const domain::AIStatsSeriesReq& req) const;
  Result<domain::AIStatsExportResp> HandleExport(const domain::AIStatsExportReq& req) const;
  Result<domain::AIStatsBackfillResp> HandleBackfill(const wendrel::actor::PureContextPtr& ctx,
                                                     const domain::AIStatsBackfillReq& req) const;
  Result<AIStatsCleanupResp> HandleCleanup(const wendrel::actor::PureContextPtr& ctx, const AIStatsCleanupReq& req);

  const Options options_;
  std::shared_ptr<persist::Persist> store_;  // set in OnInit, then read-only
  // The checkpoint and tail documents in store_; set in OnInit, then
  // read-only; they lock themselves. Once found unreadable they refuse
  // every save.
  std::unique_ptr<persist::document::Stored<Checkpoint>> checkpoint_doc_;
  std::unique_ptr<persist::document::Stored<CheckpointTail>> tail_doc_;
  wendrel::actor::LoggerPtr log_;                // set in OnInit, then read-only
  std::unique_ptr<CostIndex> costs_;             // set in OnInit, then read-only; locks itself
  wendrel::concurrency::CancelFunc cancel_sub_;  // set in OnStart, used in OnStop
  wendrel::actor::ClockPtr clock_;               // set in OnInit, then read-only; may be null
  std::unique_ptr<Rollup> rollup_;               // set in OnInit, then read-only; used on the rollup lane
  std::shared_ptr<RollupLoop> rollup_loop_;      // set in OnStart, cleared in OnStop

  mutable std::shared_mutex mu_;
  Checkpoint totals_;                                              // guarded by mu_
  RecentWindow recent_;                                            // guarded by mu_
  CheckpointTail tail_;                                            // guarded by mu_; the stored generation
  std::int64_t tail_entries_ = 0;                                  // guarded by mu_; entries of that generation
  std::optional<wendrel::concurrency::MonoTime> checkpointed_at_;  // guarded by mu_; none before the first
};

// Builds a new actor on the installation's settings (the actor set's
// factory).
std::shared_ptr<wendrel::actor::Actor> NewActor();

}  // namespace quillnest::aistats
