// The covered index and the context layout estimate.
#include "pkg/actor/agent/context/layout.h"

#include <algorithm>
#include <limits>

namespace quillnest::agent::context {

// Turns session steps and summaries into token estimates for the next request. The covered index
// is worked out first, from the step list and the summaries together, and goes to the estimator
// with the texts; the estimator's segments are then converted to the domain form, which the total
// is summed from.
std::vector<tokenest::SummarySegment> ToEstimatorSegments(std::span<const domain::SummarySegment> segments) {
  std::vector<tokenest::SummarySegment> out;
  out.reserve(segments.size());
  for (const domain::SummarySegment& s : segments) {
    out.push_back({s.SourceStartIndex, s.SourceEndIndex, s.Level, s.Text, s.InputTokens, s.OutputTokens, s.CreatedAt});
  }
  return out;
}

std::int32_t CoveredIndex(zarvo::base::ListRef<domain::Step> steps, std::span<const domain::SummarySegment> segments) {
  // The 64-bit maximum stands for "no summary with text"; a 32-bit start index cannot reach it.
  std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
  for (const domain::SummarySegment& s : segments) {
    if (!s.Text.empty()) earliest = std::min<std::int64_t>(earliest, s.SourceStartIndex);
  }
  if (earliest == std::numeric_limits<std::int64_t>::max()) return -1;
  // A step kept ahead of the earliest summary leaves nothing covered; only
  // those steps are read, not the whole run of discarded steps that a long
  // session keeps at the front of its list.
  const std::int64_t scan_end = std::min<std::int64_t>(earliest, static_cast<std::int64_t>(steps.size()));
  // With steps 0 to 4 discarded and 5 kept, a summary starting at 3 stops the scan at 3 and
  // passes. One starting at 7 stops it at 5, and since 7 is past 5 the result is -1.
  std::int64_t first_kept = 0;
  while (first_kept < scan_end && steps[first_kept].Discarded) ++first_kept;
  if (earliest > first_kept) return -1;
  return tokenest::LastContiguousCoveredIndexOf(segments);
}

std::vector<domain::ContextSegment> EstimateLayout(const LayoutTexts& texts, zarvo::base::ListRef<domain::Step> steps,
                                                   std::span<const domain::SummarySegment> segments,
                                                   const tokenest::Calibration* calibration) {
  std::vector<std::string> summaries;
  summaries.reserve(segments.size());
  // Empty texts are passed on too, in list order.
  for (const domain::SummarySegment& s : segments) summaries.push_back(s.Text);
  tokenest::SegmentInputs in;
  in.fixed_prompts = texts.instructions;
  in.tool_texts_a = texts.tool_names;
  in.tool_texts_b = texts.tool_schemas;
  in.summaries = summaries;
  in.hot = texts.hot;
  in.steps = steps;
  in.covered_index = CoveredIndex(steps, segments);
  std::vector<domain::ContextSegment> out;
  for (const tokenest::Segment& seg : tokenest::EstimateSegments(in, calibration)) {
    domain::ContextSegment c;
    c.Kind = seg.Kind;
    c.Tokens = static_cast<std::int32_t>(seg.Tokens);
    c.StepIndex = static_cast<std::int32_t>(seg.StepIndex);
    out.push_back(std::move(c));
  }
  return out;
}

std::int32_t LayoutTokens(std::span<const domain::ContextSegment> layout) {
  std::int64_t sum = 0;
  // Added up in 64 bits, so that many large segments cannot overflow a signed 32-bit sum on the
  // way.
  for (const domain::ContextSegment& c : layout) sum += c.Tokens;
  return static_cast<std::int32_t>(sum);
}

}  // namespace quillnest::agent::context
