/*
 * Turns the outcome of one model call into plain records that hold no reference to their inputs.
 * Where an error is involved, the typed upstream error is preferred and its fields are copied;
 * otherwise status, type and code are extracted from the error itself. FirstDegradationTransition
 * compares two health snapshots, which lets a caller build a diagnostic for the step out of
 * healthy and not for each later failure. No state is kept between calls, and the one value not
 * derived from the arguments is a fresh ID for a record whose telemetry has none.
 */
#include "pkg/actor/aiaggregator/reports/reports.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::aiaggregator {

namespace zb = zarvo::base;

// The limit counts bytes of the original text, not of the result: 512 bytes pass unchanged, while
// 600 become 512 plus the 14 of the mark, 526 in all.
std::string TruncateErrMessage(std::string_view text) {
  if (text.size() <= kMaxErrorText) return std::string(text);
  std::string out(text.substr(0, kMaxErrorText));
  out += kTruncatedMark;
  return out;
}

domain::UsageData UsageFrom(const llmclient::Usage& usage) {
  domain::UsageData u;
  u.InputTokens = usage.input_tokens;
  u.OutputTokens = usage.output_tokens;
  u.TotalTokens = usage.total_tokens;
  u.CacheCreationInputTokens = usage.cache_creation_input_tokens;
  u.CacheReadInputTokens = usage.cache_read_input_tokens;
  u.ReasoningTokens = usage.reasoning_tokens;
  return u;
}

domain::AIStatsRecord BuildStatsRecord(const CallableUnit& unit, const zb::Error* err,
                                       const domain::SendSessionMessageReq& req, const llmclient::RequestTelemetry& t,
                                       zb::Time now) {
  domain::AIStatsRecord r;
  // The stamps carry no duration, which is found in LatencyMs alone.
  r.StartedAt = now.UTC().FormatRFC3339Nano();
  r.CompletedAt = r.StartedAt;
  // Without a telemetry ID, as when no stream opened, a new UUID keeps records apart. ID and
  // RequestID are the same in both cases.
  r.ID = t.request_id.empty() ? zarvo::identity::NewUUID() : t.request_id;
  r.RequestID = r.ID;
  r.WorkspaceID = req.WorkspaceID;
  r.ProjectID = req.ProjectID;
  r.AgentID = req.AgentID;
  r.SessionID = req.SessionID;
  r.TurnID = req.TurnID;
  r.Provider = unit.ProviderName;
  r.Model = unit.Model;
  r.ResponseModel = t.response_model;
  r.ResponseID = t.response_id;
  r.ClientRequestID = t.client_request_id;
  r.StopReason = t.stop_reason;
  r.ErrorMessage = t.error_message;
  r.LatencyMs = t.latency_ms;
  r.FirstTokenMs = t.first_token_ms;
  // Left unset when the provider sent no counts, so that unknown usage differs from a usage of
  // zero.
  if (t.usage) r.Usage = UsageFrom(*t.usage);
  // The error decides the code, but a message or stop reason already in the telemetry is kept, and
  // that message is not cut here. Without an error the telemetry's code still goes through, so a
  // finished call can carry one such as content_filter.
  if (err != nullptr) {
    r.ErrorCode = llmclient::ClassifyErrorCode(err, t.stop_reason);
    if (r.ErrorMessage.empty()) r.ErrorMessage = TruncateErrMessage(err->Text());
    if (r.StopReason.empty()) r.StopReason = "error";
  } else {
    r.ErrorCode = t.error_code;
  }
  return r;
}

aimanager::ReportProviderFailureReq StructuredFailure(const CallableUnit& unit, const zb::Error& err) {
  aimanager::ReportProviderFailureReq r;
  r.ProviderName = unit.ProviderName;
  r.Model = unit.Model;
  if (const auto* up = err.As<llmclient::UpstreamError>()) {
    r.StatusCode = up->status_code;
    r.Code = up->code;
    r.Type = up->type;
    r.Message = up->message;
    // Whole seconds, rounded towards zero: 1900 ms gives 1 and 900 ms gives 0. A zero or negative
    // delay leaves the field at its default.
    if (up->retry_after.count() > 0) {
      r.RetryAfter =
          static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(up->retry_after).count());
    }
    return r;
  }
  // An error that is no longer typed, for instance after crossing an actor boundary, still yields
  // its parts: "http 503 [server_error/overloaded]" gives status 503, type server_error and code
  // overloaded.
  if (int st = llmclient::ExtractHTTPStatus(&err); st > 0) r.StatusCode = st;
  auto [type, code] = llmclient::ExtractErrorCodeType(&err);
  r.Type = std::move(type);
  r.Code = std::move(code);
  r.Message = err.Text();
  return r;
}

bool FirstDegradationTransition(const HealthTable& before, const HealthTable& after, std::string_view provider,
                                std::string_view model) {
  if (provider.empty() || model.empty()) return false;
  const std::string key = llmclient::UnitKey(provider, model);
  // A unit missing from the table counts as healthy, so its first recorded failure can be a
  // transition. The returned view points into the table's entry, which outlives its use here.
  const auto state = [&](const HealthTable& t) -> std::string_view {
    auto it = t.find(key);
    return it == t.end() ? llmclient::unit_state::kHealthy : std::string_view(it->second.state);
  };
  // Any other starting state ends the check, so cooling_down to disabled is not a second
  // transition.
  if (state(before) != llmclient::unit_state::kHealthy) return false;
  const std::string_view now = state(after);
  return now == llmclient::unit_state::kCoolingDown || now == llmclient::unit_state::kDisabled;
}

domain::OracleReportDiagnosticReq BuildDiagnostic(const CallableUnit& unit, const zb::Error& err,
                                                  const llmclient::StreamOpenClassification& c) {
  const auto* up = err.As<llmclient::UpstreamError>();
  int status = 0;
  // The typed status wins even when it is 0; the classifier's status is used when the error is
  // untyped and no HTTP status can be extracted.
  if (up != nullptr) {
    status = up->status_code;
  } else if (int st = llmclient::ExtractHTTPStatus(&err); st > 0) {
    status = st;
  } else {
    status = c.status;
  }
  const std::string detail = up != nullptr && !up->message.empty() ? up->message : err.Text();
  domain::OracleReportDiagnosticReq d;
  // The cut applies to the whole line, prefix included, such as "[short_cooldown/rate_limit] slow
  // down". RawData below keeps the error's own text under the same limit.
  d.Message = TruncateErrMessage(fmt::format("[{}/{}] {}", llmclient::ClassName(c.klass), c.reason, detail));
  d.RawData = TruncateErrMessage(err.Text());
  // Status 429 gives a warning; 500 gives an error, and so does 0, where no HTTP status is known.
  d.Severity = status >= 400 && status <= 499 ? "warning" : "error";
  d.Source = std::string(kDiagnosticSource);
  domain::ModelUnit mu;
  mu.Model = unit.Model;
  mu.Provider = unit.ProviderName;
  d.Unit = std::move(mu);
  d.HttpStatus = status;
  return d;
}

}  // namespace quillnest::aiaggregator
