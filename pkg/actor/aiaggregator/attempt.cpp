// The pool actor's way from needing a unit to holding an open provider
// stream (selection, failover selection, one attempt), what a failed
// attempt leaves behind, the reports to the manager, the statistics and
// diagnostics services, the pool's own availability, and the image rules
// for units that take text only.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/internal/pool_config.h"
#include "pkg/actor/aiaggregator/internal/unit_selector.h"
#include "pkg/actor/aiaggregator/reports.h"
#include "pkg/actor/aiaggregator/request.h"
#include "pkg/actor/aimanager/secrets.h"
#include "pkg/actor/aimanager/unit_health.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/openai.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Selection ---------------------------------------------------------------------

Result<CallableUnit> Actor::SelectUnit(const SelectRequest& req) { return selector_->Select(req); }

// Both selection entry points only forward to selector_, so the choice rules live there. The set
// is passed by const reference: this call does not add the unit it returns, so a caller looping
// over failed units has to record each one itself.
Result<CallableUnit> Actor::SelectUnitExcluding(const std::set<std::string>& tried, const SelectRequest& req) {
  return selector_->SelectExcluding(tried, req);
}

// One attempt ---------------------------------------------------------------------

Result<OpenStream> Actor::TryDispatchUnit(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                          const domain::SendSessionMessageReq& req) {
  // Token and client come first because they can fail without any provider slot being held, so
  // these early returns have nothing to give back.
  Result<std::string> token = ResolveUnitToken(unit);
  if (!token) return zb::Fail(token.error());
  // Without an actor context the logger stays null and the attempt still runs; that is why each
  // log call below is guarded by debug or by log.
  const wa::LoggerPtr log = actor_ctx_ ? actor_ctx_->Logger() : nullptr;
  // Each attempt's debug lines cost a dozen values and a copy of the gate's
  // table; they are built only where debug lines are kept.
  const bool debug = log && log->Enabled(wa::kLevelDebug);
  if (debug) {
    // The endpoint goes through masking and the token is reduced to a yes or no, which keeps
    // credentials out of the log. New fields here need the same care.
    log->Debug("aiaggregator: dispatch", {"session", req.SessionID, "intent", req.Title, "unit", unit.Model,
                                          "endpoint", aimanager::MaskURLSecrets(unit.Endpoint), "provider",
                                          unit.ProviderName, "protocol",
                                          unit.Protocol, "hasToken", !token->empty()});
  }
  // No per-client limit: the provider gate alone bounds concurrency.
  Result<llmclient::ClientPtr> client =
      llmclient::NewClient(&registry_, unit.Protocol, unit.Endpoint, *token, unit.Proxy, 0);
  if (!client) return zb::Fail(client.error());
  // Stays empty when the request can go out as it is, so the original is used without a copy. It
  // is declared at function scope because the Stream call further down still reads it.
  std::optional<domain::SendSessionMessageReq> substituted;
  // Substitution runs before the gate is acquired, so its work does not occupy one of the
  // provider's slots.
  if (UnitNeedsImageSubstitution(unit) && RequestHasImageBlocks(req)) substituted = SubstituteImagesForTextOnlyRetry(ctx, req).first;
  llmclient::ProviderGate& gate = llmclient::DefaultProviderGate();
  if (debug) {
    llmclient::ProviderUsage use;
    // A provider missing from the snapshot leaves the default usage value in the log line. The
    // numbers are from before Acquire and may have changed by the time it returns.
    if (auto snap = gate.Snapshot(); snap.contains(unit.ProviderName)) use = snap.at(unit.ProviderName);
    log->Debug("aiaggregator: dispatch gate.Acquire BEGIN", {"provider", unit.ProviderName, "unit", unit.ID, "session",
                                                             req.SessionID, "inflight", use.inflight, "max", use.max});
  }
  Result<llmclient::ProviderGate::Release> release = gate.Acquire(ctx, unit.ProviderName);
  if (!release) {
    if (log) {
      log->Warn("aiaggregator: dispatch gate.Acquire FAILED",
                {"provider", unit.ProviderName, "error", release.error().Text()});
    }
    return zb::Fail(release.error());
  }
  if (debug) log->Debug("aiaggregator: dispatch gate.Acquire GRANTED", {"provider", unit.ProviderName, "unit", unit.ID});
  Result<llmclient::StreamPtr> stream = (*client)->Stream(ctx, BuildLLMRequest(unit, substituted ? *substituted : req));
  // From the grant onward the slot belongs to this function. A failed open has no OpenStream to
  // carry the release, so it is called here; otherwise the provider would lose one slot per failed
  // open.
  if (!stream) {
    (*release)();
    return zb::Fail(stream.error());
  }
  // On success the slot stays taken after the return: the release travels with the stream, and
  // whoever receives the pair must call it when the stream is done.
  return OpenStream{std::move(*stream), std::move(*release)};
}

