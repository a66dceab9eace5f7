// Streamed dispatch of one model conversation through the pool: choose a
// unit, open its stream, announce the unit, relay the provider's events as
// chunks, and move to another unit while nothing has reached the caller. A
// watchdog cuts streams that stall. Every attempt leaves unit health, a
// usage record and a report to the manager behind.
//
// One DispatchRun lives for one call. Where the call's stream can outlive
// its handler, the handler's task only selects the unit and asks for its
// stream; the provider's answer, and then the stream's events, wake a lane
// of the run's own, which relays them and moves to the next unit when one
// fails, so a stream waiting on its provider (for its headers or its next
// event) holds no thread. Otherwise the whole call runs on the handler's
// task. It shares only the dispatch context and the
// watchdog's mark with the watchdog.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "pkg/actor/aiaggregator/dispatch/dispatch_wing.h"

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/idle_watchdog.h"
#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/unit_selector.h"
#include "pkg/actor/aiaggregator/core/wrap.h"
#include "pkg/actor/aiaggregator/images/images_wing.h"
#include "pkg/actor/aiaggregator/nested/nested_wing.h"
#include "pkg/actor/aiaggregator/reports/reports.h"
#include "pkg/actor/aiaggregator/status/status_wing.h"
#include "pkg/actor/aiaggregator/units/request.h"
#include "pkg/domain/handed_messages.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/serial_executor.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace lk = llmclient::kind;

namespace {

// " [provider=p model=m endpoint=e]", or " [aggregator=id]" for a pool.
std::string Suffix(const CallableUnit& u) {
  if (u.Nested()) return fmt::format(" [aggregator={}]", u.AggregatorID);
  return fmt::format(" [provider={} model={} endpoint={}]", u.ProviderName, u.Model, u.Endpoint);
}

// "<text>: <cause>: <pool exhausted>". The chain holds the pool-exhausted
// error, so callers can test for it; the provider's rejection, when there is
// one, stays readable as the error's detail.
Error ExhaustedError(std::string head, const Error& cause) {
  Error out = Error::Wrap(fmt::format("{}: {}: {}", head, cause.Text(), ErrPoolExhausted.Text()), ErrPoolExhausted);
  if (const auto* up = cause.As<llmclient::UpstreamError>()) {
    out = out.WithDetail(std::make_shared<llmclient::UpstreamError>(*up));
  }
  return out;
}

Status Failed(Error e) { return std::unexpected<Error>(std::move(e)); }

bool IsOutput(std::string_view kind) {
  return kind == lk::kTextDelta || kind == lk::kReasoningDelta || kind == lk::kToolUseStart ||
         kind == lk::kToolUseInputDelta || kind == lk::kToolUseComplete;
}

// One dispatch call. It reads the configuration, chooses units and reports
// through the objects it is given and uses nothing of the core and the
// wings but their public methods.
class DispatchRun : public std::enable_shared_from_this<DispatchRun> {
 public:
  DispatchRun(std::shared_ptr<Core> keep, Core& a, StatusWing& status, ImagesWing& images, NestedWing& nested,
              const PoolConfig& config, UnitSelector& selector, ProviderSession& session, wa::PureContextPtr ctx,
              domain::SendSessionMessageReq req, domain::SharedMessages messages, wa::EmitterPtr em)
      : keep_(std::move(keep)),
        a_(a),
        status_wing_(status),
        images_wing_(images),
        nested_wing_(nested),
        config_(config),
        selector_(selector),
        session_(session),
        lifecycle_(session.Lifecycle()),
        clock_(session.Clock()),
        ctx_(std::move(ctx)),
        req_(std::move(req)),
        messages_(std::move(messages)),
        em_(std::move(em)),
        log_(ctx_->Logger()) {}

  ~DispatchRun() { Cleanup(); }

  // The whole call on this task.
  Status Run() {
    if (Status st = Begin(); !st) return st;
    for (;;) {
      if (std::optional<Status> end = Attempt(); end) return *end;
    }
  }

