// Which steps the next first-level summary takes and which summary level is
// merged next. Pure functions over the session's step and summary lists;
// the caller holds them still (the agent's session lock or its own task).
#pragma once

#include <cstdint>
#include <span>

#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent::context {

// A span of up to this many steps is summarized whole.
inline constexpr std::int32_t kMaxWholeChunk = 100;

// The number of trailing steps that belong to the last exchange: the last
// assistant step that is not a compaction step (the anchor) and the tool
// steps right after it. A count, not a position: user steps after them do
// not shorten it. 0 without an anchor.
std::int32_t ComputeProtectedTail(zarvo::base::ListRef<domain::Step> steps);

// The index of the first step that stays unsummarized (the steps kept are
// the larger of the recent window and the protected tail), or -1 when that
// would summarize nothing new.
std::int32_t ComputeSplitIdx(zarvo::base::ListRef<domain::Step> steps, std::span<const domain::SummarySegment> segments,
                             std::int32_t recent_window, std::int32_t protected_tail);

// The exclusive end of the steps the next first-level summary takes, or -1:
// from the first uncovered step, a span of up to 100 steps whole, up to 133
// steps the first 100, longer spans three quarters (rounded down).
std::int32_t ComputeChunkSplitIdx(zarvo::base::ListRef<domain::Step> steps,
                                  std::span<const domain::SummarySegment> segments, std::int32_t recent_window,
                                  std::int32_t protected_tail);

// The lowest level with at least two non-empty summaries of which a run of
// adjacent ones can be merged; 0 when none.
std::int32_t FindLowestMergeableSummaryLevel(std::span<const domain::SummarySegment> segments);

}  // namespace quillnest::agent::context
