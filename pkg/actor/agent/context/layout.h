// How far the session's summaries reach (the covered index) and the context
// layout estimate: how the tokens of the next model request spread over the
// fixed prompt parts, the summaries, the hot context and the single steps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/tokenest/calibration.h"
#include "pkg/tokenest/segments.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent::context {

// The session's summaries in the token estimator's form.
std::vector<tokenest::SummarySegment> ToEstimatorSegments(std::span<const domain::SummarySegment> segments);

// The last step the summaries cover: the end of the unbroken run of
// non-empty summaries that begins with the earliest one, provided that run
// begins at or before the first step not discarded; -1 otherwise. Summaries
// that begin after a gap would otherwise make steps that no summary holds
// leave the model's view and count as compacted. Every user of the covered
// index (layout, split rules, rounds, discard, dispatch) reads this one.
std::int32_t CoveredIndex(zarvo::base::ListRef<domain::Step> steps, std::span<const domain::SummarySegment> segments);

// The texts of a layout estimate besides the session: the compiled
// instructions (Base, then Resolved), the tools' names and input schemas
// (descriptions are not counted) and the hot context's block texts.
struct LayoutTexts {
  std::vector<std::string> instructions;
  std::vector<std::string> tool_names;
  std::vector<std::string> tool_schemas;
  std::vector<std::string> hot;
};

// One "cold" segment (instructions and tools), one "summary" segment, one
// "hot" segment, each when above 0 tokens, then one "message" segment per
// step still in the model's view (not discarded, and a user step or past the
// covered index). `calibration` may be null (plain estimates).
std::vector<domain::ContextSegment> EstimateLayout(const LayoutTexts& texts, zarvo::base::ListRef<domain::Step> steps,
                                                   std::span<const domain::SummarySegment> segments,
                                                   const tokenest::Calibration* calibration);

// The sum of the segments' tokens, narrowed to 32 bits.
std::int32_t LayoutTokens(std::span<const domain::ContextSegment> layout);

}  // namespace quillnest::agent::context