  // The call with its relay by callback: the call's outcome goes to `end`,
  // once, after the run has let go of its stream, units and watchdog. Runs
  // on this task until a stream is open or the call is over.
  void RunDetached(wa::Emitter::EndFunc end) {
    end_ = std::move(end);
    relay_lane_ = std::make_unique<wc::SerialExecutor>();
    if (Status st = Begin(); !st) return Finish(st);
    Continue();
  }

 private:
  using Step = std::optional<Status>;  // an outcome ends the call; none tries unit_

  Status Begin() {
    a_.EnsureConfigLoaded();
    if (Status st = Admit(); !st) return st;
    if (Status st = SelectFirst(); !st) return st;
    Setup();
    status_wing_.SetDispatchActivity(unit_.ID, kActivityTrying, 0, unit_.AggregatorID, req_);
    activity_set_ = true;
    return {};
  }

  // Attempts until one leaves its stream relaying by callback or the call
  // is over.
  void Continue() {
    for (;;) {
      std::optional<Status> end = Attempt();
      if (opening_) return StartOpen();
      if (relaying_) return Listen();
      if (end) return Finish(*end);
    }
  }

  void Finish(Status st) {
    Cleanup();
    wa::Emitter::EndFunc end = std::exchange(end_, nullptr);
    // The run's hold on itself goes last, after the run is done with itself.
    const std::shared_ptr<DispatchRun> keep = std::move(self_);
    if (end) end(std::move(st));
  }

  // What the run holds, given back; safe more than once.
  void Cleanup() {
    CloseSource();
    if (activity_set_) status_wing_.ClearDispatchActivity(unit_.ID);
    activity_set_ = false;
    if (caller_cb_ != 0) em_->Done().RemoveOnNotify(caller_cb_);
    caller_cb_ = 0;
    if (watchdog_) watchdog_->Stop();
    if (cancel_) cancel_();
  }

  Status Admit() {
    const std::optional<std::string> name = config_.DisabledName();
    if (!name) return {};
    const std::string key = config_.HealthKey();
    if (!key.empty() && key != kSystemPoolKey) {
      llmclient::RegisterAggregatorUnavailableUntil(key, clock_.Now().Add(kDisabledPoolMark));
    }
    return Failed(zb::Errorf("aiaggregator.dispatch: aggregator {} is disabled", zb::Quote(*name)));
  }

  Status SelectFirst() {
    SelectRequest sel = SelectionFor(req_);
    const domain::ModelUnit requested = sel.Unit;
    pinned_ = req_.UnitPinned && !requested.Model.empty() && !requested.Provider.empty();
    sel.UnitPinned = pinned_;
    Result<CallableUnit> chosen = selector_.Select(sel);
    if (!chosen && !pinned_ && (!requested.Model.empty() || !requested.Provider.empty())) {
      log_->Warn("aiaggregator: requested unit unavailable, falling back to pool auto-selection",
                 {"error", chosen.error().Text(), "unit", llmclient::UnitKey(requested.Provider, requested.Model)});
      sel.Unit = domain::ModelUnit{};
      chosen = selector_.Select(sel);
    }
    if (!chosen) return Failed(WrapCause("aiaggregator.dispatch", chosen.error()));
    unit_ = std::move(*chosen);
    if (!unit_.Nested()) session_.ReportProviderAssign(req_.AgentID, req_.SlotKind, unit_.ProviderName);
    failover_.AgentID = req_.AgentID;
    failover_.SlotKind = req_.SlotKind;
    return {};
  }

