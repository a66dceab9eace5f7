// The per-agent calibration.
#include "pkg/tokenest/calibration.h"

#include <algorithm>
#include <mutex>

namespace quillnest::tokenest {

// Scales plain token estimates by the ratio of billed to estimated tokens gathered so far. Update
// adds to two running sums, Scale divides them, and Load replaces them from a snapshot. The three
// coefficients are only stored, clamped and reported; no estimate here reads them.
Calibration::Calibration() : latin_coef_(0.25), cjk_coef_(1.5), other_coef_(0.25) {}

// The qualifier is needed: unqualified, the name would find this member, not the free function.
std::int64_t Calibration::EstimateTokens(std::string_view text) const { return Scale(tokenest::EstimateTokens(text)); }

std::int64_t Calibration::Scale(std::int64_t base) const {
  std::int64_t estimated = 0;
  std::int64_t actual = 0;
  {
    // Both sums are copied under one lock, so the ratio never mixes two updates.
    std::shared_lock lock(mu_);
    estimated = cum_estimated_;
    actual = cum_actual_;
  }
  if (estimated <= 0 || actual <= 0) return base;
  // Sums of 100 estimated and 150 billed give 1.5, so a base of 7 becomes 10; 100 and 900 would
  // give 9, held to 2.0.
  const double ratio = std::clamp(static_cast<double>(actual) / static_cast<double>(estimated), 0.5, 2.0);
  return static_cast<std::int64_t>(static_cast<double>(base) * ratio);
}

void Calibration::Update(const CharCounts& /*counts*/, std::int64_t estimated, std::int64_t actual) {
  if (estimated <= 0 || actual <= 0) return;
  std::unique_lock lock(mu_);
  cum_estimated_ += estimated;
  cum_actual_ += actual;
  ++count_;
}

CalibrationSnapshot Calibration::Snapshot() const {
  std::shared_lock lock(mu_);
  return {latin_coef_, cjk_coef_, other_coef_, count_, cum_estimated_, cum_actual_};
}

void Calibration::Load(const CalibrationSnapshot& s) {
  if (s.Count == 0) return;
  std::unique_lock lock(mu_);
  latin_coef_ = std::clamp(s.LatinCoef, 0.1, 0.8);
  cjk_coef_ = std::clamp(s.CJKCoef, 0.5, 3.0);
  other_coef_ = std::clamp(s.OtherCoef, 0.1, 0.8);
  count_ = s.Count;
  // The count stays as loaded even when the sums are reset; Scale then returns its base unchanged
  // until the next accepted Update.
  if (s.CumEstimatedTokens <= 0 || s.CumActualTokens <= 0) {
    cum_estimated_ = 0;
    cum_actual_ = 0;
  } else {
    cum_estimated_ = s.CumEstimatedTokens;
    cum_actual_ = s.CumActualTokens;
  }
}

std::int64_t EstimateTokens(const Calibration* calibration, std::string_view text) {
  return calibration ? calibration->EstimateTokens(text) : EstimateTokens(text);
}

CalibrationSnapshot Snapshot(const Calibration* calibration) {
  return calibration ? calibration->Snapshot() : CalibrationSnapshot{};
}

void Update(Calibration* calibration, const CharCounts& counts, std::int64_t estimated, std::int64_t actual) {
  if (calibration) calibration->Update(counts, estimated, actual);
}

void Load(Calibration* calibration, const CalibrationSnapshot& snapshot) {
  if (calibration) calibration->Load(snapshot);
}

}  // namespace quillnest::tokenest
