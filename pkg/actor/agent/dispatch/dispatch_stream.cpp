// One streamed model request: target choice, stream open, chunk routing,
// delta forwarding, idle limits, pause and cancellation.
#include "pkg/actor/agent/dispatch/dispatch_stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/agent/dispatch/dispatch_retry.h"
#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/domain/handed_messages.h"
#include "pkg/domain/step_fold.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::dispatch {

const zarvo::base::Error& kErrPausedByUser = *new zarvo::base::Error("turnEngine: paused by user");

DispatchHost::~DispatchHost() = default;

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zarvo::base::Error;
using zarvo::base::Status;

// What the receiving task hands over: a value, or the error that ended the
// stream (the end-of-stream mark included).
struct StreamItem {
  zarvo::schema::Any value;
  std::optional<Error> err;
};

// The queue between the task that reads the plan node and the run task.
// Ready() is set while an entry waits or once the queue is closed; it is
// renewed only when the queue runs empty, so a busy stream costs no signal
// per chunk. Holding a few entries lets the reader run ahead of the routing
// instead of waking it for every chunk.
class StreamInbox {
 public:
  static constexpr std::size_t kCapacity = 64;

  wc::Signal Ready() {
    std::lock_guard lock(mu_);
    return ready_;
  }
  // nullopt when the queue is empty (and perhaps closed).
  std::optional<StreamItem> Take() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<StreamItem> out = std::move(items_.front());
    items_.pop_front();
    if (items_.empty() && !closed_) ready_ = wc::Signal();
    if (items_.size() + 1 == kCapacity) cv_.notify_all();
    return out;
  }
  // Waits for room; false once the queue is closed.
  bool Put(StreamItem item) {
    std::unique_lock lock(mu_);
    if (items_.size() >= kCapacity && !closed_) {
      const wc::BlockingScope blocking;
      cv_.wait(lock, [&] { return items_.size() < kCapacity || closed_; });
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (items_.size() == 1) ready_.Notify();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.Notify();
    cv_.notify_all();
  }
  // The reading task's end: it reads the node no more and drops its hold.
  void MarkEnded() { ended_.Notify(); }
  void AwaitEnded() const { ended_.Wait(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamItem> items_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  wc::Signal ready_;              // guarded by mu_
  wc::Signal ended_;
};

// Reads the node until its first error (the end of the stream included) on
// a task of its own.
std::shared_ptr<StreamInbox> StartReceiver(const wa::NodePtr& node) {
  auto inbox = std::make_shared<StreamInbox>();
  wc::Go([node, inbox] {
    for (;;) {
      zarvo::base::Result<zarvo::schema::Any> r = node->Recv();
      const bool last = !r.has_value();
      StreamItem item;
      if (r) {
        item.value = std::move(*r);
      } else {
        item.err = r.error();
      }
      if (!inbox->Put(std::move(item)) || last) break;
    }
    inbox->Close();
    inbox->MarkEnded();
  });
  return inbox;
}

// The idle limit of a stream. Activity only moves the deadline; the clock's
// timer is re-armed when it fires early, so a busy stream does not arm a
// timer per chunk. Fired() is the current arming's signal; Expired() tells a
// firing at the deadline from an early one (which re-arms).
class IdleTimer {
 public:
  IdleTimer(wa::Clock& clock, wc::Duration d) : clock_(clock) { Reset(d); }
  ~IdleTimer() { Stop(); }
  // A new limit from now, armed at once.
  void Reset(wc::Duration d) {
    deadline_ = clock_.MonotonicNow() + d;
    Arm(d);
  }
  // Moves the deadline to `d` from now; the armed timer stays unless the
  // deadline now comes before it.
  void Touch(wc::Duration d) {
    deadline_ = clock_.MonotonicNow() + d;
    if (deadline_ < armed_at_) Arm(d);
  }
  bool Expired() {
    const wc::MonoTime now = clock_.MonotonicNow();
    if (now >= deadline_) return true;
    Arm(deadline_ - now);
    return false;
  }
  void Stop() { timer_.Stop(); }
  wc::Signal Fired() const { return fired_; }

 private:
  void Arm(wc::Duration d) {
    armed_at_ = clock_.MonotonicNow() + d;
    timer_.Stop();
    fired_ = wc::Signal();
    wc::Signal fired = fired_;
    timer_ = clock_.AfterFunc(d, [fired] { fired.Notify(); });
  }
  wa::Clock& clock_;
  wc::Timer timer_;
  wc::Signal fired_;
  wc::MonoTime deadline_{};
  wc::MonoTime armed_at_{};
};

// An open stream: its node, results, cancellation and first value.
struct OpenStream {
  wa::NodePtr node;
  std::shared_ptr<StreamInbox> inbox;
  wc::ContextPtr ctx;
  wc::CancelFunc cancel;
  std::unique_ptr<IdleTimer> timer;
  zarvo::schema::Any first;
};

void CloseStream(const wa::ContextPtr& ctx, OpenStream& s) {
  if (s.timer) s.timer->Stop();
  if (s.cancel) s.cancel();
  if (s.node) {
    (void)s.node->Stop();
    // The stopped node leaves the actor tree on a task of its own: its
    // removal signals a change of the topology, whose rebuild (a walk of
    // the tree and a manifest export, 10 to 20 ms) may run on the removing
    // task, and the turn, whose answer is all there, need not wait for it.
    if (wa::RefPtr ref = s.node->Ref()) wc::Go([ctx, ref] { (void)ctx->Destroy(ref); });
  }
  // The stopped node's reads end at once and the closed queue refuses the
  // rest, so the reading task ends soon; waiting for it keeps it from
  // outliving the dispatch (and its actor) that started it.
  if (s.inbox) {
    s.inbox->Close();
    s.inbox->AwaitEnded();
  }
}

wa::LoggerPtr Log(const wa::ContextPtr& ctx) { return ctx->Logger(); }

std::string UnitModel(const std::optional<domain::ModelUnit>& u) { return u ? u->Model : std::string(); }

// Waits for the first value of a newly opened stream.
zarvo::base::Result<zarvo::schema::Any> AwaitStreamOpen(StreamInbox& inbox, IdleTimer& timer,
                                                        const wc::ContextPtr& stream_ctx) {
  const std::size_t which = wc::Select({stream_ctx->Done(), timer.Fired(), inbox.Ready()});
  if (which == 0) return zarvo::base::Fail(stream_ctx->Err().value_or(wc::kCanceled));
  if (which == 1) return zarvo::base::Fail(llmclient::ErrStreamIdleTimeout);
  std::optional<StreamItem> item = inbox.Take();
  if (!item) {
    if (stream_ctx->Done().IsSet()) return zarvo::base::Fail(stream_ctx->Err().value_or(wc::kCanceled));
    return zarvo::base::Fail(std::string(kErrClosedBeforeOpen));
  }
  if (item->err) {
    if (item->err->Is(zarvo::base::kEOF)) return zarvo::base::Fail(std::string(kErrEndedBeforeOpen));
    return zarvo::base::Fail(*item->err);
  }
  return std::move(item->value);
}

// `payload` holds the request `req` (a SendSessionMessageReq): the plan
// takes its one copy of it from there. `messages` counts the request's
// messages, those handed beside it too.
zarvo::base::Result<OpenStream> OpenDispatchStream(const wa::ContextPtr& ctx, DispatchHost& host, const wa::RefPtr& agg,
                                                   const zarvo::schema::Any& payload,
                                                   const domain::SendSessionMessageReq& req, std::size_t messages,
                                                   wa::Clock& clock) {
  wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zarvo::base::Fail(std::string(tools::kErrNoPlanner));
  Log(ctx)->Debug(kLogCreatingPlan, {"model", UnitModel(req.Unit), "messages", static_cast<std::int64_t>(messages),
                                     "tools", static_cast<std::int64_t>(req.Tools.size())});
  zarvo::base::Result<wa::NodePtr> node = planner->Plan(agg, kCallDispatch, payload);
  if (!node) return zarvo::base::Fail(zarvo::base::Wrapf(node.error(), "plan: {}", node.error().Text()));
  OpenStream s;
  s.node = *node;
  auto [stream_ctx, cancel] = host.LifecycleWithCancel(ctx->Lifecycle());
  s.ctx = stream_ctx;
  s.cancel = cancel;
  s.timer = std::make_unique<IdleTimer>(clock, kStreamOpenWait);
  if (Status st = s.node->Start(s.ctx); !st) {
    CloseStream(ctx, s);
    return zarvo::base::Fail(zarvo::base::Wrapf(st.error(), "start: {}", st.error().Text()));
  }
  s.inbox = StartReceiver(s.node);
  zarvo::base::Result<zarvo::schema::Any> first = AwaitStreamOpen(*s.inbox, *s.timer, s.ctx);
  if (!first) {
    Error err = first.error();
    if (err.Is(llmclient::ErrStreamIdleTimeout) && req.Unit) {
      err = zarvo::base::Wrapf(err, "{} [provider={} model={}, awaiting stream open]", err.Text(), req.Unit->Provider,
                               req.Unit->Model);
    }
    CloseStream(ctx, s);
    return zarvo::base::Fail(err);
  }
  s.first = std::move(*first);
  return s;
}

// The request is held once, in the payload, and each target changes only
// its unit there. Its messages (the whole history) wait beside it for a
// pool of this process that takes them (domain::HandedMessages), so that
// neither the codec nor the plan, which copies the payload, goes through
// them; any other target gets them in the request. They are kept here only
// while a later target may still need them.
zarvo::base::Result<OpenStream> SelectDispatchStream(const wa::ContextPtr& ctx, DispatchHost& host,
                                                     const std::vector<DispatchTarget>& targets, bool unit_locked,
                                                     domain::SendSessionMessageReq request,
                                                     domain::SharedMessages history, wa::Clock& clock) {
  domain::HandedMessages& handed = domain::HandedMessages::Process();
  auto messages = std::make_shared<const domain::HandedMessages::Messages>(std::move(history));
  request.Messages.clear();
  const std::size_t message_count = messages->size();
  zarvo::schema::Any payload(std::move(request));
  domain::SendSessionMessageReq& req = *payload.Get<domain::SendSessionMessageReq>();
  std::optional<Error> last;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const DispatchTarget& t = targets[i];
    if (!t.unit.Model.empty()) {
      req.Unit = t.unit;
      req.UnitPinned = unit_locked;
    } else {
      req.Unit.reset();
      req.UnitPinned = false;
    }
    // A locked unit tries no other target after this one.
    const bool final_target = unit_locked || i + 1 == targets.size();
    const std::string receiver = t.agg_ref ? t.agg_ref->ID().String() : std::string();
    // Taken by the pool's handler when the call reaches it; what a call
    // that did not leaves is forgotten with the lease.
    domain::HandedMessages::Lease beside;
    if (messages && !messages->empty() && !receiver.empty()) beside = handed.Put(receiver, messages);
    if (!beside && messages) {
      req.Messages = domain::Copies(*messages);
      if (final_target) messages.reset();
    } else if (beside) {
      req.Messages = {beside.Ticket()};
      if (final_target) messages.reset();  // the pool shares them: nothing here needs them
    }
    zarvo::base::Result<OpenStream> s = OpenDispatchStream(ctx, host, t.agg_ref, payload, req, message_count, clock);
    beside.Forget();
    req.Messages.clear();
    if (s) return s;
    last = s.error();
    Log(ctx)->Warn(kLogCandidateFailed, {"error", s.error().Text()});
    if (!t.unit.Model.empty() && !t.unit.Provider.empty()) host.OnRouteUnitFailed(t.unit);
    // A slot that names explicit units must not fall back to others.
    if (unit_locked) break;
  }
  return zarvo::base::Fail(last.value_or(Error(std::string(kErrNoTarget))));
}

// The state of one attempt.
struct LoopState {
  std::string turn_id;
  std::string iter_text;
  std::string reasoning_text;
  std::string reasoning_step_id;
  std::optional<domain::UsageData> iter_usage;
  std::vector<StreamedToolCall> pending;
  std::map<std::string, std::size_t> pending_by_id;  // index into `pending`
  std::set<std::string> completed;                   // ids of calls whose completion came
  std::string stop_reason;
  domain::ModelUnit resolved_unit;
  std::string text_buf;
  std::string reasoning_buf;
  bool text_seen = false;  // a text chunk came in this attempt
  domain::TurnAction* llm_step = nullptr;
  const tools::ToolIndex* tools = nullptr;
  std::optional<domain::ModelUnit> input_unit;

  // The unit steps are attributed to.
  domain::ModelUnit AttemptUnit() const {
    if (!resolved_unit.Model.empty()) return resolved_unit;
    return input_unit.value_or(domain::ModelUnit{});
  }
  DispatchResult Result() const {
    return DispatchResult{iter_text, iter_usage, pending, stop_reason, reasoning_text, reasoning_step_id};
  }
};

class ChunkRouter {
 public:
  ChunkRouter(const wa::ContextPtr& ctx, DispatchHost& host, LoopState& st) : ctx_(ctx), host_(host), st_(st) {}

  // Queues the buffered deltas as events, reasoning first.
  void QueueDeltas() {
    if (!st_.reasoning_buf.empty()) {
      host_.EmitStepEvent(Delta(st_.reasoning_step_id, std::exchange(st_.reasoning_buf, {})));
    }
    if (!st_.text_buf.empty() && st_.llm_step != nullptr && !st_.llm_step->ID.empty()) {
      host_.EmitStepEvent(Delta(st_.llm_step->ID, std::exchange(st_.text_buf, {})));
    }
  }

  // Forwards buffered deltas and publishes queued events.
  void FlushDeltas() {
    QueueDeltas();
    if (Status s = host_.FlushEvents(ctx_); !s) Log(ctx_)->Error(kLogFlushFailed, {"err", s.error().Text()});
  }

  Status Route(const zarvo::schema::Any& value, const std::function<void()>& activity) {
    zarvo::base::Result<domain::AggregatorChunk> decoded = DecodeChunk(value);
    if (!decoded) return zarvo::base::Fail(decoded.error());
    const domain::AggregatorChunk& c = *decoded;
    if (c.Kind != kChunkResolvedUnit) activity();
    // Text and reasoning only gather: the ticker (or the next chunk of
    // another kind) forwards them, one delta event per step and tick, and
    // the step's text grows by appending, so a long answer costs no copy
    // and no publication per piece.
    if (c.Kind == kChunkTextDelta) {
      OpenLLMStepIfNeeded();
      if (!st_.text_seen) st_.llm_step->Text.clear();  // the step shows this attempt's text
      st_.text_seen = true;
      st_.iter_text += c.Text;
      st_.llm_step->Text += c.Text;
      st_.text_buf += c.Text;
    } else if (c.Kind == kChunkReasoningDelta) {
      if (st_.reasoning_step_id.empty()) {
        QueueDeltas();
        OpenReasoningStep();
      }
      st_.reasoning_text += c.Text;
      st_.reasoning_buf += c.Text;
    } else if (c.Kind == kChunkUsage) {
      FlushDeltas();
      if (c.Usage) st_.iter_usage = *c.Usage;
    } else if (c.Kind == kChunkToolUseStart) {
      FlushDeltas();
      OpenLLMStepIfNeeded();
      AddCall(c);
    } else if (c.Kind == kChunkToolUseInputDelta) {
      if (auto it = st_.pending_by_id.find(c.ToolUseID); it != st_.pending_by_id.end()) {
        st_.pending[it->second].Input += c.InputDelta;
      }
    } else if (c.Kind == kChunkToolUseComplete) {
      if (auto it = st_.pending_by_id.find(c.ToolUseID); it != st_.pending_by_id.end()) {
        st_.pending[it->second].Input = c.Input;
        st_.completed.insert(c.ToolUseID);
      }
    } else if (c.Kind == kChunkStop) {
      FlushDeltas();
      st_.stop_reason = c.StopReason;
    } else if (c.Kind == kChunkResolvedUnit) {
      if (c.ResolvedUnit && !c.ResolvedUnit->Model.empty()) {
        st_.resolved_unit = *c.ResolvedUnit;
        host_.OnResolvedUnit(*c.ResolvedUnit);
      }
    } else {
      return zarvo::base::Fail(fmt::format("unknown chunk kind: {}", c.Kind));
    }
    return {};
  }

 private:
  domain::StepEvent Delta(const std::string& step_id, std::string text) const {
    domain::StepEvent e;
    e.Kind = domain::kStepBlockDelta;
    e.StepID = step_id;
    e.TurnID = st_.turn_id;
    e.Delta = std::move(text);
    return e;
  }

  domain::StepEvent Opened(const std::string& step_id, std::string_view step_type) const {
    const domain::ModelUnit unit = st_.AttemptUnit();
    domain::StepEvent e;
    e.Kind = domain::kStepOpened;
    e.StepID = step_id;
    e.TurnID = st_.turn_id;
    e.StepType = std::string(step_type);
    e.Role = "assistant";
    e.Model = unit.Model;
    e.Provider = unit.Provider;
    return e;
  }

  void OpenLLMStepIfNeeded() {
    if (!st_.llm_step->ID.empty()) return;
    QueueDeltas();  // what came before the step opened goes out before it
    *st_.llm_step = host_.OpenStep("llm_call", "llm");
    domain::StepEvent e = Opened(st_.llm_step->ID, "text");
    domain::ContentBlock block;
    block.Type = "text";
    e.Block = block;
    host_.EmitStepEvent(std::move(e));
  }

  void OpenReasoningStep() {
    const domain::TurnAction step = host_.OpenStep("reasoning", "reasoning");
    st_.reasoning_step_id = step.ID;
    host_.EmitStepEvent(Opened(step.ID, "reasoning"));
  }

  void AddCall(const domain::AggregatorChunk& c) {
    StreamedToolCall call;
    call.ID = c.ToolUseID;
    call.LLMName = c.ToolName;
    if (const domain::ToolSpec* tool = st_.tools->Find(c.ToolName)) {
      call.CallableID = tool->CallableID;
      call.ServiceName = tool->ServiceName;
      call.EffectKind = tool->EffectKind;
    } else {
      call.UnknownTool = true;
    }
    st_.pending.push_back(std::move(call));
    st_.pending_by_id[c.ToolUseID] = st_.pending.size() - 1;
    st_.completed.erase(c.ToolUseID);
  }

  const wa::ContextPtr& ctx_;
  DispatchHost& host_;
  LoopState& st_;
};

Error UnitAttributedIdleTimeout(const domain::ModelUnit& unit) {
  if (unit.Model.empty() && unit.Provider.empty()) return llmclient::ErrStreamIdleTimeout;
  return zarvo::base::Wrapf(llmclient::ErrStreamIdleTimeout, "{} [provider={} model={}]",
                            llmclient::ErrStreamIdleTimeout.Text(), unit.Provider, unit.Model);
}

bool HasExtendedIdleTool(const tools::ToolIndex& tools) {
  return tools.Find("plan_submit") != nullptr || tools.Find("goal_submit") != nullptr ||
         tools.Find("goal_card_submit") != nullptr;
}

}  // namespace