  void Setup() {
    // A child of the actor's lifetime, not of the caller's call: the caller
    // going away is seen through the emitter.
    auto [dctx, cancel] = wc::WithCancel(lifecycle_ ? lifecycle_ : wc::Background());
    dctx_ = std::move(dctx);
    cancel_ = std::move(cancel);
    const auto first = HasInteractionSubmitTool(req_.Tools) ? kIdleSubmitWindow : kIdleFirstWindow;
    watchdog_ = std::make_shared<IdleWatchdog>(clock_, first, kIdleWindow, cancel_);
    watchdog_->Start();
    caller_cb_ = em_->Done().OnNotify(cancel_);
  }

  // One pass over the current unit.
  Step Attempt() {
    tried_.insert(unit_.ID);
    if (em_->Done().IsSet()) {
      if (last_open_err_) {
        return Failed(
            WrapCause(fmt::format("aiaggregator.dispatch: stream open{}: caller budget exhausted", Suffix(unit_)),
                      *last_open_err_));
      }
      return Failed(zb::Error("aiaggregator.dispatch: caller budget exhausted before stream open"));
    }
    if (watchdog_->TakeFired()) {
      const Error& idle = llmclient::ErrStreamIdleTimeout;
      log_->Error("aiaggregator: idle timeout before stream open", {"unit", unit_.ID, "provider", unit_.ProviderName});
      a_.ApplyStreamOpenFailure(&unit_, &idle, llmclient::ClassifyStreamOpenError(&idle));
      session_.SubmitStatsRecord(ctx_, unit_, &idle, req_, {});
      return Failed(WrapCause(fmt::format("aiaggregator.dispatch: stream open{}", Suffix(unit_)), idle));
    }
    if (unit_.Nested()) {
      Result<NestedStreamPtr> child =
          nested_wing_.TryDispatchNestedAggregator(ctx_, dctx_, unit_, WithMessages(req_, messages_));
      if (!child) return NestedOpenFailed(child.error());
      nested_ = std::move(*child);
      status_wing_.SetDispatchActivity(unit_.ID, kActivityInUse, 0, unit_.AggregatorID, req_);
      return RelayNested();
    }
    if (end_) {
      // Opened by callback once this task has let go of the run.
      opening_ = true;
      return std::nullopt;
    }
    return Opened(a_.TryDispatchUnit(dctx_, unit_, req_, messages_));
  }

  // After the open of unit_: its failure, or the relay.
  Step Opened(Result<OpenStream> opened) {
    if (!opened) {
      last_open_err_ = opened.error();
      return OpenFailed(opened.error());
    }
    last_open_err_.reset();
    source_ = std::move(*opened);
    status_wing_.SetDispatchActivity(unit_.ID, kActivityInUse, 0, unit_.AggregatorID, req_);
    return Relay();
  }

  // Opens unit_ without waiting for the service: its answer comes back to
  // the relay lane. This task touches the run no more once it has asked.
  void StartOpen() {
    self_ = shared_from_this();
    a_.TryDispatchUnitAsync(dctx_, unit_, req_, messages_, [run = self_](Result<OpenStream> opened) mutable {
      (void)run->relay_lane_->Post([run, opened = std::move(opened)]() mutable { run->OnOpened(std::move(opened)); });
    });
  }

  // On the relay lane.
  void OnOpened(Result<OpenStream> opened) {
    opening_ = false;
    Step st = Opened(std::move(opened));
    if (relaying_) return Listen();
    if (st) return Finish(*st);
    Continue();
  }

