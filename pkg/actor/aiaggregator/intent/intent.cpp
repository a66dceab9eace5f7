// Intent and judgement calls: a trimmed copy of the caller's conversation
// goes to one unit at a near-zero temperature and the answer comes back at
// once. With the default instruction the model marks a short title, and
// reading stops as soon as the title is complete; with the caller's own
// instruction the answer text is returned as written, and an answer that
// holds nothing but the model's thinking is an error. A provider's stream is
// opened and read by callback, so a call waiting on its provider holds no
// thread; a child pool's is still waited for.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/actor/aiaggregator/intent/intent_wing.h"

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/wrap.h"
#include "pkg/actor/aiaggregator/intent/intent_extract.h"
#include "pkg/actor/aiaggregator/nested/nested_wing.h"
#include "pkg/actor/aiaggregator/reports/reports.h"
#include "pkg/actor/aiaggregator/strategy/selection.h"
#include "pkg/actor/aiaggregator/units/request.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "pkg/util/url_secrets.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/serial_executor.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace lk = llmclient::kind;

namespace {

constexpr std::chrono::seconds kIntentTimeout{30};
constexpr std::size_t kIntentMessages = 4;
constexpr double kIntentTemperature = 0.001;

}  // namespace

Result<std::vector<CallableUnit>> IntentWing::SelectIntentCandidates() {
  const std::string self = core_.AggHealthKey();
  const zb::Time now = core_.Now();
  const std::vector<CallableUnit> ordered = PreferHealthy(core_.ChatUnits(), llmclient::HealthSnapshot(), now);
  std::vector<CallableUnit> plain, reasoning, pools;
  for (const CallableUnit& u : ordered) {
    if (u.Nested()) {
      if (u.AggregatorID == self || !llmclient::IsAggregatorAvailable(u.AggregatorID, now)) continue;
      pools.push_back(u);
    } else if (!TokenPlanExhausted(u, now)) {
      (u.IsReasoning ? reasoning : plain).push_back(u);
    }
  }
  plain.insert(plain.end(), reasoning.begin(), reasoning.end());
  plain.insert(plain.end(), pools.begin(), pools.end());
  if (plain.empty()) return zb::Fail(zb::Error("no callable units available"));
  return plain;
}

Result<CallableUnit> IntentWing::ResolveIntentUnit(const std::string& model, const std::string& provider,
                                                   const std::string& think_level) {
  const Error unavailable = zb::Errorf("unit {}/{} not available", provider, model);
  if (provider.empty() || model.empty()) return zb::Fail(unavailable);
  for (const CallableUnit& u : core_.ChatUnits()) {
    if (u.Model == model && u.ProviderName == provider) return u;
  }
  if (core_.AggHealthKey() != kSystemPoolKey) return zb::Fail(unavailable);
  Result<CallableUnit> u = core_.ResolveOnDemandUnit(domain::ModelUnit{model, provider, think_level});
  if (!u) return zb::Fail(unavailable);
  const zb::Time now = core_.Now();
  if (u->DisableUntil > 0 && now.UnixSeconds() < u->DisableUntil) {
    return zb::Fail(zb::Errorf("unit {}/{} is inside its daily disable window", provider, model));
  }
  if (UnitAvailable(llmclient::HealthSnapshot(), now, *u)) return u;
  return zb::Fail(unavailable);
}

void IntentWing::TryIntentUnitAsync(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                    const domain::SendSessionMessageReq& req,
                                    std::function<void(Result<OpenStream>)> done) {
  Result<std::string> token = core_.ResolveUnitToken(unit);
  if (!token) return done(zb::Fail(token.error()));
  Result<llmclient::ClientPtr> client =
      llmclient::NewClient(&core_.Session().Protocols(), unit.Protocol, unit.Endpoint, *token, unit.Proxy, 0);
  if (!client) return done(zb::Fail(client.error()));
  CallableUnit plain = unit;
  plain.ReasoningEffort.clear();
  llmclient::Request request = core_.BuildLLMRequest(plain, req);
  DisableThinkingExtraBody(request);
  Result<llmclient::ProviderGate::Release> release = llmclient::DefaultProviderGate().Acquire(ctx, unit.ProviderName);
  if (!release) return done(zb::Fail(WrapCause("provider gate", release.error())));
  // The client is kept until its open has answered.
  llmclient::Client& opener = **client;
  opener.StreamAsync(ctx, std::move(request),
                     [client = std::move(*client), release = std::move(*release),
                      done = std::move(done)](Result<llmclient::StreamPtr> stream) mutable {
                       if (!stream) {
                         release();
                         return done(zb::Fail(stream.error()));
                       }
                       done(OpenStream{std::move(*stream), std::move(release)});
                     });
}

