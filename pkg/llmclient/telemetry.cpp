// Request telemetry and cost.
#include "pkg/llmclient/telemetry.h"

#include <chrono>
#include <cmath>

#include "pkg/llmclient/classify.h"

namespace quillnest::llmclient {

// Collects the times, ids, usage and error of one request under a mutex, and prices a call from
// its token counts. The setters fill the record in as the stream advances, and Snapshot copies it
// out at any moment, finished or not. Pricing is separate and stateless: CalculateCost asks
// EffectiveRate for the tier that fits the prompt, then multiplies and rounds.
void TelemetryState::SetStart() {
  std::lock_guard<std::mutex> lk(mu_);
  started_at_ = clock_.MonotonicNow();
}

void TelemetryState::SetFirstToken() {
  std::lock_guard<std::mutex> lk(mu_);
  // Without a start there is nothing to measure from, so an early call leaves the field unset and
  // a later one can still fill it.
  if (first_token_at_ || !started_at_) return;
  first_token_at_ = clock_.MonotonicNow();
}

void TelemetryState::SetComplete() {
  std::lock_guard<std::mutex> lk(mu_);
  if (completed_at_) return;
  completed_at_ = clock_.MonotonicNow();
}

void TelemetryState::SetIDs(std::string_view provider, std::string_view model, std::string_view response_model,
                            std::string_view request_id, std::string_view response_id,
                            std::string_view client_request_id) {
  std::lock_guard<std::mutex> lk(mu_);
  provider_ = provider;
  model_ = model;
  // An id learned earlier survives a later call that does not know it, so ids may arrive over
  // several calls.
  if (!response_model.empty()) response_model_ = response_model;
  if (!request_id.empty()) request_id_ = request_id;
  if (!response_id.empty()) response_id_ = response_id;
  if (!client_request_id.empty()) client_req_id_ = client_request_id;
}

void TelemetryState::SetStopReason(std::string_view reason) {
  std::lock_guard<std::mutex> lk(mu_);
  stop_reason_ = reason;
}

void TelemetryState::SetError(const Error* err) {
  if (err == nullptr) return;
  std::lock_guard<std::mutex> lk(mu_);
  error_message_ = err->Text();
  // Classification must come before the next line, so that it sees the stop reason as the stream
  // reported it and not the "error" filled in here.
  error_code_ = ClassifyErrorCode(err, stop_reason_);
  if (stop_reason_.empty()) stop_reason_ = "error";
}

void TelemetryState::SetUsage(const Usage* usage) {
  if (usage == nullptr) return;
  std::lock_guard<std::mutex> lk(mu_);
  // Replaces the earlier usage as a whole; counts from successive calls are not added up.
  usage_ = *usage;
}

RequestTelemetry TelemetryState::Snapshot() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::lock_guard<std::mutex> lk(mu_);
  RequestTelemetry out;
  if (started_at_) {
    // While the stream is still running, latency is measured up to now and so grows from one
    // snapshot to the next.
    const auto end = completed_at_ ? *completed_at_ : clock_.MonotonicNow();
    out.latency_ms = duration_cast<milliseconds>(end - *started_at_).count();
    if (first_token_at_) out.first_token_ms = duration_cast<milliseconds>(*first_token_at_ - *started_at_).count();
  }
  out.provider = provider_;
  out.model = model_;
  out.response_model = response_model_;
  out.request_id = request_id_;
  out.response_id = response_id_;
  out.client_request_id = client_req_id_;
  out.stop_reason = stop_reason_;
  out.error_code = error_code_;
  out.error_message = error_message_;
  out.usage = usage_;
  return out;
}

CostRate EffectiveRate(const CostRate& rate, std::int64_t prompt_tokens) {
  if (rate.tiers.empty()) return rate;
  const CostTier* chosen = nullptr;
  for (const auto& t : rate.tiers) {
    // ">=" keeps the last of equal thresholds.
    if (t.input_tokens_above < prompt_tokens &&
        (chosen == nullptr || t.input_tokens_above >= chosen->input_tokens_above)) {
      chosen = &t;
    }
  }
  if (chosen == nullptr) return rate;
  // A zero price falls back to the base rate, not to the next lower tier.
  auto pick = [](double tier, double base) { return tier == 0 ? base : tier; };
  CostRate out;
  out.input = pick(chosen->input, rate.input);
  out.output = pick(chosen->output, rate.output);
  out.cache_read = pick(chosen->cache_read, rate.cache_read);
  out.cache_write = pick(chosen->cache_write, rate.cache_write);
  // The tiers of the result stay empty, so applying EffectiveRate to it again changes nothing.
  return out;
}

namespace {

double PerMillion(std::int64_t tokens, double price) { return static_cast<double>(tokens) * (price / 1e6); }

double Round6(double x) {
  if (x == 0) return 0;
  return std::round(x * 1e6) / 1e6;  // std::round takes halves away from zero
}

}  // namespace

Cost CalculateCost(const Usage& u, const CostRate& r) {
  // Cached tokens count towards the tier threshold although they are priced separately: 150,000
  // fresh and 60,000 cache-read tokens make a prompt of 210,000.
  const std::int64_t prompt = u.input_tokens + u.cache_read_input_tokens + u.cache_creation_input_tokens;
  const CostRate eff = EffectiveRate(r, prompt);
  double write_price = eff.cache_write;
  // Uses the effective input price, so a tier that raises input also raises this derived price.
  if (write_price <= 0 && eff.input > 0) write_price = 2 * eff.input;
  Cost c;
  c.input = PerMillion(u.input_tokens, eff.input);
  c.output = PerMillion(u.output_tokens, eff.output);
  c.cache_read = PerMillion(u.cache_read_input_tokens, eff.cache_read);
  c.cache_write = PerMillion(u.cache_creation_input_tokens, write_price);
  // Summed before rounding, so small parts are not lost: two parts of 0.0000004 each round to 0,
  // but their total of 0.0000008 rounds to 0.000001. The rounded total can therefore differ from
  // the sum of the rounded parts.
  c.total = c.input + c.output + c.cache_read + c.cache_write;
  c.input = Round6(c.input);
  c.output = Round6(c.output);
  c.cache_read = Round6(c.cache_read);
  c.cache_write = Round6(c.cache_write);
  c.total = Round6(c.total);
  return c;
}

}  // namespace quillnest::llmclient