zarvo::base::Result<domain::AggregatorChunk> DecodeChunk(const zarvo::schema::Any& value) {
  if (const auto* c = value.Get<domain::AggregatorChunk>()) return *c;
  if (const auto* b = value.Get<zarvo::schema::Bytes>()) {
    domain::AggregatorChunk c;
    if (Status st = zarvo::transport::UnmarshalJSON(b->view(), c); !st) {
      return zarvo::base::Fail(zarvo::base::Wrapf(st.error(), "recv: {}", st.error().Text()));
    }
    return c;
  }
  return zarvo::base::Fail(fmt::format("recv: unexpected chunk type {}", value.TypeName()));
}

DispatchOutcome RunDispatch(const wa::ContextPtr& ctx, DispatchHost& host, DispatchAttempt attempt, wa::Clock& clock) {
  DispatchOutcome out;
  const wa::LoggerPtr log = Log(ctx);
  const wc::Duration idle_limit = HasExtendedIdleTool(attempt.tools) ? wc::Duration(kIdleBeforeActivityExtended)
                                                                     : wc::Duration(kIdleBeforeActivity);
  if (idle_limit != wc::Duration(kIdleBeforeActivity)) {
    log->Debug(kLogExtendedIdle, {"turnID", attempt.turn_id, "idleTimeout",
                                  std::chrono::duration_cast<std::chrono::seconds>(idle_limit).count()});
  }
  if (attempt.targets.empty()) {
    out.error = Error(std::string(kErrNoTarget));
    return out;
  }
  zarvo::base::Result<OpenStream> opened = SelectDispatchStream(
      ctx, host, attempt.targets, attempt.unit_locked, std::move(attempt.request), std::move(attempt.messages), clock);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  OpenStream& s = *opened;

  LoopState st;
  st.turn_id = attempt.turn_id;
  st.reasoning_step_id = attempt.reasoning_step_id;
  domain::TurnAction own_step;  // when the caller keeps no step across attempts
  st.llm_step = attempt.llm_step != nullptr ? attempt.llm_step : &own_step;
  st.tools = &attempt.tools;
  st.input_unit = attempt.input_unit;
  ChunkRouter router(ctx, host, st);

  if (idle_limit != wc::Duration(kIdleBeforeActivity)) s.timer->Reset(idle_limit);
  IdleTimer ticker(clock, kDeltaTick);
  // Every way out stops the ticker and the timer, cancels the stream and
  // removes its node.
  const auto finish = [&](std::optional<Error> err) {
    ticker.Stop();
    CloseStream(ctx, s);
    out.result = st.Result();
    out.resolved_unit = st.resolved_unit;
    out.error = std::move(err);
    return out;
  };
  const auto activity = [&] { s.timer->Touch(kIdleAfterActivity); };

  if (Status r = router.Route(s.first, activity); !r) {
    router.FlushDeltas();
    return finish(r.error());
  }
  const wc::Signal lifecycle_done = ctx->Lifecycle()->Done();
  const wc::Signal engine_done = host.Done();
  for (;;) {
    // A chunk that is already there is routed without a wait, as long as
    // nothing with a higher rank (the turn's end, the timer, the ticker) is
    // pending.
    std::size_t which = 4;
    if (lifecycle_done.IsSet()) {
      which = 0;
    } else if (engine_done.IsSet()) {
      which = 1;
    } else if (s.timer->Fired().IsSet()) {
      which = 2;
    } else if (ticker.Fired().IsSet()) {
      which = 3;
    } else if (!s.inbox->Ready().IsSet()) {
      which = wc::Select({lifecycle_done, engine_done, s.timer->Fired(), ticker.Fired(), s.inbox->Ready()});
    }
    if (which == 0) {
      log->Info(kLogLifecycleDone);
      router.FlushDeltas();
      return finish(wc::kCanceled);
    }
    if (which == 1) {
      router.FlushDeltas();
      return finish(wc::kCanceled);
    }
    if (which == 2) {
      if (!s.timer->Expired()) continue;  // activity moved the deadline
      s.cancel();
      router.FlushDeltas();
      const domain::ModelUnit unit = st.AttemptUnit();
      if (!unit.Provider.empty() && !unit.Model.empty()) {
        llmclient::RecordFailure(unit.Provider, unit.Model, &llmclient::ErrStreamIdleTimeout);
      }
      std::optional<domain::ModelUnit> known;
      if (!unit.Provider.empty() || !unit.Model.empty()) known = unit;
      host.OnIdleTimeout(known, st.iter_usage);
      return finish(UnitAttributedIdleTimeout(unit));
    }
    if (which == 3) {
      if (host.PauseRequested()) {
        s.cancel();
        router.FlushDeltas();
        return finish(kErrPausedByUser);
      }
      router.FlushDeltas();
      ticker.Reset(kDeltaTick);
      continue;
    }
    std::optional<StreamItem> item = s.inbox->Take();
    if (!item || (item->err && item->err->Is(zarvo::base::kEOF))) break;
    if (item->err) {
      router.FlushDeltas();
      return finish(*item->err);
    }
    if (Status r = router.Route(item->value, activity); !r) {
      router.FlushDeltas();  // what arrived before still reaches the page
      return finish(r.error());
    }
  }
  router.FlushDeltas();
  for (const StreamedToolCall& call : st.pending) {
    if (!st.completed.contains(call.ID)) {
      return finish(
          Error(fmt::format(fmt::runtime(kFmtToolCallIncomplete), zarvo::base::Quote(call.ID), call.LLMName)));
    }
  }
  log->Debug(kLogDispatchDone, {"stopReason", st.stop_reason, "tools", static_cast<std::int64_t>(st.pending.size()),
                                "textLen", static_cast<std::int64_t>(st.iter_text.size()), "reasoning",
                                static_cast<std::int64_t>(st.reasoning_text.size())});
  return finish(std::nullopt);
}

}  // namespace quillnest::agent::dispatch