  Step OpenFailed(Error err) {
    if (watchdog_->TakeFired()) err = llmclient::ErrStreamIdleTimeout;
    log_->Error("aiaggregator: stream open failed",
                {"unit", unit_.ID, "provider", unit_.ProviderName, "error", TruncateErrMessage(err.Text())});
    const llmclient::StreamOpenClassification c = llmclient::ClassifyStreamOpenError(&err);
    a_.ApplyStreamOpenFailure(&unit_, &err, c);
    session_.SubmitStatsRecord(ctx_, unit_, &err, req_, {});
    if (llmclient::IsImageInputUnsupportedErr(&err)) {
      a_.MarkNoImageInput(unit_);
      if (RequestHasImageBlocks(messages_) && !image_retried_.contains(unit_.ID)) {
        image_retried_.insert(unit_.ID);
        auto [rewritten, recognized] =
            images_wing_.SubstituteImagesForTextOnlyRetry(dctx_, WithMessages(req_, messages_));
        messages_ = domain::Share(std::exchange(rewritten.Messages, {}));
        req_ = std::move(rewritten);
        log_->Info(recognized ? "aiaggregator: model rejected image input, retrying unit with recognized image text"
                              : "aiaggregator: model rejected image input, retrying unit with images stripped",
                   {"unit", unit_.ID, "provider", unit_.ProviderName, "model", unit_.Model});
        return std::nullopt;
      }
    }
    return EndFailedOpen(err, c);
  }

  Step NestedOpenFailed(Error err) {
    if (watchdog_->TakeFired()) err = llmclient::ErrStreamIdleTimeout;
    log_->Error("aiaggregator: nested stream open failed",
                {"unit", unit_.ID, "aggregator", unit_.AggregatorID, "error", TruncateErrMessage(err.Text())});
    if (err.Is(ErrPoolExhausted)) {
      llmclient::RegisterAggregatorUnavailableUntil(unit_.AggregatorID, clock_.Now().Add(kDisabledPoolMark));
    }
    return EndFailedOpen(err, llmclient::ClassifyStreamOpenError(&err));
  }

  // After a failed open of unit_: the call fails when the caller pinned the
  // unit or the error allows no other try, and else moves to the next unit.
  Step EndFailedOpen(const Error& err, const llmclient::StreamOpenClassification& c) {
    std::string head = fmt::format("aiaggregator.dispatch: stream open{}", Suffix(unit_));
    // The provider's wait goes into the text: the caller decides by it
    // whether to try again, and the user reads it in the turn's error.
    if (const auto wait = std::chrono::ceil<std::chrono::seconds>(llmclient::ExtractRetryAfter(&err));
        wait.count() > 0) {
      head += " (" + fmt::format(fmt::runtime(llmclient::kFmtRetryAfterWait), wait.count()) + ")";
    }
    if (pinned_) return Failed(WrapCause(head, err));
    if (!c.failover && !budget_.Consume(c, err)) return Failed(WrapCause(head, err));
    if (!Failover(err, "aiaggregator: no more failover candidates")) return Failed(ExhaustedError(head, err));
    return std::nullopt;
  }

  // Moves to the next unit; false when none is left.
  bool Failover(const Error& err, std::string_view none_left) {
    Result<CallableUnit> next = selector_.SelectExcluding(tried_, failover_);
    if (!next) {
      log_->Debug(none_left, {"tried", static_cast<std::int64_t>(tried_.size()), "lastError", err.Text()});
      return false;
    }
    status_wing_.ClearDispatchActivity(unit_.ID);
    unit_ = std::move(*next);
    status_wing_.SetDispatchActivity(unit_.ID, kActivityTrying, 0, unit_.AggregatorID, req_);
    return true;
  }

  void CloseSource() {
    if (source_.stream) (void)source_.stream->Close();
    source_.stream.reset();
    if (source_.release) std::exchange(source_.release, nullptr)();
    if (nested_) nested_->Release();
    nested_.reset();
  }

