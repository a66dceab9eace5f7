// The dispatch's retry decision, back-off and error tests.
#include "pkg/actor/agent/dispatch/dispatch_retry.h"

#include <algorithm>
#include <cmath>

#include "pkg/compaction/compaction.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/errors.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::dispatch {
namespace {

using zarvo::base::Error;

// Network phrases that mark a transient failure when no status is known.
constexpr std::array<std::string_view, 7> kTransientPhrases = {
    "stream idle timeout", "timeout awaiting response headers",
    "connection reset",    "connection refused",
    "broken pipe",         "i/o timeout",
    "tls handshake"};

}  // namespace

// The attempt is clamped at both ends, so -3 reads entry 0 and 12 reads the last one. Without a
// random source r is 0.5, which makes the factor 1.0 and the delay the plain table entry.
Duration DispatchBackoff(int attempt, const Uniform01& uniform) {
  const int i = std::clamp(attempt, 0, static_cast<int>(kDispatchBackoffTable.size()) - 1);
  const double r = uniform ? uniform() : 0.5;
  const auto base = std::chrono::duration_cast<Duration>(kDispatchBackoffTable[static_cast<std::size_t>(i)]);
  return Duration(static_cast<Duration::rep>(std::trunc(static_cast<double>(base.count()) * (0.8 + 0.4 * r))));
}

// The order of the tests decides the outcome, since one error can match several of them. The
// back-off is drawn up front, so the random source is consumed even when the answer is no.
RetryDecision DefaultDispatchRetryDecision(int attempt, const Error& err, const Uniform01& uniform) {
  const RetryDecision no;
  const RetryDecision yes{true, DispatchBackoff(attempt, uniform)};
  if (err.Is(wendrel::concurrency::kCanceled)) return no;
  // Comes before the pool test because a rate limit's text may also say that the pool is
  // exhausted; its named wait wins.
  if (llmclient::ExtractHTTPStatus(&err) == 429 && llmclient::ExtractRetryAfter(&err) > Duration(0)) {
    const Duration wait = HonouredRetryAfter(err);
    // A wait above the limit comes back as 0 and ends the attempts instead of falling through to
    // the table's back-off.
    return wait > Duration(0) ? RetryDecision{true, wait} : no;
  }
  if (IsPoolExhaustedError(&err) || compaction::IsPromptTooLongError(&err)) {
    return no;
  }
  const int status = llmclient::ExtractHTTPStatus(&err);
  if (status == 429 || status == 502 || status == 503 || status == 504) return yes;
  // Any other known status is final: a 500 whose text mentions "connection reset" never reaches
  // the phrase search.
  if (status != 0) return no;
  // Must precede the phrase search, or a deadline error wrapped in a text such as "i/o timeout"
  // would be retried.
  if (err.Is(wendrel::concurrency::kDeadlineExceeded)) return no;
  if (err.Is(llmclient::ErrStreamIdleTimeout) || IsStreamCutError(&err) || llmclient::IsRetryableError(&err)) {
    return yes;
  }
  const std::string lower = zarvo::base::ToLowerAscii(err.Text());
  for (std::string_view phrase : kTransientPhrases) {
    if (lower.find(phrase) != std::string::npos) return yes;
  }
  return no;
}

DispatchRetryStrategy DefaultDispatchRetryStrategy(Uniform01 uniform) {
  return [uniform = std::move(uniform)](int attempt, const Error& err) {
    return DefaultDispatchRetryDecision(attempt, err, uniform);
  };
}

// The text search catches errors that carry the message but not the sentinel, in any letter case.
bool IsStreamCutError(const Error* err) {
  if (err == nullptr) return false;
  if (err->Is(llmclient::ErrStreamClosedUnexpectedly)) return true;
  return zarvo::base::ToLowerAscii(err->Text()).find("stream closed unexpectedly") != std::string::npos;
}

bool IsPoolExhaustedError(const Error* err) {
  return err != nullptr && err->Text().find(kPoolExhaustedText) != std::string::npos;
}

bool IsUnitsKeptOutError(const Error* err) {
  return err != nullptr && err->Text().find(kUnitsKeptOutText) != std::string::npos;
}

// 0 stands both for no named wait and for one that is too long: 60 s is returned as it is, 61 s
// becomes 0.
Duration HonouredRetryAfter(const Error& err) {
  if (llmclient::ExtractHTTPStatus(&err) != 429) return Duration(0);
  const Duration wait = llmclient::ExtractRetryAfter(&err);
  return wait <= kMaxRetryAfterWait ? wait : Duration(0);
}

bool IsUnitLockedSlot(const std::vector<domain::ModelRef>& candidates) {
  // all_of is true for an empty range, so the empty slot needs its own answer.
  if (candidates.empty()) return false;
  return std::all_of(candidates.begin(), candidates.end(), [](const domain::ModelRef& c) {
    return c.Kind == "unit" && c.Unit.has_value() && !c.Unit->Model.empty() && !c.Unit->Provider.empty();
  });
}

bool RateLimitTerminatesUnitLockedSlot(const std::vector<domain::ModelRef>& candidates, const Error* err) {
  return err != nullptr && llmclient::ExtractHTTPStatus(err) == 429 && HonouredRetryAfter(*err) == Duration(0) &&
         IsUnitLockedSlot(candidates);
}

std::string TruncateDispatchError(const Error* err) {
  if (err == nullptr) return "";
  std::string_view rest = err->Text();
  std::size_t runes = 0, cut = 0;
  while (!rest.empty()) {
    const auto size = static_cast<std::size_t>(zarvo::base::DecodeRune(rest).size);
    // Tested only while another code point remains, so a text of exactly 200 is returned whole.
    // The cut is a byte offset on a code point boundary: 201 two-byte characters are cut at byte
    // 400.
    if (runes == kDispatchErrorEventRunes) return std::string(err->Text().substr(0, cut)) + "\u2026";
    rest.remove_prefix(size);
    cut += size;
    ++runes;
  }
  return err->Text();
}

}  // namespace quillnest::agent::dispatch