namespace {

using IntentDone = std::function<void(Result<domain::SummarizeResp>)>;

// One intent call by callback: each candidate's stream is opened by callback
// and read on a lane of the run's own as its events come, so a stalled
// provider holds no task. A child pool is still opened and read by waiting
// on it. Touched by one task at a time: the starting task until the first
// open is asked for, then the lane's jobs.
class IntentRun : public std::enable_shared_from_this<IntentRun> {
 public:
  IntentRun(std::shared_ptr<Core> pool, IntentWing& wing, wa::PureContextPtr hctx, wa::LoggerPtr log,
            domain::SendSessionMessageReq ireq, bool own_instruction, bool pinned, std::vector<CallableUnit> candidates,
            IntentDone done)
      : pool_(std::move(pool)),
        wing_(wing),
        hctx_(std::move(hctx)),
        log_(std::move(log)),
        ireq_(std::move(ireq)),
        own_instruction_(own_instruction),
        pinned_(pinned),
        candidates_(std::move(candidates)),
        done_(std::move(done)) {}

  ~IntentRun() { EndSource(); }

  void Start(const wc::ContextPtr& parent, wc::Clock& clock) {
    clock_ = &clock;
    auto [ctx, cancel] = wc::WithTimeout(parent, kIntentTimeout, clock);
    ctx_ = std::move(ctx);
    end_ctx_ = std::move(cancel);
    Next();
  }

 private:
  // Tries the candidates from next_ on until one opens or one's failure
  // ends the call; a provider's open is answered on the lane.
  void Next() {
    while (next_ < candidates_.size()) {
      const CallableUnit& u = candidates_[next_++];
      if (u.Nested()) {
        Result<NestedStreamPtr> n = wing_.Nested().TryDispatchNestedAggregator(hctx_, ctx_, u, ireq_);
        if (n) {
          nested_ = std::move(*n);
          unit_ = &u;
          return ReadNested();
        }
        Error err = n.error();
        if (err.Is(ErrPoolExhausted)) {
          llmclient::RegisterAggregatorUnavailableUntil(u.AggregatorID, clock_->Now().Add(kDisabledPoolMark));
        }
        if (!OpenFailed(u, std::move(err))) return;
        continue;
      }
      return wing_.TryIntentUnitAsync(ctx_, u, ireq_, [run = shared_from_this(), &u](Result<OpenStream> opened) {
        (void)run->lane_.Post([run, &u, opened = std::move(opened)]() mutable { run->Opened(u, std::move(opened)); });
      });
    }
    Finish(zb::Fail(
        Error::Wrap(fmt::format("{}: stream open: {}: {}", kCallIntent, last_->Text(), ErrPoolExhausted.Text()),
                    ErrPoolExhausted)));
  }

  // A candidate that did not open: false when the call ends with it.
  bool OpenFailed(const CallableUnit& u, Error err) {
    log_->Warn("aiaggregator: intent stream open failed, trying next candidate",
               {"unit", u.ID, "provider", u.ProviderName, "aggregator", u.AggregatorID, "error",
                TruncateErrMessage(err.Text())});
    const llmclient::StreamOpenClassification c = llmclient::ClassifyStreamOpenError(&err);
    if (!c.failover && !budget_.Consume(c, err)) {
      Finish(zb::Fail(WrapCause(fmt::format("{}: stream open", kCallIntent), err)));
      return false;
    }
    last_ = std::move(err);
    return true;
  }

  // On the lane.
  void Opened(const CallableUnit& u, Result<OpenStream> opened) {
    if (!opened) {
      Error err = opened.error();
      pool_->ApplySideRequestFailure(&u, &err);
      if (OpenFailed(u, std::move(err))) Next();
      return;
    }
    source_ = std::move(*opened);
    unit_ = &u;
    LogStart();
    // The run holds itself while it waits for events: the stream ends, at
    // the latest with the time limit, and its end finishes the run.
    self_ = shared_from_this();
    std::weak_ptr<IntentRun> weak = self_;
    source_.stream->Events().SetOnReady([weak] {
      if (auto run = weak.lock()) run->Wake();
    });
  }

  void LogStart() {
    log_->Info("aiaggregator: intent inference",
               {"unit", unit_->Model, "endpoint", util::MaskURLSecrets(unit_->Endpoint), "protocol", unit_->Protocol,
                "provider", unit_->ProviderName, "reasoning", unit_->IsReasoning, "aggregator", unit_->AggregatorID,
                "pinned", pinned_});
  }