  // The child pool's chunks go to the caller unchanged, its own
  // "resolved_unit" first. Before any output reached the caller, a failed
  // child may still be replaced by another unit.
  Step RelayNested() {
    const std::string head = fmt::format("aiaggregator.dispatch: nested stream{}", Suffix(unit_));
    bool relayed = false;
    for (;;) {
      Result<domain::AggregatorChunk> c = nested_->Read();
      if (c) {
        if (IsOutput(c->Kind)) relayed = true;
        watchdog_->Activity();
        if (Status st = em_->Send(std::move(*c)); !st) {
          return Failed(WrapCause("aiaggregator.dispatch: emit nested chunk", st.error()));
        }
        continue;
      }
      const Error err = c.error();
      if (err.Is(zb::kEOF)) {
        if (watchdog_->TakeFired()) return Failed(WrapCause(head, llmclient::ErrStreamIdleTimeout));
        return Status{};
      }
      const llmclient::StreamOpenClassification cl = llmclient::ClassifyStreamOpenError(&err);
      if (relayed || pinned_ || !(cl.failover || budget_.Consume(cl, err))) {
        log_->Error("aiaggregator: nested stream error", {"error", TruncateErrMessage(err.Text())});
        return Failed(WrapCause(head, err));
      }
      if (err.Is(ErrPoolExhausted)) {
        llmclient::RegisterAggregatorUnavailableUntil(unit_.AggregatorID, clock_.Now().Add(kDisabledPoolMark));
      }
      log_->Warn("aiaggregator: zero-relay nested stream cut, rotating",
                 {"unit", unit_.ID, "aggregator", unit_.AggregatorID, "childError", err.Text()});
      CloseSource();
      if (!Failover(err, "aiaggregator: no more failover candidates after nested cut")) {
        return Failed(ExhaustedError(head, err));
      }
      return std::nullopt;
    }
  }

  Status Emit(domain::AggregatorChunk chunk, std::string_view what) {
    if (Status st = em_->Send(std::move(chunk)); !st) {
      return Failed(WrapCause(fmt::format("aiaggregator.dispatch: emit {}", what), st.error()));
    }
    return {};
  }

  // A failure after the stream opened: health, reports and the record with
  // the stream's telemetry.
  void RecordStreamFailure(const Error& err) {
    a_.ApplyStreamOpenFailure(&unit_, &err, llmclient::ClassifyStreamOpenError(&err));
    session_.SubmitStatsRecord(ctx_, unit_, &err, req_, source_.stream->Telemetry());
  }

  Step IdleAfterOpen() {
    const Error& idle = llmclient::ErrStreamIdleTimeout;
    RecordStreamFailure(idle);
    return Failed(WrapCause(fmt::format("aiaggregator.dispatch: stream{}", Suffix(unit_)), idle));
  }

  Step Relay() {
    if (!source_.stream) return Failed(zb::Errorf("aiaggregator.dispatch: no stream committed{}", Suffix(unit_)));
    {
      domain::AggregatorChunk resolved;
      resolved.Kind = "resolved_unit";
      domain::ModelUnit u;
      u.Model = unit_.Model;
      u.Provider = unit_.ProviderName;
      resolved.ResolvedUnit = std::move(u);
      if (Status st = em_->Send(std::move(resolved)); !st) {
        log_->Warn("aiaggregator: failed to emit resolved_unit chunk", {"error", st.error().Text()});
      }
    }
    relay_ = RelayState{};
    if (end_) return RelayByCallback();
    llmclient::EventQueue& events = source_.stream->Events();
    while (std::optional<llmclient::Event> ev = events.Pop()) {
      if (Step st = RelayEvent(*ev); st) return st;
      if (relay_.event_err) break;
    }
    return RelayEnd();
  }

  Step RelayByCallback() {
    relaying_ = true;
    self_ = shared_from_this();
    return std::nullopt;
  }

  // The stream's events wake the relay lane from now on, at once when some
  // are queued: this task touches the run no more.
  void Listen() {
    std::weak_ptr<DispatchRun> weak = self_;
    source_.stream->Events().SetOnReady([weak] {
      if (auto run = weak.lock()) run->Wake();
    });
  }

  // Coalesced: one drain job at a time, and one more when events came while
  // it ran.
  void Wake() {
    if (wake_pending_.exchange(true)) return;
    (void)relay_lane_->Post([weak = weak_from_this()] {
      if (auto run = weak.lock()) run->Drain();
    });
  }

