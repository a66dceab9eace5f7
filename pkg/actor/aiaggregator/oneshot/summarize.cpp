// One-shot summaries: the pool picks a unit with its strategy, reads the
// whole answer of one stream into text, fails over while streams cannot be
// opened, and gives an answer without text one more try on another unit.
// The same reading of a stream serves image recognition.
#include "pkg/actor/aiaggregator/oneshot/summarize.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/idle_watchdog.h"
#include "pkg/actor/aiaggregator/core/wrap.h"
#include "pkg/actor/aiaggregator/oneshot/oneshot_wing.h"
#include "pkg/actor/aiaggregator/strategy/selection.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "pkg/tokenest/tokenest.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/handler.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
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

Result<OneShotWing::StreamText> OneShotWing::ConsumeSummarizeStream(const CallableUnit& unit, OpenStream& open,
                                                                    const std::function<void()>& cut) {
  llmclient::Stream* stream = open.stream.get();
  // The watchdog ends the attempt's context; the client then ends the
  // stream, and the mark tells a stall from the provider's own error.
  auto watchdog = std::make_shared<IdleWatchdog>(core_.Clock(), kSummaryFirstEventWait, kSummaryEventWait, cut);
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
    core_.ApplySideRequestFailure(&unit, &*failure);
    return zb::Fail(WrapCause("stream", *failure));
  }
  return out;
}

namespace {

using SummaryDone = std::function<void(Result<domain::SummarizeResp>)>;

// One summary by callback: each attempt's stream is opened by callback and
// read on a lane of the run's own as its events come, so a stalled provider
// holds no task. Touched by one task at a time: the starting task until the
// first open is asked for, then the lane's jobs.
class SummaryRun : public std::enable_shared_from_this<SummaryRun> {
 public:
  SummaryRun(std::shared_ptr<Core> pool, wc::Clock& clock, domain::SendSessionMessageReq req, SummaryDone done)
      : pool_(std::move(pool)), clock_(clock), req_(std::move(req)), done_(std::move(done)) {}

  ~SummaryRun() { EndAttempt(); }

  void Start(const wc::ContextPtr& parent) {
    pool_->EnsureConfigLoaded();
    const SelectRequest first = SelectionFor(req_);
    Result<CallableUnit> chosen = pool_->SelectUnit(first);
    if (!chosen) return Finish(zb::Fail(WrapCause(fmt::format("{}: strategy select", kCallSummarize), chosen.error())));
    failover_ = first;
    failover_.Unit = domain::ModelUnit{};
    req_.ThinkingBudget = 0;
    req_.ReasoningEffort.clear();
    // Bounded by the budget and ended as well when the caller gives up.
    auto [deadline, cancel] = wc::WithTimeout(parent, SummaryDeadline(SummaryTokenEstimate(req_)), clock_);
    deadline_ = std::move(deadline);
    end_deadline_ = std::move(cancel);
    unit_ = std::move(*chosen);
    Attempt();
  }

 private:
  void Attempt() {
    tried_.insert(unit_.ID);
    CallableUnit attempt_unit = unit_;
    attempt_unit.ReasoningEffort.clear();
    auto [attempt, cut] = wc::WithCancel(deadline_);
    cut_ = std::move(cut);
    pool_->TryDispatchUnitAsync(attempt, attempt_unit, req_, [run = shared_from_this()](Result<OpenStream> opened) {
      (void)run->lane_.Post([run, opened = std::move(opened)]() mutable { run->Opened(std::move(opened)); });
    });
  }

  // On the lane.
  void Opened(Result<OpenStream> opened) {
    if (!opened) {
      const Error err = opened.error();
      const llmclient::StreamOpenClassification c = llmclient::ClassifyStreamOpenError(&err);
      pool_->ApplySideRequestFailure(&unit_, &err);
      EndAttempt();
      const Error open_failed = WrapCause(fmt::format("{}: stream open", kCallSummarize), err);
      if (!c.failover && !budget_.Consume(c, err)) return Finish(zb::Fail(open_failed));
      Result<CallableUnit> next = pool_->SelectUnitExcluding(tried_, failover_);
      if (!next) return Finish(zb::Fail(open_failed));
      unit_ = std::move(*next);
      return Attempt();
    }
    open_ = std::move(*opened);
    text_ = {};
    // The watchdog ends the attempt's context; the client then ends the
    // stream, and the mark tells a stall from the provider's own error.
    watchdog_ = std::make_shared<IdleWatchdog>(clock_, kSummaryFirstEventWait, kSummaryEventWait, cut_);
    watchdog_->Start();
    // The run holds itself while it waits for events: the stream ends, at
    // the latest with the deadline, and its end finishes the run.
    self_ = shared_from_this();
    std::weak_ptr<SummaryRun> weak = self_;
    open_.stream->Events().SetOnReady([weak] {
      if (auto run = weak.lock()) run->Wake();
    });
  }

  // Coalesced: one drain job at a time, and one more when events came while
  // it ran.
  void Wake() {
    if (wake_pending_.exchange(true)) return;
    (void)lane_.Post([weak = weak_from_this()] {
      if (auto run = weak.lock()) run->Drain();
    });
  }

