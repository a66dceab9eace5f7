// The compaction building blocks.
#include "pkg/compaction/compaction.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "pkg/tokenest/segments.h"
#include "pkg/tokenest/tokenest.h"
#include "zarvo/base/error.h"

namespace quillnest::compaction {
namespace {

// Prepares text for a summariser and files the summaries that come back as segments. For level 1,
// BuildCompactInputSteps renders the uncovered steps and SummarizeCompact stores the answer for
// the range it reported. For higher levels, BuildSegmentsInput renders a run of segments and
// SummarizeSegments replaces that run. Both find the run through ContiguousSegmentGroup, so the
// list must not change between the two calls, or the summary could replace segments it was not
// made from. Blank text never becomes a segment and never joins a run.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Byte offsets where each code point starts, plus the text's end.
std::vector<std::size_t> CodePointOffsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  // One entry per byte plus the end is the upper bound, reached when the text is all ASCII.
  offsets.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    offsets.push_back(pos);
    std::size_t size = 0;
    tokenest::DecodeRune(text.substr(pos), size);
    // The step is the size DecodeRune reports; a size of zero would keep this loop from ending.
    pos += size;
  }
  // The end is added even for empty text, so the result has at least one entry and its size minus
  // one is the number of code points. One ASCII letter followed by a three-byte character gives 0,
  // 1, 4.
  offsets.push_back(pos);
  return offsets;
}

tokenest::SummarySegment NewSegment(std::int32_t first, std::int32_t last, std::int32_t level, std::string_view text) {
  tokenest::SummarySegment seg;
  seg.SourceStartIndex = first;
  seg.SourceEndIndex = last;
  seg.Level = level;
  seg.Text = std::string(text);
  seg.CreatedAt = NowRFC3339();
  return seg;
}

}  // namespace

void FormatContentBlockForCompaction(std::string& out, std::string_view role, const domain::ContentBlock& block) {
  const std::string_view type = block.Type;
  if (type == "image" || type == "image_url") {
    out.append(role).append(": [image attachment omitted]\n");
  } else if (type == "tool_use") {
    out.append(role).append(": [tool_use:").append(block.ToolName).append("] ");
    out.append(block.Input).push_back('\n');
  } else if (type == "compaction") {
    // Summary markers are already summarised.
  } else if (type == "tool_result") {
    std::string_view text = block.Text;
    bool cut = false;
    // 1985 kept bytes plus the 15 of the marker make 2000, so a cut result is no longer than the
    // limit. Text over the limit also guarantees that index 1985 exists.
    if (text.size() > kToolResultLimit) {
      // Cut at a character start so no half character reaches the summariser.
      std::size_t k = kToolResultKeep;
      while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
      text = text.substr(0, k);
      cut = true;
    }
    out.append(role).append(": [tool_result:").append(block.ToolName).append("] ");
    out.append(text);
    if (cut) out.append(kTruncatedMarker);
    out.push_back('\n');
  } else if (!block.Text.empty()) {
    out.append(role).append(": ").append(block.Text).push_back('\n');
  }
}

CompactInput BuildCompactInputSteps(zarvo::base::ListRef<domain::Step> steps,
                                    std::span<const tokenest::SummarySegment> segments, std::int32_t end) {
  // The covered index is inclusive, and negative when nothing is covered. With segments 0-4, 5-9
  // and 14-16 it is 9, as the gap at 10 ends the run, so the input starts at step 10 and includes
  // step 14 again.
  const std::int32_t covered = tokenest::LastContiguousCoveredIndex(segments);
  const std::int32_t start = covered < 0 ? 0 : covered + 1;
  if (start >= end) return {};
  std::string text;
  bool any = false;
  const auto limit = std::min<std::int64_t>(end, static_cast<std::int64_t>(steps.size()));
  for (std::int64_t i = start; i < limit; ++i) {
    const auto& step = steps[static_cast<std::size_t>(i)];
    // Decides whether a step is worth rendering. Tool blocks count even when empty, since the call
    // itself is information, while an earlier summary marker does not count although it has text.
    const bool counts = std::any_of(step.Content.begin(), step.Content.end(), [](const auto& b) {
      return b.Type != "compaction" &&
             (!b.Text.empty() || !b.Input.empty() || b.Type == "tool_use" || b.Type == "tool_result");
    });
    if (!counts) continue;
    any = true;
    for (const auto& block : step.Content) FormatContentBlockForCompaction(text, step.Role, block);
  }
  if (!any) return {};
  // Steps skipped as empty stay inside the reported range, so the new segment leaves no hole where
  // they were.
  return {std::move(text), start, end - 1};
}