  // On the relay lane: the queued events, then, once the stream has closed
  // (or an error event came), the attempt's outcome.
  void Drain() {
    wake_pending_.store(false);
    if (!relaying_ || !source_.stream) return;
    llmclient::EventQueue& events = source_.stream->Events();
    Step st;
    while (!st && !relay_.event_err) {
      std::optional<llmclient::Event> ev = events.TryPop();
      if (!ev) break;
      st = RelayEvent(*ev);
    }
    if (!st && !relay_.event_err && !events.Drained()) return;
    // This attempt is over: its queue must not wake the run any more.
    events.SetOnReady(nullptr);
    relaying_ = false;
    if (!st) st = RelayEnd();
    if (st) return Finish(*st);
    Continue();
  }

  // One provider event to the caller; an outcome ends the call.
  Step RelayEvent(llmclient::Event& ev) {
    watchdog_->Activity();
    const std::string& kind = ev.kind;
    if (kind == lk::kDone) {
      relay_.terminal = true;
    } else if (kind == lk::kError) {
      relay_.event_err = ev.err ? *ev.err : llmclient::ErrStreamClosedUnexpectedly;
    } else if (kind == lk::kStop) {
      domain::AggregatorChunk c;
      c.Kind = kind;
      c.StopReason = std::move(ev.stop_reason);
      if (Status st = Emit(std::move(c), "stop"); !st) return st;
      relay_.terminal = true;
    } else if (kind == lk::kUsage) {
      if (!ev.usage) return std::nullopt;
      domain::AggregatorChunk c;
      c.Kind = kind;
      domain::UsageData u = UsageFrom(*ev.usage);
      u.MaxContextLength = unit_.MaxContextLength;
      c.Usage = std::move(u);
      if (Status st = Emit(std::move(c), "usage"); !st) return st;
    } else if (IsOutput(kind)) {
      domain::AggregatorChunk c;
      c.Kind = kind;
      std::string_view what;
      if (kind == lk::kTextDelta || kind == lk::kReasoningDelta) {
        c.Text = std::move(ev.text);
        what = kind == lk::kTextDelta ? "text" : "reasoning";
      } else {
        c.ToolUseID = std::move(ev.tool_use_id);
        if (kind != lk::kToolUseInputDelta) c.ToolName = std::move(ev.tool_name);
        if (kind == lk::kToolUseInputDelta) c.InputDelta = std::move(ev.input_delta);
        if (kind == lk::kToolUseComplete) c.Input = std::move(ev.input);
        what = kind;
      }
      if (Status st = Emit(std::move(c), what); !st) return st;
      relay_.output = true;
    }
    return std::nullopt;
  }

  // After the stream closed or sent its error: success, the call's failure,
  // or (none) a failover to the next unit.
  Step RelayEnd() {
    if (watchdog_->TakeFired()) return IdleAfterOpen();
    std::optional<Error>& event_err = relay_.event_err;
    // Only a terminal event says the answer is whole: a stream that closes
    // with neither one nor an error was cut all the same, whoever failed to
    // say so, and is neither a clean end nor a success of the provider.
    if (!event_err && !relay_.terminal) event_err = llmclient::ErrStreamClosedUnexpectedly;
    if (!event_err) {
      session_.ReportProviderSuccess(unit_.ProviderName);
      llmclient::RecordSuccess(unit_.ProviderName, unit_.Model);
      session_.SubmitStatsRecord(ctx_, unit_, nullptr, req_, source_.stream->Telemetry());
      return Status{};
    }
    const Error err = *event_err;
    if (!err.Is(llmclient::ErrStreamClosedUnexpectedly) || relay_.output || pinned_) {
      log_->Error("aiaggregator: stream error event", {"error", TruncateErrMessage(err.Text())});
      RecordStreamFailure(err);
      return Failed(WrapCause(fmt::format("aiaggregator.dispatch: stream{}", Suffix(unit_)), err));
    }
    // Cut before anything reached the caller: another unit can still serve
    // the whole answer.
    log_->Warn("aiaggregator: zero-output stream cut, rotating", {"unit", unit_.ID, "provider", unit_.ProviderName});
    RecordStreamFailure(err);
    CloseSource();
    const std::string head = fmt::format("aiaggregator.dispatch: stream{}", Suffix(unit_));
    if (!Failover(err, "aiaggregator: no more failover candidates after stream cut")) {
      return Failed(ExhaustedError(head, err));
    }
    return std::nullopt;
  }

