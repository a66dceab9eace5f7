// The read calls of the usage statistics actor: query, aggregates, series
// and export for everyone; backfill and clean-up for administrators, checked
// in the handler whatever the call's visibility let through.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/aistats/aistats.h"
#include "pkg/actor/aistats/reads/export.h"
#include "pkg/actor/aistats/reads/query.h"
#include "pkg/actor/aistats/reads/series.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"

namespace quillnest::aistats {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;

namespace {

// The pattern must have one placeholder for the cause's text, since fmt checks it only at run
// time.
zb::Error RegisterError(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

}  // namespace

// Stops at the first call that cannot be registered and returns its error, which makes OnStart
// fail before the service is exposed. The handlers use the actor through this and may run side by
// side, so each takes mu_ itself where it needs the guarded state.
Status Actor::RegisterReads(const wa::ContextPtr& ctx) {
  const std::vector<wa::RegisterOption> public_call{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")};
  if (Status st = ctx->Register(
          kCallQuery, [this](const wa::PureContextPtr&, domain::AIStatsQueryReq req) { return HandleQuery(req); },
          public_call);
      !st) {
    return zb::Fail(RegisterError(msg::kRegisterQuery, st.error()));
  }
  if (Status st = ctx->Register(
          kCallAggregates,
          [this](const wa::PureContextPtr&, domain::AIStatsAggregatesReq req) { return HandleAggregates(req); },
          public_call);
      !st) {
    return zb::Fail(RegisterError(msg::kRegisterAggregates, st.error()));
  }
  if (Status st = ctx->Register(
          kCallSeries, [this](const wa::PureContextPtr&, domain::AIStatsSeriesReq req) { return HandleSeries(req); },
          public_call);
      !st) {
    return zb::Fail(RegisterError(msg::kRegisterSeries, st.error()));
  }
  return {};
}

// Export is public and declared without effect like the other reads, while backfill and clean-up
// ask for administrator visibility and make no such declaration.
Status Actor::RegisterBulk(const wa::ContextPtr& ctx) {
  if (Status st = ctx->Register(
          kCallExport, [this](const wa::PureContextPtr&, domain::AIStatsExportReq req) { return HandleExport(req); },
          {wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect("none")});
      !st) {
    return zb::Fail(RegisterError(msg::kRegisterExport, st.error()));
  }
  if (Status st = ctx->Register(
          kCallBackfill,
          [this](const wa::PureContextPtr& c, domain::AIStatsBackfillReq req) { return HandleBackfill(c, req); },
          {wa::WithVisibility(wa::kVisibilityAdmin)});
      !st) {
    return zb::Fail(RegisterError(msg::kRegisterBackfill, st.error()));
  }
  if (Status st = ctx->Register(
          kCallCleanup, [this](const wa::PureContextPtr& c, AIStatsCleanupReq req) { return HandleCleanup(c, req); },
          {wa::WithVisibility(wa::kVisibilityAdmin)});
      !st) {
    return zb::Fail(RegisterError(msg::kRegisterCleanup, st.error()));
  }
  return {};
}

// Turned into UTC, the zone in which Intake stamps records that come without a completion time.
zb::Time Actor::WallNow() const { return (clock_ ? clock_->Now() : zb::Time::Now()).UTC(); }

// The lock covers only the copying of the window and the all-time counters. The store is read
// after it is released, so a long scan does not hold up the intake; a record saved in between may
// be in the store but not in the copied window.
Result<domain::AIStatsQueryResp> Actor::HandleQuery(const domain::AIStatsQueryReq& req) const {
  ReadSource source{store_.get(), persist::As<persist::PrefixScanner>(store_), {}};
  domain::AIStatsCounters all_time;
  {
    std::shared_lock lk(mu_);
    source.window = recent_.View();
    // The totals of a scope entry are not split by workspace, so for a request that names one they
    // would count too much, and all_time stays empty.
    if (req.WorkspaceID.empty()) all_time = Query(totals_, req.Scope, req.ScopeID);
  }
  return QueryAt(source, WallNow(), req, all_time);
}

// Works on the live totals and window instead of copies, so the lock is held until the answer is
// built and both parts show the same moment.
domain::AIStatsAggregatesResp Actor::HandleAggregates(const domain::AIStatsAggregatesReq& req) const {
  std::shared_lock lk(mu_);
  return Aggregates(totals_, recent_, req.WorkspaceID);
}

Result<domain::AIStatsSeriesResp> Actor::HandleSeries(const domain::AIStatsSeriesReq& req) const {
  ReadSource source{store_.get(), persist::As<persist::PrefixScanner>(store_), {}};
  {
    std::shared_lock lk(mu_);
    source.window = recent_.View();
  }
  return SeriesAt(source, WallNow(), req);
}

// Reads the store alone and takes no mu_, so records saved while an export runs may or may not be
// in it.
Result<domain::AIStatsExportResp> Actor::HandleExport(const domain::AIStatsExportReq& req) const {
  return ExportAt(*store_, persist::As<persist::PrefixScanner>(store_), WallNow(), req);
}

Result<domain::AIStatsBackfillResp> Actor::HandleBackfill(const wa::PureContextPtr& ctx,
                                                          const domain::AIStatsBackfillReq& req) const {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  ctx->Logger()->Info(msg::kLogBackfillRequested, {"workspace", req.WorkspaceID});
  return domain::AIStatsBackfillResp{0};
}

Result<AIStatsCleanupResp> Actor::HandleCleanup(const wa::PureContextPtr& ctx, const AIStatsCleanupReq& req) {
  if (Status st = policy::RequireAdmin(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  const wa::LoggerPtr log = ctx->Logger();
  // Held over the deletes, the rebuilding and the checkpoint: a record taken in between would be
  // stored but could be missing from the rebuilt totals.
  std::unique_lock lk(mu_);
  Result<CleanupOutcome> outcome =
      Cleanup(*store_, persist::As<persist::PrefixScanner>(store_), req.DryRun,
              [&log](const zb::Error& e, std::string_view id) {
                // Runs while mu_ is held, so it must not call anything that locks mu_ again; the
                // mutex is not recursive.
                log->Warn(msg::kLogCleanupDeleteFailed, {"error", e.Text(), "id", std::string(id)});
              });
  if (!outcome) return zb::Fail(outcome.error());
  // Without rebuilt totals the actor's state stays as it is, and no checkpoint is written.
  if (!outcome->rebuilt) return outcome->answer;
  totals_ = std::move(*outcome->rebuilt);
  // The window may still hold records that were just removed, so it starts empty again.
  recent_ = RecentWindow();
  const std::int64_t before = tail_.Generation;
  // Saved at once instead of with the next record, because the stored checkpoint and tail still
  // count the removed records and a restart would bring them back.
  Status saved = SaveCheckpointLocked();
  lk.unlock();
  if (!saved) {
    // The store's own error, under the clean-up's prefix.
    const zb::Error& cause = saved.error().Cause() ? *saved.error().Cause() : saved.error();
    // SaveCheckpointLocked puts its own prefix on a store error; taking the text from the cause
    // keeps the two prefixes from piling up. An error without a cause is used as it is.
    return zb::Fail(
        zb::Error::Wrap(fmt::format(fmt::runtime(msg::kCleanupSaveCheckpoint), cause.Text()), saved.error()));
  }
  // Reached only after the new checkpoint is stored, and run without the lock as in Save.
  DropTail(before);
  return outcome->answer;
}

}  // namespace quillnest::aistats
