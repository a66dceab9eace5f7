// The compaction rounds, the summarizer call and the summary-list rules.
#include "pkg/actor/agent/compaction/rounds.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/compaction/result_slot.h"
#include "pkg/panicprobe/safe_go.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/compaction/compaction.h"
#include "pkg/tokenest/segments.h"
#include "pkg/tokenest/tokenest.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::compaction {

namespace {

namespace kit = ::quillnest::compaction;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Shrinks an agent's context in rounds: a span of steps becomes one level 1 summary, and summaries
// of one level are merged for the next. A round takes the layout, gathers its input, asks the
// summarizer, cuts the reply to the limit, and only then changes the shared segment list, the
// round counter and the records. A failed summary therefore leaves all three as they were, and a
// round with nothing to do succeeds without touching them. SummarizeViaPlan carries a summarizer
// call through a planned node under a time limit. The layouts before and after a round are
// compared to tell which parts it replaced.
constexpr std::string_view kKindMessage = tokenest::kSegmentMessage;
constexpr std::string_view kKindSummary = tokenest::kSegmentSummary;

bool IsBlank(std::string_view text) { return zb::TrimSpace(text).empty(); }

// The way back from the estimator's type after a merge. The result replaces the whole segment
// list, so a field left out here would be lost from every summary.
std::vector<domain::SummarySegment> FromEstimatorSegments(std::span<const tokenest::SummarySegment> segments) {
  std::vector<domain::SummarySegment> out;
  out.reserve(segments.size());
  for (const tokenest::SummarySegment& s : segments) {
    domain::SummarySegment d;
    d.SourceStartIndex = s.SourceStartIndex;
    d.SourceEndIndex = s.SourceEndIndex;
    d.Level = s.Level;
    d.Text = s.Text;
    d.InputTokens = s.InputTokens;
    d.OutputTokens = s.OutputTokens;
    d.CreatedAt = s.CreatedAt;
    out.push_back(std::move(d));
  }
  return out;
}

// Tells whether a step gives the summarizer anything to read. A tool block counts even when it is
// empty; a compaction block does not count even when it has text.
bool Contributes(const domain::Step& step) {
  return std::any_of(step.Content.begin(), step.Content.end(), [](const domain::ContentBlock& b) {
    return b.Type != "compaction" &&
           (!b.Text.empty() || !b.Input.empty() || b.Type == "tool_use" || b.Type == "tool_result");
  });
}

zb::Result<std::string> Summarize(const RoundContext& rc, std::string_view system, std::string input) {
  SummarizeRequest req;
  req.session_id = rc.session_id;
  req.unit = rc.unit;
  req.system = std::string(system);
  // Worked out before the input is moved into the request below; after the move there would be no
  // text left to measure.
  req.timeout = SummarizerTimeout(input);
  req.clock = rc.clock;
  req.input = std::move(input);
  return rc.summarize(rc.ctx, rc.aggregator, req);
}

}  // namespace

// One minute, plus 30 seconds for each full 10,000 estimated tokens, at most five minutes. So
// 9,999 tokens give 60 seconds, 25,000 give 60 + 30 * 2 = 120, and from 80,000 on the result stays
// at 300.
wc::Duration SummarizerTimeout(std::string_view input) {
  const std::int64_t tokens = tokenest::EstimateTokens(input);
  if (tokens <= 0) return std::chrono::seconds(60);
  const std::int64_t seconds = std::min<std::int64_t>(60 + 30 * (tokens / 10000), 300);
  return std::chrono::seconds(seconds);
}

// Takes the text of the known reply types as it stands and gives any other value as its JSON text.
// A value that cannot be written gives an empty string, which the rounds below refuse as an empty
// summary.
std::string ExtractSummaryResult(const zs::Any& reply) {
  if (const auto* resp = reply.Get<domain::SummarizeResp>()) return resp->Text;
  if (const auto* text = reply.Get<std::string>()) return *text;
  if (const auto* bytes = reply.Get<zs::Bytes>()) return bytes->str();
  std::string out;
  if (!zarvo::transport::AppendJSON(out, reply.Type(), reply.Data())) return {};
  return out;
}

