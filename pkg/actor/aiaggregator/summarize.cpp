// One-shot summaries: the pool picks a unit with its strategy, reads the
// whole answer of one stream into text, fails over while streams cannot be
// opened, and gives an answer without text one more try on another unit.
// The same reading of a stream serves image recognition.
#include "pkg/actor/aiaggregator/summarize.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/internal/pool.h"
#include "pkg/actor/aiaggregator/wrap.h"
#include "pkg/actor/aiaggregator/idle_watchdog.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "pkg/tokenest/tokenest.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace lk = llmclient::kind;

namespace {

// How long a summary stream may stay silent: before its first event, and
// between two events.
constexpr std::chrono::seconds kSummaryFirstEventWait{180};
constexpr std::chrono::seconds kSummaryEventWait{90};

}  // namespace

std::int64_t SummaryTokenEstimate(const domain::SendSessionMessageReq& req) {
  std::int64_t total = tokenest::EstimateTokens(req.System);
  for (const domain::ChatMessage& m : req.Messages) {
    for (const domain::ContentBlock& b : m.Content) total += tokenest::EstimateTokens(b.Text);
  }
  return total;
}

std::chrono::seconds SummaryBudget(std::int64_t tokens) {
  if (tokens <= 0) return std::chrono::seconds(60);
  return std::min(std::chrono::seconds(60 + 30 * (tokens / 10000)), std::chrono::seconds(300));
}

std::chrono::seconds SummaryDeadline(std::int64_t tokens) { return 2 * SummaryBudget(tokens); }

Result<Pool::StreamText> Pool::ConsumeSummarizeStream(const CallableUnit& unit, OpenStream& open,
                                                 const std::function<void()>& cut) {
  llmclient::Stream* stream = open.stream.get();
  // The watchdog ends the attempt's context; the client then ends the
  // stream, and the mark tells a stall from the provider's own error.
  auto watchdog = std::make_shared<IdleWatchdog>(Clock(), kSummaryFirstEventWait, kSummaryEventWait, cut);
  watchdog->Start();
  const auto finish = [&] {
    watchdog->Stop();
    (void)stream->Close();
  };
  StreamText out;
  std::optional<Error> failure;
  while (std::optional<llmclient::Event> ev = stream->Events().Pop()) {
    watchdog->Activity();
    if (ev->kind == lk::kTextDelta) {
      out.text += ev->text;
    } else if (ev->kind == lk::kStop) {
      out.stop_reason = ev->stop_reason;
    } else if (ev->kind == lk::kError) {
      failure = ev->err ? *ev->err : llmclient::ErrStreamClosedUnexpectedly;
      break;
    }
  }
  if (watchdog->TakeFired()) failure = llmclient::ErrStreamIdleTimeout;
  finish();
  if (failure) {
    ApplyStreamOpenFailure(&unit, &*failure, llmclient::ClassifyStreamOpenError(&*failure));
    return zb::Fail(WrapCause("stream", *failure));
  }
  return out;
}

Result<domain::SummarizeResp> Pool::HandleSummarize(const wc::ContextPtr& call, domain::SendSessionMessageReq req) {
  EnsureConfigLoaded();
  const SelectRequest first = SelectionFor(req);
  Result<CallableUnit> chosen = SelectUnit(first);
  if (!chosen) return zb::Fail(WrapCause(fmt::format("{}: strategy select", kCallSummarize), chosen.error()));
  SelectRequest failover = first;
  failover.Unit = domain::ModelUnit{};
  req.ThinkingBudget = 0;
  req.ReasoningEffort.clear();

  // Bounded by the budget and ended as well when the caller gives up.
  auto [deadline, cancel] = wc::WithTimeout(call ? call : lifecycle_, SummaryDeadline(SummaryTokenEstimate(req)), Clock());
  const std::shared_ptr<void> end_deadline(nullptr, [c = cancel](void*) { c(); });
  std::set<std::string> tried;
  StopRetryBudget budget;
  int blank_retries = 1;
  CallableUnit unit = std::move(*chosen);
  for (;;) {
    tried.insert(unit.ID);
    CallableUnit attempt_unit = unit;
    attempt_unit.ReasoningEffort.clear();
    auto [attempt, cut] = wc::WithCancel(deadline);
    const std::shared_ptr<void> end_attempt(nullptr, [c = cut](void*) { c(); });
    Result<OpenStream> opened = TryDispatchUnit(attempt, attempt_unit, req);
    if (!opened) {
      const Error err = opened.error();
      const llmclient::StreamOpenClassification c = llmclient::ClassifyStreamOpenError(&err);
      ApplyStreamOpenFailure(&unit, &err, c);
      const Error open_failed = WrapCause(fmt::format("{}: stream open", kCallSummarize), err);
      if (!c.failover && !budget.Consume(c, err)) return zb::Fail(open_failed);
      Result<CallableUnit> next = SelectUnitExcluding(tried, failover);
      if (!next) return zb::Fail(open_failed);
      unit = std::move(*next);
      continue;
    }
    Result<StreamText> read = ConsumeSummarizeStream(unit, *opened, cut);
    std::exchange(opened->release, nullptr)();
    if (!read) return zb::Fail(WrapCause(kCallSummarize, read.error()));
    ReportProviderSuccess(unit.ProviderName);
    llmclient::RecordSuccess(unit.ProviderName, unit.Model);
    if (!zb::TrimSpace(read->text).empty()) return domain::SummarizeResp{std::move(read->text)};
    const Error blank = zb::Errorf("{}: model returned no text (stop_reason={}, unit={}/{})", kCallSummarize,
                                   zb::Quote(read->stop_reason), unit.ProviderName, unit.Model);
    if (blank_retries == 0) return zb::Fail(blank);
    Result<CallableUnit> next = SelectUnitExcluding(tried, failover);
    if (!next) return zb::Fail(blank);
    --blank_retries;
    unit = std::move(*next);
  }
}

}  // namespace quillnest::aiaggregator
