// What a pool tells others about the model calls it routes, as records
// built from one attempt: the usage record for the statistics service, the
// structured failure report for the manager, and the diagnostic for the
// diagnostics service when a unit falls out of the healthy state. All pure;
// the pool actor sends them.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/types.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::aiaggregator {

// Texts longer than this are cut in logs, records and diagnostics.
inline constexpr std::size_t kMaxErrorText = 512;
inline constexpr std::string_view kTruncatedMark = "...(truncated)";
inline constexpr std::string_view kDiagnosticSource = "aiaggregator";

// The first 512 bytes followed by "...(truncated)" when longer.
std::string TruncateErrMessage(std::string_view text);

// A provider's token counts as the pool reports them.
domain::UsageData UsageFrom(const llmclient::Usage& usage);

// The usage record of one attempt on `unit`; `err` is null on success and
// `telemetry` empty when no stream opened. Both time stamps are `now`.
domain::AIStatsRecord BuildStatsRecord(const CallableUnit& unit, const zarvo::base::Error* err,
                                       const domain::SendSessionMessageReq& req,
                                       const llmclient::RequestTelemetry& telemetry, zarvo::base::Time now);

// The manager's failure report for a failed attempt on a provider unit.
aimanager::ReportProviderFailureReq StructuredFailure(const CallableUnit& unit, const zarvo::base::Error& err);

// Whether the unit went from healthy (or unknown) to cooling down or
// disabled between the two snapshots.
bool FirstDegradationTransition(const HealthTable& before, const HealthTable& after, std::string_view provider,
                                std::string_view model);

// The diagnostic for a unit that has just degraded.
domain::OracleReportDiagnosticReq BuildDiagnostic(const CallableUnit& unit, const zarvo::base::Error& err,
                                                  const llmclient::StreamOpenClassification& c);

}  // namespace quillnest::aiaggregator