// The order matters: snapshot, record, report, then a second snapshot to compare with the first.
// Taking the first one after RecordFailure would hide the change this failure caused. With a null
// unit or error only the pool's own health is reported; with an empty provider name nothing is
// recorded, and the two unit reports return early.
void Actor::ApplyStreamOpenFailure(const CallableUnit* unit, const Error* err,
                                   const llmclient::StreamOpenClassification& c) {
  const HealthTable before = llmclient::HealthSnapshot();
  if (unit != nullptr && !unit->ProviderName.empty() && err != nullptr) {
    llmclient::RecordFailure(unit->ProviderName, unit->Model, err);
  }
  if (unit != nullptr && err != nullptr) ReportStructuredFailure(*unit, *err);
  ReportOwnPoolHealth();
  if (unit == nullptr || err == nullptr) return;
  // Looks only at this unit's provider and model, so the diagnostic depends on a change between
  // the two snapshots, not on every failure.
  if (FirstDegradationTransition(before, llmclient::HealthSnapshot(), unit->ProviderName, unit->Model)) {
    ReportOracleDiagnostic(*unit, *err, c);
  }
}

// Reports -------------------------------------------------------------------------

void Actor::Tell(const wa::RefPtr& to, std::string_view call_id, const zs::Any& payload) {
  // Reports are best effort: without a target or a lifecycle context the payload is dropped
  // silently. The call hangs off lifecycle_ rather than a request's context, so a report does not
  // end with the request that caused it.
  if (!to || !lifecycle_) return;
  // Not cancelled here: that could end the call before it is delivered.
  // The time limit releases it.
  auto [ctx, cancel] = wc::WithTimeout(lifecycle_, kManagerCallTimeout, Clock());
  (void)cancel;
  // The call is closed without reading a reply, and a failed Invoke is ignored, so callers cannot
  // learn whether the report arrived.
  if (Result<wa::CallPtr> call = to->Invoke(ctx, call_id, payload); call) (void)(*call)->Close();
}

void Actor::SubmitStatsRecord(const wa::PureContextPtr& ctx, const CallableUnit& unit, const Error* err,
                              const domain::SendSessionMessageReq& req, const llmclient::RequestTelemetry& telemetry) {
  // The statistics service refuses records without a workspace.
  if (req.WorkspaceID.empty() || !ctx) return;
  domain::AIStatsRecord record = BuildStatsRecord(unit, err, req, telemetry, Now());
  // Copied out because the record is moved into EmitEvent, and the failure log below still needs
  // the id.
  const std::string id = record.ID;
  if (Status st = ctx->EmitEvent(kEventStatsRecord, std::move(record)); !st) {
    ctx->Logger()->Debug("aiaggregator: emit stats record event failed", {"error", st.error().Text(), "id", id});
  }
}

void Actor::ReportProviderAssign(const std::string& agent_id, const std::string& slot_kind,
                                 const std::string& provider) {
  if (agent_id.empty() || provider.empty()) return;
  aimanager::ProviderAssignReq req;
  req.AgentID = agent_id;
  req.SlotKind = slot_kind;
  req.ProviderName = provider;
  Tell(manager_, aimanager::kCallProviderAssign, req);
}

void Actor::ReportStructuredFailure(const CallableUnit& unit, const Error& err) {
  if (unit.ProviderName.empty()) return;
  Tell(manager_, aimanager::kCallProviderReportFailure, StructuredFailure(unit, err));
}

// Returns the cached reference while its ID can still be looked up, otherwise asks by service name
// again. For example, if the cached actor is gone, the first call replaces the reference and later
// calls reuse the new one. The mutex is held across the lookups, so concurrent callers wait.
Result<wa::RefPtr> Actor::ResolveOracleRef() {
  if (!actor_ctx_) return zb::Fail(zb::Error(std::string(kErrActorContextUnavailable)));
  std::lock_guard lk(oracle_mu_);
  if (oracle_ref_ && actor_ctx_->LookupID(oracle_ref_->ID())) return oracle_ref_;
  // A failed lookup overwrites the stale reference with null, so the next call goes straight to
  // the lookup by name.
  oracle_ref_ = actor_ctx_->LookupService(kOracleServiceName);
  if (oracle_ref_) return oracle_ref_;
  return zb::Fail(zb::Error(std::string(kErrOracleUnavailable)));
}

void Actor::ReportOracleDiagnostic(const CallableUnit& unit, const Error& err,
                                   const llmclient::StreamOpenClassification& c) {
  if (unit.ProviderName.empty()) return;
  domain::OracleReportDiagnosticReq d = BuildDiagnostic(unit, err, c);
  Result<wa::RefPtr> oracle = ResolveOracleRef();
  if (!oracle) {
    if (actor_ctx_) actor_ctx_->Logger()->Debug("aiaggregator: resolve oracle ref failed", {"error", oracle.error().Text()});
    return;
  }
  Tell(*oracle, kCallOracleReportDiagnostic, std::move(d));
}

void Actor::ReportOwnPoolHealth() { selector_->ReportOwnPoolHealth(); }

// Images ----------------------------------------------------------------------------

void Actor::MarkNoImageInput(const CallableUnit& unit) {
  // The mark is stored per unit key, so a unit lacking a provider or model name is not marked.
  if (unit.ProviderName.empty() || unit.Model.empty()) return;
  config_->MarkNoImageInput(unit.Key());
}

// Two sources, either of which is enough: a mark left by MarkNoImageInput, which affects the next
// attempt on the same key, or a model name known to lack vision. An empty model name skips the
// second check.
bool Actor::UnitNeedsImageSubstitution(const CallableUnit& unit) const {
  if (config_->RefusesImages(unit.Key())) return true;
  return !unit.Model.empty() && llmclient::ModelLacksVision(unit.Model);
}

}  // namespace quillnest::aiaggregator
