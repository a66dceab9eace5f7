// Provider error classification: one error shape for a rejected call, read
// back from its text after it crossed an actor boundary, and the classifiers
// that decide retry, unit health, failover and the usage record's short code
// from the same error.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/llmclient/errors.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::llmclient {

// What a failure means for the unit that produced it.
enum class StreamOpenClass {
  kFailover,
  kShortCooldown,
  kQuotaCooldown,
  kLongDisable,
  kModelCooldown,
  kStop,
};
// "failover", "short_cooldown", ..., "unknown" for any other value.
std::string_view ClassName(StreamOpenClass c);

struct StreamOpenClassification {
  StreamOpenClass klass = StreamOpenClass::kStop;
  std::string reason;  // "availability", "rate_limit", ... or empty
  int status = 0;
  bool failover = false;
  bool connect_stage = false;
};

// Reasons, as their wire names.
namespace reason {
inline constexpr std::string_view kAvailability = "availability";
inline constexpr std::string_view kRateLimit = "rate_limit";
inline constexpr std::string_view kQuotaExhausted = "quota_exhausted";
inline constexpr std::string_view kAuthenticationFailed = "authentication_failed";
inline constexpr std::string_view kAuthorizationFailed = "authorization_failed";
inline constexpr std::string_view kModelDeprecated = "model_deprecated";
inline constexpr std::string_view kConfigurationError = "configuration_error";
}  // namespace reason

// Response headers, looked up ignoring case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, HeaderLess>;

// The rejection a non-2xx response carries, from its status, headers and
// whole body. `clock` gives "now" for a "Retry-After" date.
zarvo::base::Error UpstreamErrorFromResponse(int status, const Headers& headers, std::string_view body,
                                             wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
UpstreamError ParseUpstreamError(int status, const Headers& headers, std::string_view body,
                                 wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
// The "Retry-After" wait: seconds or an HTTP date; 0 when absent or past.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, zarvo::base::Time now);

int ExtractHTTPStatus(const zarvo::base::Error* err);
// How an error names the provider's "Retry-After" wait in its text, in whole
// seconds, so that the wait survives where only the text does.
inline constexpr std::string_view kFmtRetryAfterWait = "retry after {}s";
// The provider's "Retry-After" wait the error carries: its rejection's, or
// else the one its text names (kFmtRetryAfterWait); 0 when none.
std::chrono::nanoseconds ExtractRetryAfter(const zarvo::base::Error* err);
// {type, code}.
std::pair<std::string, std::string> ExtractErrorCodeType(const zarvo::base::Error* err);

bool IsQuotaExhausted(int status, std::string_view code, std::string_view type, std::string_view message);
bool IsModelDeprecated(int status, std::string_view code, std::string_view type, std::string_view message);
bool IsImageInputUnsupported(int status, std::string_view code, std::string_view type, std::string_view message);
bool IsImageInputUnsupportedErr(const zarvo::base::Error* err);

StreamOpenClassification ClassifyHTTPError(int status, std::string_view code, std::string_view type,
                                           std::string_view message);
StreamOpenClassification ClassifyStreamOpenError(const zarvo::base::Error* err);
// The short error code of a call for its usage record (may be empty).
std::string ClassifyErrorCode(const zarvo::base::Error* err, std::string_view stop_reason);

// 429 and 500 and above.
bool IsProviderFailureStatus(int status);
// Whether the provider itself turned the request down or failed it: it
// answered 401, 403, 429, or 500 and above. Time limits, cut streams,
// cancellations and other refusals are not the provider's failures.
bool IsProviderRefusal(const zarvo::base::Error* err);
// Whether the error is (or wraps) the context's cancellation or deadline.
bool IsCanceled(const zarvo::base::Error& err);
bool IsDeadline(const zarvo::base::Error& err);
// The network payload of a time-out-reporting error (the network layer's,
// or the context's deadline), or nullptr.
const NetError* TimeoutReporting(const zarvo::base::Error& err);

}  // namespace quillnest::llmclient