// Sends the input as one user message and blocks until a reply, a failed reply or the end of the
// limit. After each of these the node is stopped and its ref destroyed before the text or the
// error is returned.
zb::Result<std::string> SummarizeViaPlan(const std::shared_ptr<wa::PureContext>& ctx, const wa::RefPtr& aggregator,
                                         const SummarizeRequest& request) {
  domain::SendSessionMessageReq req;
  req.SessionID = request.session_id;
  req.Unit = request.unit;
  req.Title = std::string(kSummarizerTitle);
  req.System = request.system;
  domain::ChatMessage msg;
  msg.Role = "user";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = request.input;
  msg.Content.push_back(std::move(block));
  req.Messages.push_back(std::move(msg));

  const wa::PlannerPtr planner = ctx->Planner();
  if (planner == nullptr) return zb::Fail(zb::Error("summarizer plan: planner unavailable"));
  zb::Result<wa::NodePtr> planned = planner->Plan(aggregator, kSummarizeCall, zs::Any(std::move(req)));
  if (!planned) return zb::Fail(zb::Wrapf(planned.error(), "summarizer plan: {}", planned.error().Text()));
  const wa::NodePtr node = *planned;
  const wc::ContextPtr lifecycle = ctx->Lifecycle();
  // The time-out counts from before the request goes out: armed after the
  // start, it would begin late by however long the send took, and never
  // end at all when the clock moved meanwhile.
  const wa::ClockPtr actor_clock = request.clock == nullptr ? ctx->Clock() : nullptr;
  // Only a reference, so `actor_clock` has to stay in scope as long as the time limit uses it; it
  // is null when the request brings its own clock.
  wc::Clock& clock = request.clock == nullptr ? *actor_clock : *request.clock;
  auto [deadline, release] = wc::WithTimeout(lifecycle, request.timeout, clock);
  if (auto st = node->Start(lifecycle); !st) {
    release();
    return zb::Fail(zb::Wrapf(st.error(), "summarizer start: {}", st.error().Text()));
  }

  // Owned by this call and the task together, so a reply that comes after the limit still has a
  // place to go and the task can end.
  auto slot = std::make_shared<ResultSlot<std::string>>();
  panicprobe::SafeGo(ctx, std::string(kSummarizeRecvTask), [node, slot] {
    zb::Result<zs::Any> reply = node->Result();
    if (!reply) {
      slot->Put(zb::Fail(reply.error()));
      return;
    }
    slot->Put(ExtractSummaryResult(*reply));
  });

  wc::Select({slot->ready, deadline->Done()});
  // Read whichever signal woke the wait, so a reply that is already in wins over a limit reached
  // at the same moment.
  std::optional<zb::Result<std::string>> got = slot->Take();
  // Only a starting value: each branch below replaces it.
  zb::Result<std::string> out = zb::Fail(zb::Error("summarizer timeout"));
  if (got) {
    if (*got) {
      out = std::move(**got);
    } else {
      out = zb::Fail(zb::Wrapf(got->error(), "summarizer: {}", got->error().Text()));
    }
  } else {
    // The deadline's own error is given as the cause, with kDeadlineExceeded in its place when it
    // reports none.
    const zb::Error cause = deadline->Err().value_or(wc::kDeadlineExceeded);
    out = zb::Fail(zb::Wrapf(cause, "summarizer timeout: {}", cause.Text()));
  }
  release();
  (void)node->Stop();
  if (wa::RefPtr ref = node->Ref()) (void)ctx->Destroy(ref);
  return out;
}