  // On the lane: the queued events, then, once the stream has closed (or an
  // error event came), the attempt's outcome.
  void Drain() {
    wake_pending_.store(false);
    if (!open_.stream) return;
    llmclient::EventQueue& events = open_.stream->Events();
    std::optional<Error> failure;
    while (std::optional<llmclient::Event> ev = events.TryPop()) {
      watchdog_->Activity();
      if (ev->kind == lk::kTextDelta) {
        text_.text += ev->text;
      } else if (ev->kind == lk::kStop) {
        text_.stop_reason = ev->stop_reason;
      } else if (ev->kind == lk::kError) {
        failure = ev->err ? *ev->err : llmclient::ErrStreamClosedUnexpectedly;
        break;
      }
    }
    if (!failure && !events.Drained()) return;
    if (watchdog_->TakeFired()) failure = llmclient::ErrStreamIdleTimeout;
    EndAttempt();
    if (failure) {
      pool_->ApplySideRequestFailure(&unit_, &*failure);
      return Finish(zb::Fail(WrapCause(kCallSummarize, WrapCause("stream", *failure))));
    }
    pool_->ReportProviderSuccess(unit_.ProviderName);
    llmclient::RecordSuccess(unit_.ProviderName, unit_.Model);
    if (!zb::TrimSpace(text_.text).empty()) return Finish(domain::SummarizeResp{std::move(text_.text)});
    const Error blank = zb::Errorf("{}: model returned no text (stop_reason={}, unit={}/{})", kCallSummarize,
                                   zb::Quote(text_.stop_reason), unit_.ProviderName, unit_.Model);
    if (blank_retries_ == 0) return Finish(zb::Fail(blank));
    Result<CallableUnit> next = pool_->SelectUnitExcluding(tried_, failover_);
    if (!next) return Finish(zb::Fail(blank));
    --blank_retries_;
    unit_ = std::move(*next);
    Attempt();
  }

  // What the current attempt holds, given back; safe more than once.
  void EndAttempt() {
    if (watchdog_) watchdog_->Stop();
    watchdog_.reset();
    if (open_.stream) {
      open_.stream->Events().SetOnReady(nullptr);
      (void)open_.stream->Close();
    }
    open_.stream.reset();
    if (open_.release) std::exchange(open_.release, nullptr)();
    if (cut_) std::exchange(cut_, nullptr)();
  }

  void Finish(Result<domain::SummarizeResp> out) {
    EndAttempt();
    if (end_deadline_) std::exchange(end_deadline_, nullptr)();
    // The run's hold on itself goes last, after the run is done with itself.
    const std::shared_ptr<SummaryRun> keep = std::move(self_);
    if (SummaryDone done = std::exchange(done_, nullptr)) done(std::move(out));
  }

  const std::shared_ptr<Core> pool_;
  wc::Clock& clock_;
  domain::SendSessionMessageReq req_;
  SummaryDone done_;
  SelectRequest failover_;
  std::set<std::string> tried_;
  StopRetryBudget budget_;
  int blank_retries_ = 1;
  CallableUnit unit_;
  wc::ContextPtr deadline_;
  std::function<void()> end_deadline_;
  std::function<void()> cut_;  // ends the current attempt
  OpenStream open_;
  std::shared_ptr<IdleWatchdog> watchdog_;
  OneShotWing::StreamText text_;
  wc::SerialExecutor lane_;
  std::atomic<bool> wake_pending_{false};
  std::shared_ptr<SummaryRun> self_;  // set while a stream is read
};

}  // namespace

void OneShotWing::SummarizeAsync(const wc::ContextPtr& call, domain::SendSessionMessageReq req,
                                 std::function<void(Result<domain::SummarizeResp>)> done) {
  auto run = std::make_shared<SummaryRun>(core_.shared_from_this(), core_.Clock(), std::move(req), std::move(done));
  run->Start(call ? call : core_.Lifecycle());
}

Result<domain::SummarizeResp> OneShotWing::HandleSummarize(const wc::ContextPtr& call,
                                                           domain::SendSessionMessageReq req) {
  struct Outcome {
    std::mutex mu;
    std::optional<Result<domain::SummarizeResp>> value;  // guarded by mu
    wc::Signal done;
  };
  auto out = std::make_shared<Outcome>();
  SummarizeAsync(call, std::move(req), [out](Result<domain::SummarizeResp> r) {
    {
      std::lock_guard lk(out->mu);
      out->value = std::move(r);
    }
    out->done.Notify();
  });
  out->done.Wait();
  std::lock_guard lk(out->mu);
  return std::move(*out->value);
}

wa::Handler OneShotWing::HandlerFor(std::string_view call_id) {
  using P = const wa::PureContextPtr&;
  if (call_id == kCallSummarize) {
    return
        [this, keep = core_.shared_from_this()](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
          // Answered when the provider's stream ends, so that a slow or
          // stalled provider holds no thread meanwhile.
          auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();
          if (!answer) return HandleSummarize(c->Lifecycle(), std::move(r));
          SummarizeAsync(c->Lifecycle(), std::move(r), std::move(answer));
          return domain::SummarizeResp{};  // not the answer: that comes later
        };
  }
  if (call_id == kCallProbeTokens) {
    return [this, keep = core_.shared_from_this()](P c,
                                                   domain::SendSessionMessageReq r) -> Result<domain::ProbeTokensResp> {
      auto answer = wa::AnswerLaterAs<domain::ProbeTokensResp>();  // as summarize's
      if (!answer) return HandleProbeTokens(c->Lifecycle(), r);
      ProbeTokensAsync(c->Lifecycle(), r, std::move(answer));
      return domain::ProbeTokensResp{};
    };
  }
  return {};
}

}  // namespace quillnest::aiaggregator
