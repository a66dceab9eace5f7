// The split rules of compaction.
#include "pkg/actor/agent/context/split_rules.h"

#include <algorithm>
#include <vector>

#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/compaction/compaction.h"

namespace quillnest::agent::context {

// Scans backwards for the anchor, then forwards from it, so tool steps further back in the list
// are never counted.
std::int32_t ComputeProtectedTail(zarvo::base::ListRef<domain::Step> steps) {
  for (std::size_t i = steps.size(); i-- > 0;) {
    const domain::Step& s = steps[i];
    if (s.Role != "assistant" || session::IsCompactionStep(s)) continue;
    std::int32_t tail = 1;
    for (std::size_t j = i + 1; j < steps.size() && steps[j].Role == "tool"; ++j) ++tail;
    return tail;
  }
  return 0;
}

std::int32_t ComputeSplitIdx(zarvo::base::ListRef<domain::Step> steps, std::span<const domain::SummarySegment> segments,
                             std::int32_t recent_window, std::int32_t protected_tail) {
  if (steps.empty()) return -1;
  const std::int64_t n = static_cast<std::int64_t>(steps.size());
  // May be zero or negative when the window or tail is as long as the list; the check below then
  // yields -1.
  const std::int64_t split = n - std::max(recent_window, protected_tail);
  const std::int64_t covered = CoveredIndex(steps, segments);
  // covered + 1 is the first step without a summary, so at least one new step must lie before the
  // split. 25 steps with window 20 split at 5; if step 4 is already covered, 5 < 5 fails and the
  // result is -1.
  if (covered + 1 < split && split < n) return static_cast<std::int32_t>(split);
  return -1;
}

std::int32_t ComputeChunkSplitIdx(zarvo::base::ListRef<domain::Step> steps,
                                  std::span<const domain::SummarySegment> segments, std::int32_t recent_window,
                                  std::int32_t protected_tail) {
  const std::int32_t split = ComputeSplitIdx(steps, segments, recent_window, protected_tail);
  if (split < 0) return -1;
  const std::int32_t start = std::max(CoveredIndex(steps, segments) + 1, 0);
  if (split <= start) return -1;
  const std::int32_t span = split - start;
  // Span 40 gives max(30, 40) = 40, span 133 gives max(99, 100) = 100, span 136 gives max(102,
  // 100) = 102. The 64-bit product keeps span * 3 from overflowing.
  const std::int32_t chunk =
      std::max(static_cast<std::int32_t>(std::int64_t{span} * 3 / 4), std::min(span, kMaxWholeChunk));
  return start + chunk;
}

std::int32_t FindLowestMergeableSummaryLevel(std::span<const domain::SummarySegment> segments) {
  std::int32_t max_level = 0;
  for (const domain::SummarySegment& s : segments) max_level = std::max(max_level, s.Level);
  if (max_level <= 0) return 0;
  const std::vector<tokenest::SummarySegment> est = ToEstimatorSegments(segments);
  for (std::int32_t level = 1; level <= max_level; ++level) {
    const auto count = std::count_if(segments.begin(), segments.end(), [level](const domain::SummarySegment& s) {
      return s.Level == level && !s.Text.empty();
    });
    // Two summaries of one level can still have a gap between them, so the count only filters and
    // BuildSegmentsInput decides.
    if (count >= 2 && compaction::BuildSegmentsInput(est, level).found) return level;
  }
  return 0;
}

}  // namespace quillnest::agent::context
