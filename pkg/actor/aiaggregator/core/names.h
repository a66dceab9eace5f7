// The pool actor's names every part of it shares: the actor type and
// service names, the call ids in registration order, the timing of its
// loops and waits, and its fixed error texts.
#pragma once

#include <chrono>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

using zarvo::base::Error;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr std::string_view kActorType = "aiaggregator";
// The service domain of the calls, and the global service of the automatic
// pool's actor.
inline constexpr std::string_view kServiceName = "aiaggregator";
inline constexpr std::string_view kPollLoop = "aiagg_poll";
inline constexpr std::string_view kEventStatsRecord = "aistats.record";
inline constexpr std::string_view kStatsServiceName = "aistats";
inline constexpr std::string_view kOracleServiceName = "oracle";
inline constexpr std::string_view kCallOracleReportDiagnostic = "oracle.report_diagnostic";

// Call ids, in registration order.
inline constexpr std::string_view kCallConfigVersion = "aiaggregator.config_version";
inline constexpr std::string_view kCallConfigPoll = "aiaggregator.config_poll";
inline constexpr std::string_view kCallConfigApply = "aiaggregator.config_apply";
inline constexpr std::string_view kCallDispatch = "aiaggregator.dispatch";
inline constexpr std::string_view kCallSummarize = "aiaggregator.summarize";
inline constexpr std::string_view kCallProbeTokens = "aiaggregator.probe_tokens";
inline constexpr std::string_view kCallIntent = "aiaggregator.intent";
inline constexpr std::string_view kCallToolJudge = "aiaggregator.tool_judge";
inline constexpr std::string_view kCallStatus = "aiaggregator.status";
inline constexpr std::string_view kCallImageResolve = "aiaggregator.image_resolve";
inline constexpr std::string_view kCallVideoResolve = "aiaggregator.video_resolve";
inline constexpr std::string_view kCallImageRecognize = "aiaggregator.image_recognize";
inline constexpr std::string_view kCallProviderHealthReset = "aiaggregator.provider_health_reset";

// Timing.
inline constexpr std::chrono::seconds kPollInterval{15};
inline constexpr std::chrono::seconds kManagerCallTimeout{15};
inline constexpr std::chrono::seconds kDisabledPoolMark{30};
inline constexpr std::chrono::seconds kStatsRefreshInterval{10};
inline constexpr std::chrono::seconds kUsageRefreshInterval{2};
inline constexpr std::chrono::seconds kAssignmentRefreshInterval{5};
inline constexpr std::chrono::seconds kRefreshTimeout{2};
// How long a dispatch's stream may stay silent: until its first event, the
// longer first window when the model is to submit a plan or goal (it may
// think long before it answers), and between events.
inline constexpr std::chrono::seconds kIdleFirstWindow{180};
inline constexpr std::chrono::seconds kIdleSubmitWindow{900};
inline constexpr std::chrono::seconds kIdleWindow{90};

// Fixed error texts.
inline constexpr std::string_view kErrTokenPlanExhausted = "aiaggregator: all matching units have exhausted token plan";
inline constexpr std::string_view kErrStatsUnavailable = "aistats actor not available";
inline constexpr std::string_view kErrAllUnusable = "aiaggregator: all matching units are cooling down or disabled";
// A selection whose matching units health kept out names why, after its
// error: "<error>: <provider>/<model> <state> (<reason>), ...".
inline constexpr std::string_view kFmtUnitsKeptOut = "{}: {}";
inline constexpr std::string_view kFmtUnitKeptOut = "{}/{} {} ({})";
inline constexpr std::string_view kErrActorContextUnavailable = "aiaggregator: actor context unavailable";
inline constexpr std::string_view kErrOracleUnavailable = "aiaggregator: global oracle actor not available";
// An intent call with the caller's own instruction whose answer held only
// the model's thinking.
inline constexpr std::string_view kErrNoAnswerText = "aiaggregator.intent: model returned no answer text";
// What a dispatch ends with when every unit it could try has failed;
// callers test for it with Is().
extern const Error& ErrPoolExhausted;  // "aiaggregator: pool exhausted, no failover candidates"

}  // namespace quillnest::aiaggregator
