// The building blocks of compaction. Level 1 summaries cover session steps;
// level N+1 summaries cover an unbroken run of level N summaries. Every
// function is pure apart from the segment list it is handed, which its owner
// (the agent, on its own task) changes in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/tokenest/segments.h"
#include "zarvo/base/list_ref.h"

namespace zarvo::base {
class Error;
}

namespace quillnest::compaction {

// A tool result longer than this many bytes is cut for the summariser.
inline constexpr std::size_t kToolResultLimit = 2000;
// Where a cut tool result ends at most, leaving room for the marker.
inline constexpr std::size_t kToolResultKeep = 1985;
inline constexpr std::string_view kTruncatedMarker = "... [truncated]";

// Appends one line for `block` of a step with role `role` (nothing for a
// "compaction" block or an empty plain block).
void FormatContentBlockForCompaction(std::string& out, std::string_view role, const domain::ContentBlock& block);

// The steps after the last contiguously summarised one, up to `end`
// (exclusive), as summariser input.
struct CompactInput {
  std::string text;  // empty when nothing is left to summarise
  std::int32_t first = 0;
  std::int32_t last = 0;
};
CompactInput BuildCompactInputSteps(zarvo::base::ListRef<domain::Step> steps,
                                    std::span<const tokenest::SummarySegment> segments, std::int32_t end);

// The longest prefix of `text`, in whole code points, whose token estimate is
// within `budget`; the text itself when the budget is not positive or the
// text fits.
std::string TruncateSummaryTokens(std::string_view text, std::int64_t budget);

// Appends a level-1 segment covering first..last unless the summary is blank.
void SummarizeCompact(std::vector<tokenest::SummarySegment>& segments, std::int32_t first, std::int32_t last,
                      std::string_view summary);

// One member of a run of summaries: its position in the list and the segment.
struct SummaryGroupEntry {
  std::size_t index = 0;
  tokenest::SummarySegment seg;
};
// The longest run (at least two; the earliest among equals) of non-blank
// level-`level` segments, each starting right after the previous one ends.
std::vector<SummaryGroupEntry> ContiguousSegmentGroup(std::span<const tokenest::SummarySegment> segments,
                                                      std::int32_t level);

// The run of ContiguousSegmentGroup as summariser input.
struct SegmentsInput {
  std::string text;
  std::int32_t first = 0;
  std::int32_t last = 0;
  bool found = false;
};
SegmentsInput BuildSegmentsInput(std::span<const tokenest::SummarySegment> segments, std::int32_t level);

// Replaces the run of ContiguousSegmentGroup by one level+1 segment holding
// `summary`; a blank summary or no run changes nothing.
void SummarizeSegments(std::vector<tokenest::SummarySegment>& segments, std::int32_t level, std::string_view summary);

// True when a provider's error says the prompt is too long (by the phrases
// providers use, matched with their letter case). False for no error.
bool IsPromptTooLongError(const zarvo::base::Error* error);
bool IsPromptTooLongText(std::string_view text);

// The current local time as RFC 3339 with seconds and zone offset.
std::string NowRFC3339();

}  // namespace quillnest::compaction
