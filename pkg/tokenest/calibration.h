// Per-agent calibration of token estimates against billed input tokens.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>

#include "pkg/tokenest/tokenest.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::tokenest {

// The saved form of a calibration, kept in the agent's document under
// "tokenCalibration".
struct CalibrationSnapshot {
  double LatinCoef = 0;
  double CJKCoef = 0;
  double OtherCoef = 0;
  std::int64_t Count = 0;
  std::int64_t CumEstimatedTokens = 0;
  std::int64_t CumActualTokens = 0;

  friend bool operator==(const CalibrationSnapshot&, const CalibrationSnapshot&) = default;
};
ZARVO_RECORD(CalibrationSnapshot, "tokenest", ZARVO_FIELD(LatinCoef, "LatinCoef", R"(json:"latinCoef")"),
             ZARVO_FIELD(CJKCoef, "CJKCoef", R"(json:"cjkCoef")"),
             ZARVO_FIELD(OtherCoef, "OtherCoef", R"(json:"otherCoef")"), ZARVO_FIELD(Count, "Count", R"(json:"count")"),
             ZARVO_FIELD(CumEstimatedTokens, "CumEstimatedTokens", R"(json:"cumEstimatedTokens")"),
             ZARVO_FIELD(CumActualTokens, "CumActualTokens", R"(json:"cumActualTokens")"));

// Learns the ratio of billed to estimated tokens from observations and scales
// later estimates by it (limited to 0.5 .. 2.0). One per agent, shared with its
// turn engines; safe from any thread. `mu_` guards every member; each call
// holds it only for its own reads or writes, never while estimating, so an
// estimate may combine a ratio read just before a concurrent update.
//
// The free functions below accept a missing calibration (nullptr).
class Calibration {
 public:
  // A fresh calibration with the starting coefficients 0.25, 1.5 and 0.25.
  Calibration();

  // EstimateTokens(text) scaled by the observed ratio, fraction dropped.
  std::int64_t EstimateTokens(std::string_view text) const;
  // A plain estimate scaled by the observed ratio, fraction dropped.
  std::int64_t Scale(std::int64_t base) const;

  // Records one observation; ignored unless both counts are positive. The
  // character counts are accepted for the callers' sake and not used.
  void Update(const CharCounts& counts, std::int64_t estimated, std::int64_t actual);

  CalibrationSnapshot Snapshot() const;

  // Restores a saved calibration, clamping its coefficients; a snapshot with
  // count 0 is ignored, and non-positive sums are both reset to 0.
  void Load(const CalibrationSnapshot& snapshot);

 private:
  mutable std::shared_mutex mu_;
  double latin_coef_;               // guarded by mu_
  double cjk_coef_;                 // guarded by mu_
  double other_coef_;               // guarded by mu_
  std::int64_t count_ = 0;          // guarded by mu_
  std::int64_t cum_estimated_ = 0;  // guarded by mu_
  std::int64_t cum_actual_ = 0;     // guarded by mu_
};

// The calibration's estimate, or the plain estimate without one.
std::int64_t EstimateTokens(const Calibration* calibration, std::string_view text);
// An all-zero snapshot without a calibration.
CalibrationSnapshot Snapshot(const Calibration* calibration);
// Do nothing without a calibration.
void Update(Calibration* calibration, const CharCounts& counts, std::int64_t estimated, std::int64_t actual);
void Load(Calibration* calibration, const CalibrationSnapshot& snapshot);

}  // namespace quillnest::tokenest
