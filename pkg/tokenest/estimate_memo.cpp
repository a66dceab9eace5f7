// The bounded memo of token estimates.
#include "pkg/tokenest/estimate_memo.h"

#include <functional>
#include <utility>

#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/tokenest.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::tokenest {

EstimateMemo::EstimateMemo(std::size_t capacity) : capacity_(capacity > 0 ? capacity : kDefaultCapacity) {}

std::int64_t EstimateMemo::EstimateTokens(std::string_view text) {
  if (text.size() < kMinMemoBytes) return tokenest::EstimateTokens(text);
  const Key key{std::hash<std::string_view>{}(text), text.size()};
  {
    std::lock_guard lock(mu_);
    if (auto it = newer_.find(key); it != newer_.end()) return it->second;
    if (auto it = older_.find(key); it != older_.end()) {
      const std::int64_t n = it->second;
      older_.erase(it);
      newer_.emplace(key, n);
      return n;
    }
  }
  const std::int64_t n = tokenest::EstimateTokens(text);
  std::lock_guard lock(mu_);
  ++counted_;
  if (newer_.size() >= capacity_) {
    older_ = std::move(newer_);
    newer_ = Map();
  }
  newer_.emplace(key, n);
  return n;
}

std::int64_t EstimateMemo::Counted() const {
  std::lock_guard lock(mu_);
  return counted_;
}

EstimateMemo& SharedEstimateMemo() {
  static zarvo::base::NoDestructor<EstimateMemo> memo;
  return *memo;
}

std::int64_t EstimateTokens(const Calibration* calibration, EstimateMemo& memo, std::string_view text) {
  const std::int64_t base = memo.EstimateTokens(text);
  return calibration ? calibration->Scale(base) : base;
}

}  // namespace quillnest::tokenest
