// The pool actor's way from needing a unit to holding an open provider
// stream: selection and failover selection (through the unit selector), one
// attempt (through the provider session, with the image rules for units
// that take text only), and what a failed attempt leaves behind.
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/unit_selector.h"
#include "pkg/actor/aiaggregator/reports/reports.h"
#include "pkg/actor/aiaggregator/units/request.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/openai.h"
#include "pkg/util/url_secrets.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Selection ---------------------------------------------------------------------

Result<CallableUnit> Core::SelectUnit(const SelectRequest& req) { return selector_->Select(req); }

Result<CallableUnit> Core::SelectUnitExcluding(const std::set<std::string>& tried, const SelectRequest& req) {
  return selector_->SelectExcluding(tried, req);
}

// One attempt ---------------------------------------------------------------------

Result<OpenStream> Core::TryDispatchUnit(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                         const domain::SendSessionMessageReq& req) {
  return TryDispatchUnit(ctx, unit, req, req.Messages);
}

// The request's own messages are not read here: `messages` is what gets sent, and the overload
// without it passes `req.Messages`, so both take the same path.
Result<OpenStream> Core::TryDispatchUnit(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                         const domain::SendSessionMessageReq& req, domain::MessageView messages) {
  // The session gets a builder instead of a finished request, so the building, which may wait on
  // image recognition, runs when the session calls for it and not up front.
  return session_->Open(ctx, unit, req, [&] { return BuildUnitRequest(ctx, unit, req, messages); });
}

void Core::TryDispatchUnitAsync(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                const domain::SendSessionMessageReq& req,
                                std::function<void(Result<OpenStream>)> done) {
  TryDispatchUnitAsync(ctx, unit, req, req.Messages, std::move(done));
}

void Core::TryDispatchUnitAsync(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                const domain::SendSessionMessageReq& req, domain::MessageView messages,
                                std::function<void(Result<OpenStream>)> done) {
  session_->OpenAsync(
      ctx, unit, req, [&] { return BuildUnitRequest(ctx, unit, req, messages); }, std::move(done));
}

llmclient::Request Core::BuildUnitRequest(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                          const domain::SendSessionMessageReq& req, domain::MessageView messages) {
  // A text-only unit gets the request with its images described.
  if (UnitNeedsImageSubstitution(unit) && RequestHasImageBlocks(messages)) {
    // This path may wait on a model to describe images, unlike the cache lookup in
    // BuildLLMRequest. BuildLLMRequest repeats the same image test, but it finds no image blocks
    // left here, so the descriptions made now are not replaced. The second half of the pair,
    // whether any image got a description, does not matter for a first build.
    return BuildLLMRequest(unit, images_->SubstituteImagesForTextOnlyRetry(ctx, WithMessages(req, messages)).first);
  }
  return BuildLLMRequest(unit, req, messages);
}

// The order of steps matters: snapshot, record, report, then compare. With a null `unit` or `err`
// only the pool's own availability is re-evaluated. With both present, the diagnostic goes out
// only if this stretch moved the unit into degradation.
void Core::ApplyStreamOpenFailure(const CallableUnit* unit, const Error* err,
                                  const llmclient::StreamOpenClassification& c) {
  // Taken before RecordFailure: a snapshot taken later would already contain this failure, and the
  // comparison below would see no change.
  const HealthTable before = llmclient::HealthSnapshot();
  // Health is recorded under provider and model, so a unit without a provider name leaves no
  // entry. Its failure still goes to the manager in the next step.
  if (unit != nullptr && !unit->ProviderName.empty() && err != nullptr) {
    llmclient::RecordFailure(unit->ProviderName, unit->Model, err);
  }
  if (unit != nullptr && err != nullptr) session_->ReportStructuredFailure(*unit, *err);
  // Runs after RecordFailure so that the pool's availability takes the new failure into account.
  // It stands ahead of the null check because it needs neither the unit nor the error.
  ReportOwnPoolHealth();
  if (unit == nullptr || err == nullptr) return;
  // The second snapshot is read here, after the failure was recorded. A unit that was already
  // degraded in `before` makes no new transition, which keeps repeated failures from sending a
  // diagnostic each time.
  if (FirstDegradationTransition(before, llmclient::HealthSnapshot(), unit->ProviderName, unit->Model)) {
    session_->ReportOracleDiagnostic(*unit, *err, c);
  }
}

void Core::ApplySideRequestFailure(const CallableUnit* unit, const Error* err) {
  if (unit == nullptr || err == nullptr) return;
  // A refusal by the provider says something about the unit itself, so it takes the full path of a
  // failed turn, with a classification made here from the error. Other errors end in the log line
  // below and touch neither the health table nor the manager's failure report.
  if (llmclient::IsProviderRefusal(err)) {
    ApplyStreamOpenFailure(unit, err, llmclient::ClassifyStreamOpenError(err));
    return;
  }
  // The context is null until Start has run; without it the failure goes unlogged.
  if (actor_ctx_) {
    actor_ctx_->Logger()->Warn(
        "aiaggregator: side request failed, not counted toward the unit's health",
        {"unit", unit->ID, "provider", unit->ProviderName, "error", TruncateErrMessage(err->Text())});
  }
}

// Reports -------------------------------------------------------------------------

void Core::SubmitStatsRecord(const wa::PureContextPtr& ctx, const CallableUnit& unit, const Error* err,
                             const domain::SendSessionMessageReq& req, const llmclient::RequestTelemetry& telemetry) {
  session_->SubmitStatsRecord(ctx, unit, err, req, telemetry);
}

void Core::ReportProviderAssign(const std::string& agent_id, const std::string& slot_kind,
                                const std::string& provider) {
  session_->ReportProviderAssign(agent_id, slot_kind, provider);
}

void Core::ReportOwnPoolHealth() { selector_->ReportOwnPoolHealth(); }

// Images ----------------------------------------------------------------------------

void Core::MarkNoImageInput(const CallableUnit& unit) {
  // The mark is stored under the unit's key, so a unit missing either half is ignored rather than
  // marked under a key that names no particular model.
  if (unit.ProviderName.empty() || unit.Model.empty()) return;
  config_->MarkNoImageInput(unit.Key());
}

bool Core::UnitNeedsImageSubstitution(const CallableUnit& unit) const {
  // What the pool learned comes first and is enough alone: a marked unit gets substitution even if
  // its model name is not known to lack vision.
  if (config_->RefusesImages(unit.Key())) return true;
  // With an empty model there is no name to judge, so the unit counts as taking images unless it
  // was marked above.
  return !unit.Model.empty() && llmclient::ModelLacksVision(unit.Model);
}

}  // namespace quillnest::aiaggregator
