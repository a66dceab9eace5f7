// Context segments and the covered step range of a summary list.
#include "pkg/tokenest/segments.h"

#include <algorithm>

#include "pkg/tokenest/estimate_memo.h"

namespace quillnest::tokenest {

std::vector<Segment> EstimateSegments(const SegmentInputs& in, const Calibration* calibration) {
  // A layout is estimated at every compaction and its round, over texts
  // that mostly stood in the last one too (the steps in the window, the
  // tool schemas, the prompts): their counts come from the process's memo.
  EstimateMemo& memo = SharedEstimateMemo();
  auto est = [calibration, &memo](std::string_view text) { return EstimateTokens(calibration, memo, text); };
  auto sum = [&est](std::span<const std::string> texts) {
    std::int64_t total = 0;
    for (const auto& text : texts) total += est(text);
    return total;
  };
  std::vector<Segment> out;
  std::int64_t cold = sum(in.fixed_prompts);
  for (std::size_t i = 0; i < in.tool_texts_a.size(); ++i) {
    cold += est(in.tool_texts_a[i]);
    if (i < in.tool_texts_b.size()) cold += est(in.tool_texts_b[i]);
  }
  if (cold > 0) out.push_back({std::string(kSegmentCold), cold, -1});
  if (const auto s = sum(in.summaries); s > 0) out.push_back({std::string(kSegmentSummary), s, -1});
  if (const auto h = sum(in.hot); h > 0) out.push_back({std::string(kSegmentHot), h, -1});
  for (std::size_t i = 0; i < in.steps.size(); ++i) {
    const auto& step = in.steps[i];
    if (step.Discarded) continue;
    const bool taken = step.Role == "user" || in.covered_index < 0 || static_cast<std::int64_t>(i) > in.covered_index;
    if (!taken) continue;
    std::int64_t tokens = 0;
    for (const auto& block : step.Content) {
      if (block.Type == "compaction") continue;
      if (!block.Text.empty()) tokens += est(block.Text);
      if (!block.Input.empty()) tokens += est(block.Input);
    }
    if (tokens > 0) out.push_back({std::string(kSegmentMessage), tokens, static_cast<std::int64_t>(i)});
  }
  return out;
}

std::int32_t LastContiguousCoveredIndex(std::span<const SummarySegment> segments) {
  return LastContiguousCoveredIndexOf(segments);
}

}  // namespace quillnest::tokenest