  // Coalesced: one drain job at a time, and one more when events came while
  // it ran.
  void Wake() {
    if (wake_pending_.exchange(true)) return;
    (void)lane_.Post([weak = weak_from_this()] {
      if (auto run = weak.lock()) run->Drain();
    });
  }

  // On the lane: the queued events, then, once the stream has closed or the
  // title is complete, the answer.
  void Drain() {
    wake_pending_.store(false);
    if (!source_.stream || !done_) return;
    llmclient::EventQueue& events = source_.stream->Events();
    while (std::optional<llmclient::Event> ev = events.TryPop()) {
      if (ev->kind == lk::kError) {
        const Error err = ev->err ? *ev->err : llmclient::ErrStreamClosedUnexpectedly;
        pool_->ApplySideRequestFailure(unit_, &err);
        log_->Warn("aiaggregator: intent stream error",
                   {"unit", unit_->Model, "endpoint", util::MaskURLSecrets(unit_->Endpoint), "protocol",
                    unit_->Protocol, "provider", unit_->ProviderName, "error", err.Text()});
        return Finish(zb::Fail(WrapCause(fmt::format("{}: stream", kCallIntent), err)));
      }
      if (!Take(ev->kind, ev->text)) return Conclude();
    }
    if (events.Drained()) Conclude();
  }

  // The child pool's chunks, waited for.
  void ReadNested() {
    LogStart();
    for (;;) {
      Result<domain::AggregatorChunk> c = nested_->Read();
      if (!c) {
        if (c.error().Is(zb::kEOF)) break;
        return Finish(zb::Fail(WrapCause(fmt::format("{}: nested stream", kCallIntent), c.error())));
      }
      if (!Take(c->Kind, c->Text)) break;
    }
    Conclude();
  }

  // Returns false when reading is to stop.
  bool Take(std::string_view kind, const std::string& text) {
    if (kind == lk::kTextDelta) {
      raw_ += text;
      ++text_deltas_;
      if (own_instruction_) return true;
      auto [done, t] = extractor_.FeedText(text);
      if (done) {
        complete_ = true;
        title_ = std::move(t);
        return false;
      }
    } else if (kind == lk::kReasoningDelta) {
      reasoning_ += text;
      ++reasoning_deltas_;
    }
    return true;
  }

  void Conclude() {
    const CallableUnit& unit = *unit_;
    if (text_deltas_ == 0 && reasoning_deltas_ > 0) pool_->MarkUnitReasoning(unit.ID);
    std::string text;
    if (own_instruction_) {
      text = std::string(zb::TrimSpace(WithoutThinkBlocks(raw_)));
    } else {
      if (complete_) text = title_;
      if (text.empty()) {
        text = std::string(zb::TrimSpace(StripThinkTags(raw_)));
        // Markers seen only inside a think block never make the title: the
        // words outside the blocks stand instead.
        if (text.find(kIntentOpen) != std::string::npos) {
          text = std::string(zb::TrimSpace(WithoutThinkBlocks(raw_)));
        }
      }
      if (text.empty() && reasoning_deltas_ > 0) {
        auto [done, t] = extractor_.FeedText(reasoning_);
        text = done && !t.empty() ? t : std::string(zb::TrimSpace(StripThinkTags(reasoning_)));
      }
    }
    text = own_instruction_ ? text : SanitizeIntentTitle(text);
    log_->Info("aiaggregator: intent inference done",
               {"unit", unit.Model, "provider", unit.ProviderName, "textDeltas", text_deltas_, "reasoningDeltas",
                reasoning_deltas_, "textLen", static_cast<std::int64_t>(text.size()), "text", text});
    llmclient::RecordSuccess(unit.ProviderName, unit.Model);
    // The model thought but never answered. Its thinking is not the answer
    // (a reviewer's may well quote the word that approves), and an empty text
    // would read as one, so the caller is told there is none.
    if (own_instruction_ && text.empty() && (reasoning_deltas_ > 0 || !zb::TrimSpace(raw_).empty())) {
      return Finish(zb::Fail(zb::Error(std::string(kErrNoAnswerText))));
    }
    Finish(domain::SummarizeResp{std::move(text)});
  }

  // Closed first, then the slot, then the child's call; safe more than once.
  void EndSource() {
    if (source_.stream) {
      source_.stream->Events().SetOnReady(nullptr);
      (void)source_.stream->Close();
    }
    source_.stream.reset();
    if (source_.release) std::exchange(source_.release, nullptr)();
    if (nested_) nested_->Release();
    nested_.reset();
  }

