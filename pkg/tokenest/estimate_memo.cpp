// The bounded memo of token estimates.
#include "pkg/tokenest/estimate_memo.h"

#include <functional>
#include <utility>

#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/tokenest.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::tokenest {

// Serves token estimates and character counts of long texts from a two-generation map.
// EstimateTokens and Counts take the same path: look up under the lock, compute with it released,
// then lock again to store. Calibration is applied after the memo, so held values stay valid as
// the ratio changes.
EstimateMemo::EstimateMemo(std::size_t capacity) : capacity_(capacity > 0 ? capacity : kDefaultCapacity) {}

EstimateMemo::Entry* EstimateMemo::FindLocked(const Key& key) {
  if (auto it = newer_.find(key); it != newer_.end()) return &it->second;
  auto it = older_.find(key);
  if (it == older_.end()) return nullptr;
  // Moved out first, because the erase destroys the node it lives in.
  Entry e = std::move(it->second);
  older_.erase(it);
  return &newer_.emplace(key, std::move(e)).first->second;
}

EstimateMemo::Entry& EstimateMemo::PutLocked(const Key& key) {
  if (Entry* e = FindLocked(key)) return *e;
  if (newer_.size() >= capacity_) {
    // With capacity 2 and a, b in the newer map, adding c leaves a, b as the older and c alone in
    // the newer; the previous older entries go.
    older_ = std::move(newer_);
    newer_ = Map();
  }
  return newer_[key];
}

std::int64_t EstimateMemo::EstimateTokens(std::string_view text) {
  if (text.size() < kMinMemoBytes) return tokenest::EstimateTokens(text);
  const Key key{std::hash<std::string_view>{}(text), text.size()};
  {
    std::lock_guard lock(mu_);
    // An entry may hold only character counts, so finding one is not enough.
    if (const Entry* e = FindLocked(key); e != nullptr && e->tokens) return *e->tokens;
  }
  const std::int64_t n = tokenest::EstimateTokens(text);
  std::lock_guard lock(mu_);
  ++counted_;
  // Looked up afresh, since another thread may have stored or moved the entry meanwhile. Two
  // threads missing together both count, and both raise the counter.
  PutLocked(key).tokens = n;
  return n;
}

CharCounts EstimateMemo::Counts(std::string_view text) {
  CharCounts c;
  if (text.size() < kMinMemoBytes) {
    c.Add(text);
    return c;
  }
  const Key key{std::hash<std::string_view>{}(text), text.size()};
  {
    std::lock_guard lock(mu_);
    if (const Entry* e = FindLocked(key); e != nullptr && e->counts) return *e->counts;
  }
  c.Add(text);
  std::lock_guard lock(mu_);
  ++counted_;
  PutLocked(key).counts = c;
  return c;
}

std::int64_t EstimateMemo::Counted() const {
  std::lock_guard lock(mu_);
  return counted_;
}

// The counter is kept, so recounts after a clear add to it.
void EstimateMemo::Clear() {
  Map newer, older;  // freed once the lock is let go
  std::lock_guard lock(mu_);
  newer.swap(newer_);
  older.swap(older_);
}

EstimateMemo& SharedEstimateMemo() {
  static zarvo::base::NoDestructor<EstimateMemo> memo;
  return *memo;
}

CharCounts CountMessageChars(EstimateMemo& memo, std::span<const domain::ChatMessage> messages) {
  CharCounts counts;
  const auto add = [&](std::string_view text) {
    const CharCounts c = memo.Counts(text);
    counts.Latin += c.Latin;
    counts.CJK += c.CJK;
    counts.Other += c.Other;
  };
  for (const auto& message : messages) {
    add(message.ReasoningContent);
    for (const auto& block : message.Content) {
      add(block.Text);
      add(block.Input);
    }
  }
  return counts;
}

std::int64_t EstimateTokens(const Calibration* calibration, EstimateMemo& memo, std::string_view text) {
  // The memo holds the unscaled count.
  const std::int64_t base = memo.EstimateTokens(text);
  return calibration ? calibration->Scale(base) : base;
}

}  // namespace quillnest::tokenest