std::string TruncateSummaryTokens(std::string_view text, std::int64_t budget) {
  if (budget <= 0 || tokenest::EstimateTokens(text) <= budget) return std::string(text);
  const auto offsets = CodePointOffsets(text);
  // Binary search over the number of code points kept: low is a count taken to fit, high the
  // largest that still may. It relies on the estimate not falling as the prefix grows.
  std::size_t low = 0;
  std::size_t high = offsets.size() - 1;  // number of code points
  while (low < high) {
    // Rounding up is what ends the loop. With low 3 and high 4, rounding down would give 3 again
    // and low would never move.
    const std::size_t mid = (low + high + 1) / 2;
    if (tokenest::EstimateTokens(text.substr(0, offsets[mid])) > budget) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  return std::string(text.substr(0, offsets[low]));
}

void SummarizeCompact(std::vector<tokenest::SummarySegment>& segments, std::int32_t first, std::int32_t last,
                      std::string_view summary) {
  if (IsBlank(summary)) return;
  segments.push_back(NewSegment(first, last, 1, summary));
}

std::vector<SummaryGroupEntry> ContiguousSegmentGroup(std::span<const tokenest::SummarySegment> segments,
                                                      std::int32_t level) {
  std::vector<SummaryGroupEntry> entries;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].Level == level && !IsBlank(segments[i].Text)) {
      // The position is stored because sorting loses it, and SummarizeSegments needs it to remove
      // the right elements.
      entries.push_back({i, segments[i]});
    }
  }
  // Summaries are appended as they are made, so list order is not source order. The stable sort
  // keeps list order among equal starts.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.seg.SourceStartIndex < b.seg.SourceStartIndex; });
  std::size_t best_begin = 0;
  std::size_t best_len = 0;
  std::size_t run_begin = 0;
  // The extra pass at i equal to the size closes the last run.
  for (std::size_t i = 0; i <= entries.size(); ++i) {
    // Widening to 64 bits keeps the + 1 from overflowing at the largest index. An overlap such as
    // 0-4 and 4-9 breaks the run just as a gap does.
    const bool continues =
        i > 0 && i < entries.size() &&
        std::int64_t{entries[i].seg.SourceStartIndex} == std::int64_t{entries[i - 1].seg.SourceEndIndex} + 1;
    if (i > 0 && !continues) {
      // The run [run_begin, i) ends here; strictly longer runs win, so the
      // earliest of equal length stays.
      if (i - run_begin > best_len) {
        best_begin = run_begin;
        best_len = i - run_begin;
      }
      run_begin = i;
    }
  }
  if (best_len < 2) return {};
  return {entries.begin() + static_cast<std::ptrdiff_t>(best_begin),
          entries.begin() + static_cast<std::ptrdiff_t>(best_begin + best_len)};
}

SegmentsInput BuildSegmentsInput(std::span<const tokenest::SummarySegment> segments, std::int32_t level) {
  const auto group = ContiguousSegmentGroup(segments, level);
  if (group.size() < 2) return {};
  std::string text;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const auto& seg = group[i].seg;
    if (i > 0) text.append("\n\n---\n\n");
    text.append("<!-- segment level=")
        .append(std::to_string(seg.Level))
        .append(" source=[")
        .append(std::to_string(seg.SourceStartIndex))
        .append(",")
        .append(std::to_string(seg.SourceEndIndex))
        .append("] -->\n");
    text.append(seg.Text);
  }
  // The run has no gaps, so the first start and the last end describe all of it.
  return {std::move(text), group.front().seg.SourceStartIndex, group.back().seg.SourceEndIndex, true};
}

void SummarizeSegments(std::vector<tokenest::SummarySegment>& segments, std::int32_t level, std::string_view summary) {
  const auto group = ContiguousSegmentGroup(segments, level);
  if (group.size() < 2 || IsBlank(summary)) return;
  // The members of a run may lie apart in the list, so they are marked by position and not erased
  // as one range.
  std::vector<bool> in_group(segments.size(), false);
  for (const auto& entry : group) in_group[entry.index] = true;
  std::vector<tokenest::SummarySegment> kept;
  kept.reserve(segments.size() - group.size() + 1);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!in_group[i]) kept.push_back(std::move(segments[i]));
  }
  // The group holds copies of the segments, so its bounds are still valid after the loop above
  // moved from the list. The new segment goes to the end, whatever its source range.
  kept.push_back(NewSegment(group.front().seg.SourceStartIndex, group.back().seg.SourceEndIndex, level + 1, summary));
  segments = std::move(kept);
}

bool IsPromptTooLongText(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kPhrases = {
      "prompt is too long", "context_length_exceeded", "maximum context length", "exceeds limit",
      "total message size", "request too large",       "too many tokens",        "exceeded model token limit"};
  // A phrase may stand anywhere in the text, so wrapping such as a status code in front does not
  // matter.
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool IsPromptTooLongError(const zarvo::base::Error* error) {
  return error != nullptr && IsPromptTooLongText(error->Text());
}

std::string NowRFC3339() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 40> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf.data(), n);
  // The offset is built by hand because strftime's %z has no colon, which RFC 3339 requires. The
  // value is in seconds east of UTC: 19800 becomes +05:30.
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed separately, so hours and minutes must come from the absolute value;
  // otherwise -12600 would put a minus in both parts instead of giving -03:30.
  const long abs = offset < 0 ? -offset : offset;
  n = static_cast<std::size_t>(
      std::snprintf(buf.data(), buf.size(), "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60));
  return out + std::string(buf.data(), n);
}

}  // namespace quillnest::compaction