  void Finish(Result<domain::SummarizeResp> out) {
    EndSource();
    if (end_ctx_) std::exchange(end_ctx_, nullptr)();
    // The run's hold on itself goes last, after the run is done with itself.
    const std::shared_ptr<IntentRun> keep = std::move(self_);
    if (IntentDone done = std::exchange(done_, nullptr)) done(std::move(out));
  }

  // Keeps the pool (and the wings) alive until the run ends.
  const std::shared_ptr<Core> pool_;
  IntentWing& wing_;
  const wa::PureContextPtr hctx_;
  const wa::LoggerPtr log_;
  const domain::SendSessionMessageReq ireq_;
  const bool own_instruction_;
  const bool pinned_;
  const std::vector<CallableUnit> candidates_;
  IntentDone done_;
  wc::Clock* clock_ = nullptr;
  std::size_t next_ = 0;
  StopRetryBudget budget_;
  std::optional<Error> last_;
  wc::ContextPtr ctx_;
  std::function<void()> end_ctx_;
  OpenStream source_;
  NestedStreamPtr nested_;
  const CallableUnit* unit_ = nullptr;  // the candidate being read
  IntentExtractor extractor_;
  std::string raw_, reasoning_, title_;
  std::int64_t text_deltas_ = 0, reasoning_deltas_ = 0;
  bool complete_ = false;
  wc::SerialExecutor lane_;
  std::atomic<bool> wake_pending_{false};
  std::shared_ptr<IntentRun> self_;  // set while a stream is read
};

}  // namespace

void IntentWing::IntentAsync(const wa::PureContextPtr& hctx, const domain::SendSessionMessageReq& req,
                             std::function<void(Result<domain::SummarizeResp>)> done) {
  core_.EnsureConfigLoaded();
  if (req.Messages.empty()) {
    return done(zb::Fail(zb::Errorf("{}: no messages provided for intent inference", kCallIntent)));
  }
  // A caller's own instruction gets the answer as written: markers and
  // reasoning are only read for the default title instruction, so that a
  // judgement is never taken from the model's thinking or from markers a
  // tool input happened to contain.
  const bool own_instruction = !req.System.empty();
  domain::SendSessionMessageReq ireq;
  ireq.System = own_instruction ? req.System : std::string(agentkit::AggregatorIntentPrompt);
  const std::size_t from = req.Messages.size() > kIntentMessages ? req.Messages.size() - kIntentMessages : 0;
  ireq.Messages.assign(req.Messages.begin() + static_cast<std::ptrdiff_t>(from), req.Messages.end());
  ireq.Temperature = kIntentTemperature;

  const bool pinned = req.Unit && !req.Unit->Model.empty();
  std::vector<CallableUnit> candidates;
  if (pinned) {
    if (Result<CallableUnit> u = ResolveIntentUnit(req.Unit->Model, req.Unit->Provider, req.Unit->ThinkLevel)) {
      candidates.push_back(std::move(*u));
    }
  }
  if (Result<std::vector<CallableUnit>> selected = SelectIntentCandidates()) {
    for (CallableUnit& u : *selected) {
      if (!candidates.empty() && u.ID == candidates.front().ID) continue;
      candidates.push_back(std::move(u));
    }
  }
  if (candidates.empty()) return done(zb::Fail(zb::Errorf("{}: no callable units available", kCallIntent)));

  wa::LoggerPtr log = hctx ? hctx->Logger() : core_.ActorContext()->Logger();
  auto run = std::make_shared<IntentRun>(core_.shared_from_this(), *this, hctx, std::move(log), std::move(ireq),
                                         own_instruction, pinned, std::move(candidates), std::move(done));
  run->Start(hctx ? hctx->Lifecycle() : core_.Lifecycle(), core_.Clock());
}

Result<domain::SummarizeResp> IntentWing::HandleIntent(const wa::PureContextPtr& hctx,
                                                       const domain::SendSessionMessageReq& req) {
  struct Outcome {
    std::mutex mu;
    std::optional<Result<domain::SummarizeResp>> value;  // guarded by mu
    wc::Signal done;
  };
  auto out = std::make_shared<Outcome>();
  IntentAsync(hctx, req, [out](Result<domain::SummarizeResp> r) {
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

wa::Handler IntentWing::HandlerFor(std::string_view call_id) {
  if (call_id != kCallIntent && call_id != kCallToolJudge) return {};
  return [this, keep = core_.shared_from_this()](const wa::PureContextPtr& c,
                                                 domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
    auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();  // as summarize's
    if (!answer) return HandleIntent(c, r);
    IntentAsync(c, r, std::move(answer));
    return domain::SummarizeResp{};
  };
}

}  // namespace quillnest::aiaggregator