// Summarizes the steps after the covered ones up to, but not including, `chunk_end`. With steps 0
// to 4 covered and a `chunk_end` of 10, it reads steps 5 to 9 and adds a level 1 segment from 5 to
// 9.
zb::Status CompactStepsToSummary(const RoundContext& rc, std::int32_t chunk_end, std::int32_t& round,
                                 std::vector<domain::CompactionRoundRecord>& records) {
  std::vector<domain::SummarySegment>& segments = *rc.segments;
  std::vector<domain::ContextSegment> before = rc.layout();
  // The covered index, not the end of any run of summaries: a step that no
  // summary holds is summarized again rather than lost.
  const std::int32_t start = std::max(context::CoveredIndex(rc.steps, segments) + 1, 0);
  // Keeps the loop inside the list when `chunk_end` lies beyond the last step.
  const std::int64_t limit = std::min<std::int64_t>(chunk_end, static_cast<std::int64_t>(rc.steps.size()));
  std::string input;
  bool any = false;
  for (std::int64_t i = start; i < limit; ++i) {
    const domain::Step& step = rc.steps[static_cast<std::size_t>(i)];
    if (!Contributes(step)) continue;
    any = true;
    for (const domain::ContentBlock& block : step.Content)
      kit::FormatContentBlockForCompaction(input, step.Role, block);
  }
  // No step had anything to summarize: a success without a summarizer call, a new round or a
  // record.
  if (!any) return {};
  const std::int32_t last = chunk_end - 1;

  zb::Result<std::string> text = Summarize(rc, agentkit::CompactionL1SummaryPrompt, std::move(input));
  if (!text) return zb::Fail(text.error());
  std::string summary = kit::TruncateSummaryTokens(*text, rc.summary_limit);
  // Checked after the cut and before the list changes, because a blank segment would mark its
  // steps as covered while saying nothing about them.
  if (IsBlank(summary)) return zb::Fail(zb::Error(std::string(kErrEmptySummary)));

  domain::SummarySegment seg;
  seg.SourceStartIndex = start;
  seg.SourceEndIndex = last;
  seg.Level = 1;
  seg.Text = std::move(summary);
  seg.CreatedAt = kit::NowRFC3339();
  segments.push_back(std::move(seg));
  ++round;

  domain::CompactionRoundRecord rec;
  rec.Round = round;
  // Taken again now that the new segment is in the list; `before` was taken ahead of the change,
  // and the two are compared for the record.
  rec.AfterLayout = rc.layout();
  rec.CompactedRanges = BuildCompactedRanges(before, rec.AfterLayout);
  // Moved only after BuildCompactedRanges has read it.
  rec.BeforeLayout = std::move(before);
  rec.SourceStartIndex = start;
  rec.SourceEndIndex = last;
  rec.Level = 1;
  // The count takes an exclusive end, hence `last + 1`.
  rec.CompactedMessageCount = CountCompactedSteps(rc.steps, start, last + 1);
  records.push_back(std::move(rec));
  return {};
}

// Merges the summaries of `level` and records the result one level higher. The work is done on a
// copy in the estimator's type, so the session's list changes only once a usable summary is there.
zb::Status MergeSummaryLevel(const RoundContext& rc, std::int32_t level, std::int32_t& round,
                             std::vector<domain::CompactionRoundRecord>& records) {
  std::vector<domain::SummarySegment>& segments = *rc.segments;
  std::vector<domain::ContextSegment> before = rc.layout();
  // Counted before the merge, which replaces the segments it counts. For a merge the record's
  // message count is this number of summaries, not of steps.
  const auto count = static_cast<std::int32_t>(
      std::count_if(segments.begin(), segments.end(),
                    [level](const domain::SummarySegment& s) { return s.Level == level && !s.Text.empty(); }));
  std::vector<tokenest::SummarySegment> est = context::ToEstimatorSegments(segments);
  kit::SegmentsInput in = kit::BuildSegmentsInput(est, level);
  // Nothing to merge at this level is a success that leaves the round counter and the records
  // alone.
  if (!in.found) return {};

  zb::Result<std::string> text = Summarize(rc, agentkit::CompactionL2PlusSummaryPrompt, std::move(in.text));
  if (!text) return zb::Fail(text.error());
  const std::string summary = kit::TruncateSummaryTokens(*text, rc.summary_limit);
  if (IsBlank(summary)) return zb::Fail(zb::Error(std::string(kErrEmptySummary)));

  kit::SummarizeSegments(est, level, summary);
  segments = FromEstimatorSegments(est);
  ++round;

  domain::CompactionRoundRecord rec;
  rec.Round = round;
  rec.AfterLayout = rc.layout();
  rec.CompactedRanges = BuildCompactedRanges(before, rec.AfterLayout);
  rec.BeforeLayout = std::move(before);
  rec.SourceStartIndex = in.first;
  rec.SourceEndIndex = in.last;
  rec.Level = level + 1;
  rec.CompactedMessageCount = count;
  records.push_back(std::move(rec));
  return {};
}

