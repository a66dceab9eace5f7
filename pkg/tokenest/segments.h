// A session's context split into labelled parts with token counts, for the
// context-budget display and the compaction planner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/tokenest/calibration.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::tokenest {

// Segment kinds.
inline constexpr std::string_view kSegmentCold = "cold";        // fixed prompt parts, tools
inline constexpr std::string_view kSegmentSummary = "summary";  // summary segments
inline constexpr std::string_view kSegmentHot = "hot";          // the hot context
inline constexpr std::string_view kSegmentMessage = "message";  // one unsummarised step

// A summary that replaces a range of session steps (level 1) or an unbroken
// run of lower-level summaries (level 2 and up).
struct SummarySegment {
  std::int32_t SourceStartIndex = 0;  // first step covered
  std::int32_t SourceEndIndex = 0;    // last step covered, inclusive
  std::int32_t Level = 0;
  std::string Text;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string CreatedAt;  // RFC 3339 with seconds and zone offset

  friend bool operator==(const SummarySegment&, const SummarySegment&) = default;
};

struct Segment {
  std::string Kind;
  std::int64_t Tokens = 0;
  std::int64_t StepIndex = -1;  // the step of a "message" segment; -1 otherwise

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The inputs of EstimateSegments. Tool texts A and B are parallel lists (each
// tool's name and its input schema); B may be shorter.
struct SegmentInputs {
  std::span<const std::string> fixed_prompts;
  std::span<const std::string> tool_texts_a;
  std::span<const std::string> tool_texts_b;
  std::span<const std::string> summaries;
  std::span<const std::string> hot;
  zarvo::base::ListRef<domain::Step> steps;
  std::int32_t covered_index = -1;  // the last step a summary replaces; -1: none
};

// Emits "cold", "summary" and "hot" when they are not empty, then one
// "message" per step still in the context: not discarded, and either a user
// step or past the covered index. "compaction" blocks never count.
// `calibration` may be nullptr (plain estimates).
std::vector<Segment> EstimateSegments(const SegmentInputs& in, const Calibration* calibration);

// The last step index of the unbroken run of non-empty summaries that begins
// with the earliest one; -1 when there is none.
std::int32_t LastContiguousCoveredIndex(std::span<const SummarySegment> segments);

// The same over any summary type with SourceStartIndex, SourceEndIndex and
// Text (the session's stored summaries), read in place: a caller that holds
// summaries of another type need not copy their texts first.
template <typename Summary>
std::int32_t LastContiguousCoveredIndexOf(std::span<const Summary> segments) {
  std::vector<const Summary*> kept;
  for (const Summary& seg : segments) {
    if (!seg.Text.empty()) kept.push_back(&seg);
  }
  if (kept.empty()) return -1;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Summary* a, const Summary* b) { return a->SourceStartIndex < b->SourceStartIndex; });
  std::int32_t result = kept.front()->SourceEndIndex;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // Compared in 64 bits so that an end of INT32_MAX cannot overflow.
    if (static_cast<std::int64_t>(kept[i]->SourceStartIndex) > std::int64_t{result} + 1) break;
    result = std::max(result, kept[i]->SourceEndIndex);
  }
  return result;
}

}  // namespace quillnest::tokenest