  // What one attempt's relay has seen.
  struct RelayState {
    bool output = false;
    bool terminal = false;
    std::optional<Error> event_err;
  };

  // Keeps the pool (and what the run refers to) alive while a detached
  // relay outlives the handler.
  const std::shared_ptr<Core> keep_;
  Core& a_;
  StatusWing& status_wing_;
  ImagesWing& images_wing_;
  NestedWing& nested_wing_;
  const PoolConfig& config_;
  UnitSelector& selector_;
  ProviderSession& session_;
  const wc::ContextPtr lifecycle_;
  wc::Clock& clock_;
  const wa::PureContextPtr ctx_;
  domain::SendSessionMessageReq req_;  // without its messages:
  domain::SharedMessages messages_;    // the agent's, shared
  const wa::EmitterPtr em_;
  const wa::LoggerPtr log_;

  bool pinned_ = false;
  CallableUnit unit_;
  SelectRequest failover_;
  std::set<std::string> tried_;
  std::set<std::string> image_retried_;
  StopRetryBudget budget_;
  std::optional<Error> last_open_err_;
  OpenStream source_;
  NestedStreamPtr nested_;
  bool activity_set_ = false;

  wc::ContextPtr dctx_;
  std::function<void()> cancel_;
  std::shared_ptr<IdleWatchdog> watchdog_;
  wc::Signal::CallbackId caller_cb_ = 0;

  RelayState relay_;
  // The relay by callback: the end of the call, the lane that drains the
  // stream's events, and the run's hold on itself while it relays. Touched
  // by one task at a time: the handler's until the relay starts, then the
  // lane's.
  wa::Emitter::EndFunc end_;
  std::unique_ptr<wc::SerialExecutor> relay_lane_;
  std::shared_ptr<DispatchRun> self_;
  bool opening_ = false;
  bool relaying_ = false;
  std::atomic<bool> wake_pending_{false};
};

}  // namespace

Status DispatchWing::HandleDispatch(const wa::PureContextPtr& ctx, domain::SendSessionMessageReq req,
                                    domain::SharedMessages messages, const wa::EmitterPtr& emitter) {
  auto run = std::make_shared<DispatchRun>(core_.shared_from_this(), core_, status_, images_, nested_, core_.Config(),
                                           core_.Selector(), core_.Session(), ctx, std::move(req), std::move(messages),
                                           emitter);
  wa::Emitter::EndFunc end = emitter->Detach();
  if (!end) return run->Run();
  // The outcome goes to the end function, also when the call is over before
  // this returns.
  run->RunDetached(std::move(end));
  return {};
}

wa::Handler DispatchWing::HandlerFor(std::string_view call_id) {
  if (call_id != kCallDispatch) return {};
  return [this, keep = core_.shared_from_this()](const wa::PureContextPtr& c, domain::SendSessionMessageReq r,
                                                 wa::EmitterPtr em) -> Status {
    // A caller of this process may have left the messages beside the call
    // (domain::HandedMessages, which the pool joins in Core::Start): its
    // ticket is exchanged for them first, so that nothing reads the request
    // without them.
    domain::SharedMessages messages;
    if (Status st = domain::HandedMessages::Process().TakeInto(core_.ID(), r, messages); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "aiaggregator: dispatch: {}", st.error().Text()));
    }
    return HandleDispatch(c, std::move(r), std::move(messages), em);
  };
}

}  // namespace quillnest::aiaggregator
