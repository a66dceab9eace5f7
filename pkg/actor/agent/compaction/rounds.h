// The rounds of a compaction run: a first-level round turns a chunk of old
// steps into one level-1 summary, a merge round turns a run of adjacent
// level-N summaries into one level-N+1 summary. Both ask the summarizer for
// the text and describe what they did in a round record. Also here: the
// summarizer call through the planner, the compacted ranges and message
// count of a round, and the merge of the summaries a turn reports at its end.
//
// The rounds change the summary list handed to them in place and take no
// lock: the caller runs them on the agent's execution task, which alone
// changes the session's summaries while a run holds the compaction lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"
#include "zarvo/base/list_ref.h"

namespace wendrel::actor {
class PureContext;  // wendrel/actor/context.h
}  // namespace wendrel::actor

namespace zarvo::schema {
class Any;  // zarvo/schema/native_type.h
}  // namespace zarvo::schema

namespace quillnest::agent::compaction {

inline constexpr std::string_view kSummarizeCall = "aiaggregator.summarize";
inline constexpr std::string_view kSummarizerTitle = "compaction";
inline constexpr std::string_view kSummarizeRecvTask = "summarize_recv";
inline constexpr std::string_view kErrEmptySummary = "empty compaction summary";

// The time a summarizer call may take for `input`: 60 s plus 30 s per whole
// 10000 estimated tokens, at most 300 s.
wendrel::concurrency::Duration SummarizerTimeout(std::string_view input);

// The text of a summarizer reply: a SummarizeResp's Text, a text itself,
// bytes as text, anything else as its JSON text.
std::string ExtractSummaryResult(const zarvo::schema::Any& reply);

// One summarizer request as the rounds make it.
struct SummarizeRequest {
  std::string session_id;  // "compaction-" and the agent's id
  domain::ModelUnit unit;
  std::string system;  // the prompt of the round kind
  std::string input;   // the round's input, sent as the one user message
  wendrel::concurrency::Duration timeout{};
  // The clock the time-out runs on (the agent's); null: the actor's.
  wendrel::concurrency::Clock* clock = nullptr;
};

// The shape of the summarizer; tests put their own in a RoundContext.
using SummarizeFunc = std::function<zarvo::base::Result<std::string>(
    const std::shared_ptr<wendrel::actor::PureContext>& ctx, const wendrel::actor::RefPtr& aggregator,
    const SummarizeRequest& request)>;

// Plans "aiaggregator.summarize" on `aggregator`, starts it with the
// actor's lifecycle, and waits for its reply under the request's time-out on
// the actor's clock. The plan node is stopped and destroyed before it
// returns; a reply that comes later is dropped.
zarvo::base::Result<std::string> SummarizeViaPlan(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                                                  const wendrel::actor::RefPtr& aggregator,
                                                  const SummarizeRequest& request);

// What a round works on and with.
struct RoundContext {
  std::shared_ptr<wendrel::actor::PureContext> ctx;
  wendrel::actor::RefPtr aggregator;
  std::string session_id;
  std::int64_t summary_limit = 0;  // estimated tokens of one summary; 0: no cut
  domain::ModelUnit unit;
  std::string turn_id;
  wendrel::concurrency::Clock* clock = nullptr;  // the agent's clock; null: the actor's
  zarvo::base::ListRef<domain::Step> steps;
  std::vector<domain::SummarySegment>* segments = nullptr;
  // The layout estimate of the session as it is at the moment of the call.
  std::function<std::vector<domain::ContextSegment>()> layout;
  SummarizeFunc summarize = SummarizeViaPlan;
};

// A first-level round over the steps after the covered index up to
// `chunk_end` (exclusive). Nothing to summarize: no change, no record, no
// error. On error the summary list is as it was.
zarvo::base::Status CompactStepsToSummary(const RoundContext& rc, std::int32_t chunk_end, std::int32_t& round,
                                          std::vector<domain::CompactionRoundRecord>& records);

// A merge round over the first longest run of adjacent level-`level`
// summaries. No run: no change, no record, no error.
zarvo::base::Status MergeSummaryLevel(const RoundContext& rc, std::int32_t level, std::int32_t& round,
                                      std::vector<domain::CompactionRoundRecord>& records);

// The parts of `before` that a round removed or shrank; empty unless the
// after total is below the before total.
std::vector<domain::CompactedRange> BuildCompactedRanges(std::span<const domain::ContextSegment> before,
                                                         std::span<const domain::ContextSegment> after);

// The steps in [from, to) that are not user steps and hold a non-empty text,
// a tool call or a tool result.
std::int32_t CountCompactedSteps(zarvo::base::ListRef<domain::Step> steps, std::int32_t from, std::int32_t to);

// The session's summaries after a turn reported `incoming`: existing ones
// whose start or end lies inside an incoming range give way, empty ones go,
// the rest sorted by start.
std::vector<domain::SummarySegment> MergeSummarySegments(std::span<const domain::SummarySegment> existing,
                                                         std::span<const domain::SummarySegment> incoming);

}  // namespace quillnest::agent::compaction