// Lists what a round removed, as positions in `before` with their tokens. A layout that did not
// get smaller gives an empty list. Replaced messages come first and summaries after them, so the
// positions need not be in rising order.
std::vector<domain::CompactedRange> BuildCompactedRanges(std::span<const domain::ContextSegment> before,
                                                         std::span<const domain::ContextSegment> after) {
  std::vector<domain::CompactedRange> out;
  if (context::LayoutTokens(after) >= context::LayoutTokens(before)) return out;
  std::set<std::int32_t> kept;
  std::int64_t after_summaries = 0;
  std::int64_t after_summary_tokens = 0;
  for (const domain::ContextSegment& s : after) {
    // Messages are matched by step index because their positions shift between the two layouts; a
    // negative index belongs to no step and is left out on both sides.
    if (s.Kind == kKindMessage && s.StepIndex >= 0) kept.insert(s.StepIndex);
    if (s.Kind == kKindSummary) {
      ++after_summaries;
      after_summary_tokens += s.Tokens;
    }
  }
  std::int64_t before_summaries = 0;
  std::int64_t before_summary_tokens = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const domain::ContextSegment& s = before[i];
    if (s.Kind == kKindMessage && s.StepIndex >= 0 && !kept.contains(s.StepIndex)) {
      out.push_back({static_cast<std::int32_t>(i), s.Tokens});
    }
    if (s.Kind == kKindSummary) {
      ++before_summaries;
      before_summary_tokens += s.Tokens;
    }
  }
  // Old summaries are listed, all of them, only when their number or their tokens fell. Two of 400
  // tokens merged into one of 300 go from 2 to 1, so both are listed; a new summary added beside
  // unchanged ones raises both figures and lists none.
  if (after_summaries < before_summaries || after_summary_tokens < before_summary_tokens) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i].Kind == kKindSummary) out.push_back({static_cast<std::int32_t>(i), before[i].Tokens});
    }
  }
  return out;
}

// Counts the steps from `from` up to, but not including, `to` that are not the user's and hold
// text or a tool block. Both ends are cut to the list: 5 to 10 over eight steps looks at 5, 6 and
// 7.
std::int32_t CountCompactedSteps(zarvo::base::ListRef<domain::Step> steps, std::int32_t from, std::int32_t to) {
  const std::int64_t begin = std::max<std::int64_t>(from, 0);
  const std::int64_t end = std::min<std::int64_t>(to, static_cast<std::int64_t>(steps.size()));
  std::int32_t count = 0;
  for (std::int64_t i = begin; i < end; ++i) {
    const domain::Step& step = steps[static_cast<std::size_t>(i)];
    if (step.Role == "user") continue;
    const bool holds = std::any_of(step.Content.begin(), step.Content.end(), [](const domain::ContentBlock& b) {
      return (b.Type == "text" && !b.Text.empty()) || b.Type == "tool_use" || b.Type == "tool_result";
    });
    if (holds) ++count;
  }
  return count;
}

// Incoming summaries take the place of the existing ones they touch. With 0-4 and 5-9 existing and
// 5-14 incoming, 5-9 is dropped and the result is 0-4, 5-14. Segments without text are left out of
// the result and displace nothing.
std::vector<domain::SummarySegment> MergeSummarySegments(std::span<const domain::SummarySegment> existing,
                                                         std::span<const domain::SummarySegment> incoming) {
  std::vector<domain::SummarySegment> out;
  // Both ends of an incoming range count as inside it.
  auto inside = [&incoming](std::int32_t index) {
    return std::any_of(incoming.begin(), incoming.end(), [index](const domain::SummarySegment& in) {
      return !in.Text.empty() && in.SourceStartIndex <= index && index <= in.SourceEndIndex;
    });
  };
  for (const domain::SummarySegment& s : existing) {
    if (s.Text.empty() || inside(s.SourceStartIndex) || inside(s.SourceEndIndex)) continue;
    out.push_back(s);
  }
  for (const domain::SummarySegment& s : incoming) {
    if (!s.Text.empty()) out.push_back(s);
  }
  // Puts the two lists into source order; segments with the same start keep the order in which
  // they were added.
  std::stable_sort(out.begin(), out.end(), [](const domain::SummarySegment& a, const domain::SummarySegment& b) {
    return a.SourceStartIndex < b.SourceStartIndex;
  });
  return out;
}

}  // namespace quillnest::agent::compaction
