// Request telemetry (the running record each stream fills and hands out as a
// RequestTelemetry) and the cost of a call from its usage and a per-model rate.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/llmclient/types.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::llmclient {

// The running telemetry of one stream. Written by the stream's decoder,
// read from any task through Snapshot; every operation holds mu_.
class TelemetryState {
 public:
  explicit TelemetryState(wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock()) : clock_(clock) {}

  void SetStart();
  // No-op when already set or before SetStart.
  void SetFirstToken();
  // The first call wins.
  void SetComplete();
  // `provider` and `model` are always replaced; the other four only by
  // non-empty texts.
  void SetIDs(std::string_view provider, std::string_view model, std::string_view response_model,
              std::string_view request_id, std::string_view response_id, std::string_view client_request_id);
  void SetStopReason(std::string_view reason);
  // Records the error's text and short code; an empty stop reason becomes "error".
  void SetError(const Error* err);
  void SetUsage(const Usage* usage);
  RequestTelemetry Snapshot() const;

 private:
  wendrel::concurrency::Clock& clock_;
  mutable std::mutex mu_;
  // All below guarded by mu_.
  std::optional<wendrel::concurrency::MonoTime> started_at_;
  std::optional<wendrel::concurrency::MonoTime> first_token_at_;
  std::optional<wendrel::concurrency::MonoTime> completed_at_;
  std::string provider_, model_, response_model_, request_id_, response_id_, client_req_id_;
  std::string stop_reason_, error_code_, error_message_;
  std::optional<Usage> usage_;
};

// Another price for prompts of more than `input_tokens_above` tokens; a price
// of 0 means the base rate's price of the same kind.
struct CostTier {
  std::int64_t input_tokens_above = 0;
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// Prices per million tokens. A cache-write price of 0 or less means twice
// the input price.
struct CostRate {
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::vector<CostTier> tiers;
};

struct Cost {
  double input = 0, output = 0, cache_read = 0, cache_write = 0, total = 0;
};

// The rate that applies to a prompt of `prompt_tokens` tokens.
CostRate EffectiveRate(const CostRate& rate, std::int64_t prompt_tokens);
// Each amount rounded to six decimal places, halves away from zero.
Cost CalculateCost(const Usage& usage, const CostRate& rate);

}  // namespace quillnest::llmclient
