// Call dispatch: from a call a lane took up to the handler that serves it.
// Answers leave through the cell's CallAnswers (answers.h).
#include "wendrel/internal/cell/dispatch.h"

#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/call_id.h"
#include "wendrel/actor/relay.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/wait_for.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/errors.h"
#include "zarvo/base/text.h"
#include "zarvo/diagnostics/stack.h"
#include "zarvo/transport/json.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using message::FrameKind;

namespace {

bool InControlNamespace(std::string_view call_id) {
  return call_id.size() > actor::kNamespaceWendrel.size() && call_id.starts_with(actor::kNamespaceWendrel) &&
         call_id[actor::kNamespaceWendrel.size()] == '.';
}

void AnswerError(const handler::ReplyFunc& reply, std::string_view text) {
  message::Frame error;
  error.Kind = FrameKind::kError;
  error.Body = std::string(text);
  reply(std::move(error));
  message::Frame end;
  end.Kind = FrameKind::kEnd;
  reply(std::move(end));
}

// An in-process payload travels in the envelope as a dynamic value; without
// one a value-mode call carries its body as bytes, a raw call nothing (the
// handler decodes the body itself). Taken out of the envelope: the call is
// its last reader.
zs::Any TakePayload(actor::Envelope& env) {
  if (env.Frame.PayloadMode == message::PayloadMode::kRaw) return zs::Any();
  if (auto* any = env.Payload.As<zs::Any>()) return std::move(*any);
  if (auto* text = env.Payload.As<std::string>()) return zs::Any(std::move(*text));
  if (auto* bytes = env.Payload.As<zs::Bytes>()) return zs::Any(std::move(*bytes));
  return zs::Any(zs::Bytes(env.Frame.Body));
}

// A native handler that answers with a stream: its run goes on after the
// handler's first step returns, and ends its own cancel registration.
bool RunsOn(const handler::Invoker& invoker) { return invoker.Run && !invoker.Script && invoker.Streams; }

// A call relayed for an outside caller (actor/relay.h) reaches only the
// handlers that caller's role could reach from outside.
bool RelayDenied(const actor::Envelope& env, const handler::Invoker& invoker) {
  // Most calls carry no headers at all.
  if (env.Frame.Headers.empty() || !env.Frame.Headers.contains(actor::kHeaderCallerRelayed)) return false;
  return !actor::VisibleToOutside(invoker.Visibility, zb::TrimSpace(env.Frame.Header(message::kHeaderCallerRole)));
}

}  // namespace

bool IsControlCall(std::string_view call_id) {
  return call_id == actor::kCallScriptReload || call_id == actor::kCallScriptReplace;
}

id::Identity IdentityFromHeaders(const message::Headers& headers) {
  if (headers.empty()) return id::Identity{};  // most calls carry none
  auto header = [&](std::string_view key) {
    auto it = headers.find(key);
    return it == headers.end() ? std::string_view() : zb::TrimSpace(it->second);
  };
  const std::string_view role = header(message::kHeaderCallerRole);
  if (role.empty()) return id::Identity{};
  id::Identity identity;
  identity.Role = id::Role(role);
  identity.Subject = std::string(header(message::kHeaderCallerSubject));
  const std::string_view kind = header(message::kHeaderCallerKind);
  if (kind.empty() || kind == id::kKindToken) {
    identity.Kind = id::IdentityKind::kToken;
  } else if (kind == id::kKindAppCertificate) {
    identity.Kind = id::IdentityKind::kAppCertificate;
  }
  return identity;
}

// ---------------------------------------------------------------------------
// Construction

namespace {

// What a dispatcher refers to for a part the container does not have.
const actor::RefPtr kNoRef;
const actor::CodecPtr kNoCodec;

}  // namespace

Dispatcher::Dispatcher(DispatchConfig c, DispatchOwner& owner)
    : self_(std::move(c.self)),
      parent_(std::move(c.parent)),
      root_(c.root != nullptr ? *c.root : kNoRef),
      policies_(c.policies),
      clock_(c.clock != nullptr ? c.clock : &concurrency::RealClock()),
      codec_(c.codec != nullptr ? *c.codec : kNoCodec),
      hooks_(std::move(c.hooks)),
      answers_(std::move(c.answers)),
      replies_(std::move(c.replies)),
      call_events_(std::move(c.call_events)),
      monitor_(c.monitor),
      logger_(c.logger),
      failed_(c.failed),
      cell_id_(self_ && monitor_ ? self_->ID().String() : std::string()),
      owner_(owner) {}

// ---------------------------------------------------------------------------
// Queued calls

void Dispatcher::RunQueued(std::string_view lane, LaneItem& item, const LifeRefs& life, handler::InvokerCache* invokers,
                           RunClock* clock, RunCallRefs* kept) {
  // A streaming call's task, started by this entry, runs as the node its
  // caller waits on; once the entry ends that node no longer waits on the
  // lane.
  struct EndQueuedWait {
    concurrency::PendingWait& wait;
    ~EndQueuedWait() { wait.Drop(); }
  } end_queued{item.queued_wait};
  const concurrency::ScopedTaskNode offer(item.task_node);
  actor::Envelope& env = item.env;
  if (item.cancelled) {
    // The lane opened its registration as it took the call up.
    replies_->Unregister(env.Frame.CorID);
    answers_->Refuse(env, concurrency::kCanceled.Text());
    return;
  }
  zb::Time started;
  if (clock != nullptr && !env.EnqueuedAt.IsZero()) {
    if (item.served_in_place) {
      started = env.EnqueuedAt;
    } else if (!clock->last_end.IsZero() && env.EnqueuedAt <= clock->last_end) {
      started = clock->last_end;
    }
  }
  if (!Dispatch(env, life, lane, invokers, started, clock, kept)) {
    replies_->Unregister(env.Frame.CorID);
  }
}

void Dispatcher::RunStateless(actor::Envelope& env, const LifeRefs& life) {
  if (!Dispatch(env, life, actor::kLoopPure)) replies_->Unregister(env.Frame.CorID);
}

bool Dispatcher::AnswerIfCancelled(const actor::Envelope& env) const {
  if (env.Frame.CorID == 0 || !replies_->Cancelled(env.Frame.CorID)) return false;
  replies_->Unregister(env.Frame.CorID);
  answers_->Refuse(env, concurrency::kCanceled.Text());
  return true;
}

// ---------------------------------------------------------------------------
// Dispatch

bool Dispatcher::Dispatch(actor::Envelope& env, const LifeRefs& life, std::string_view on_lane,
                          handler::InvokerCache* invokers, zb::Time started, RunClock* clock, RunCallRefs* kept) {
  const std::string& call_id = env.Frame.CallID;
  if (PolicyDenies(env)) {
    LogError(kLogPolicyDenied, {"callID", call_id, "diag", kErrPolicyDenied.Text()});
    answers_->Refuse(env, kErrPolicyDenied.Text());
    return false;
  }
  const bool named_lane = !SameLane(on_lane, actor::kLoopOwner) && !SameLane(on_lane, actor::kLoopPure);
  if (!named_lane && IsControlCall(call_id)) {
    HandleControlCall(env, life.actor);
    return false;
  }
  if (!life.handlers) {
    LogError(kLogNoHandlers, {"callID", call_id});
    answers_->Refuse(env, kErrHandlerTableNotInitialized.Text());
    return false;
  }
  const handler::InvokerPtr looked_up = invokers != nullptr ? nullptr : life.handlers->Lookup(call_id);
  const handler::InvokerPtr& invoker = invokers != nullptr ? invokers->Find(*life.handlers, call_id) : looked_up;
  if (!invoker) {
    LogError(kLogNotFound, {"callID", call_id});
    answers_->Refuse(env, NotRegisteredAnswer(call_id));
    return false;
  }
  if (RelayDenied(env, *invoker)) {
    const std::string denied =
        fmt::format("{}: {} visibility={}", kErrPolicyDenied.Text(), call_id, actor::String(invoker->Visibility));
    LogError(kLogPolicyDenied, {"callID", call_id, "diag", denied});
    answers_->Refuse(env, denied);
    return false;
  }
  if (failed_ != nullptr && failed_->IsSet()) {
    if (std::optional<FailMark::Cause> cause = failed_->Get()) {
      answers_->Refuse(env, cause->error.Text());
      return false;
    }
  }
  // A named lane serves what it was given; the owner lane and a stateless
  // task hand on a call whose handler moved to a named lane meanwhile.
  const std::string_view lane = named_lane ? on_lane : ResolveLoop(invoker.get(), env);
  if (named_lane || SameLane(lane, actor::kLoopPure) || SameLane(lane, actor::kLoopOwner)) {
    return TimedInvoke(lane, *invoker, life, env, started, clock, kept);
  }
  const std::string name(lane);  // `lane` may point into the envelope, which the lane takes
  // This lane lets go of the call first: a cancel meanwhile is passed on.
  const bool cancelled = Lane::LeaveRunning();
  owner_.HandOn(name, LaneItem{.env = std::move(env), .cancelled = cancelled});
  return true;  // the named lane answers it
}

bool Dispatcher::PolicyDenies(const actor::Envelope& env) const {
  const std::string& call_id = env.Frame.CallID;
  // The control calls swap an actor's code: only the actor itself, its
  // parent and the container may send them.
  if (IsControlCall(call_id) && !FromInsider(env)) return true;
  if (!policies_) return false;
  // A role header that is present but empty is an anonymous caller, and
  // checked as one; only calls without the header come from inside.
  auto it = env.Frame.Headers.find(message::kHeaderCallerRole);
  if (it == env.Frame.Headers.end()) return false;
  if (InControlNamespace(call_id)) return true;
  const service::PolicyCheckResult r = policies_->Evaluate(id::Role(zb::TrimSpace(it->second)), call_id);
  return r.Found && !r.Allow;
}

bool Dispatcher::FromInsider(const actor::Envelope& env) const {
  const id::ActorID caller = CallerOf(env);
  if (caller.IsZero()) return true;  // no actor behind it: the container itself
  for (const actor::RefPtr* ref : {&self_, &parent_, &root_}) {
    if (*ref && (*ref)->ID() == caller) return true;
  }
  return false;
}

std::string_view Dispatcher::ResolveLoop(const handler::Invoker* invoker, const actor::Envelope& env) const {
  if (invoker == nullptr) return actor::kLoopOwner;
  return ResolveLoop(invoker->Mode, invoker->Loop, env);
}

std::string_view Dispatcher::ResolveLoop(actor::HandlerMode mode, std::string_view declared,
                                         const actor::Envelope& env) const {
  const bool stateless = mode == actor::kStateless;
  if (auto lane = SelfLoopOverride(env)) {
    if (*lane == actor::kLoopPure && !stateless) return actor::kLoopOwner;
    return *lane;
  }
  if (SameLane(declared, actor::kLoopOwner)) return actor::kLoopOwner;  // the common case first
  if (declared.empty() || declared == actor::kLoopPure || declared == kLaneReply) {
    return stateless ? actor::kLoopPure : actor::kLoopOwner;
  }
  const std::optional<actor::HandlerMode> lane_mode = owner_.LoopMode(declared);
  if (!lane_mode) return actor::kLoopOwner;
  if (*lane_mode == actor::kStateless && !stateless) return actor::kLoopOwner;
  return declared;
}

std::optional<std::string_view> Dispatcher::SelfLoopOverride(const actor::Envelope& env) const {
  // Only an actor's calls to itself may name a lane; most calls carry no
  // headers at all.
  if (env.Frame.Headers.empty()) return std::nullopt;
  const std::string_view lane = zb::TrimSpace(env.Frame.Header(message::kHeaderLoop));
  if (lane.empty()) return std::nullopt;
  if (!env.Sender || !self_ || env.Sender->ID() != self_->ID()) return std::nullopt;
  if (!zb::TrimSpace(env.Frame.Header(message::kHeaderCallerRole)).empty()) return std::nullopt;
  if (!IsRegisteredLoop(lane)) return std::nullopt;
  return lane;
}

bool Dispatcher::IsRegisteredLoop(std::string_view name) const {
  return name == actor::kLoopPure || name == actor::kLoopOwner || owner_.LoopMode(name).has_value();
}

// ---------------------------------------------------------------------------
// Invocation

bool Dispatcher::TimedInvoke(std::string_view lane, const handler::Invoker& invoker, const LifeRefs& life,
                             actor::Envelope& env, zb::Time started, RunClock* run_clock, RunCallRefs* kept) {
  LaneMetrics& metrics = owner_.MetricsOf(lane);
  const zb::Time start = started.IsZero() ? clock_->Now() : started;
  const concurrency::Duration wait =
      env.EnqueuedAt.IsZero() ? concurrency::Duration::zero() : start.Sub(env.EnqueuedAt);
  metrics.SetBusy(start);
  zb::Time end;  // read by the call when it ends normally, so that its record shares the reading
  struct Record {
    concurrency::Clock& clock;
    LaneMetrics& metrics;
    const actor::Envelope& env;
    concurrency::Duration wait;
    zb::Time start;
    zb::Time& end;
    RunClock* run_clock;
    ~Record() {
      if (end.IsZero()) end = clock.Now();
      metrics.Finish(env.Frame.CallID, wait, end.Sub(start), end);
      if (run_clock != nullptr) run_clock->last_end = end;
    }
  } record{*clock_, metrics, env, wait, start, end, run_clock};
  return InvokeCall(invoker, life, env, start, end, kept);
}

void Dispatcher::TakeCallEnv(actor::Envelope& env, const actor::ActorPtr& actor, handler::InvokeEnv& call,
                             bool take_sender, RunCallRefs* kept) const {
  call.Payload = TakePayload(env);
  // Most calls carry no headers, and so the anonymous identity `call` has.
  if (!env.Frame.Headers.empty()) call.Identity = IdentityFromHeaders(env.Frame.Headers);
  // The sender's count is written by the sending thread for every call it
  // sends: a copy here would pull it over to this thread once more per call.
  if (take_sender) {
    call.Caller = std::move(env.Sender);
  } else {
    call.Caller = env.Sender;
  }
  if (kept != nullptr && kept->actor == actor && kept->hooks == hooks_ && kept->codec == codec_) {
    call.Actor = std::move(kept->actor);
    call.Codec = std::move(kept->codec);
    call.Hooks = std::move(kept->hooks);
  } else {
    call.Actor = actor;
    call.Codec = codec_;
    call.Hooks = hooks_;
  }
  call.AwaitsNoAnswer = env.AwaitsNoAnswer;
  call.Frame = std::move(env.Frame);
  // The cell answers and records from the envelope after the handler has
  // run: the moved-from frame still has its ids, and gets its call id back.
  env.Frame.CallID = call.Frame.CallID;
}

bool Dispatcher::InvokeCall(const handler::Invoker& invoker, const LifeRefs& life, actor::Envelope& env,
                            zb::Time started, zb::Time& ended, RunCallRefs* kept) {
  const actor::ActorPtr& actor = life.actor;
  std::optional<zb::Error> failure;
  bool goes_on = false;
  const id::ActorID sender = env.Sender ? env.Sender->ID() : id::ActorID();
  // A native unary run reads the call in place and leaves it here, so the
  // call may take the sender's reference: the answers below get it back.
  // Other runs may take the call away (a stream's task, a script), so the
  // envelope keeps its own.
  const bool streams = RunsOn(invoker);
  const bool unary = invoker.Run && !invoker.Script && !streams;
  handler::InvokeEnv call;
  auto sender_back = [&] {
    if (!env.Sender) env.Sender = call.Caller;
  };
  try {
    EmitCallableEvent(actor::WatchKind::kInvokeInStarted, invoker, sender, started);
    TakeCallEnv(env, actor, call, unary, kept);
    call.ReturnSchemaID = invoker.ReturnSchemaID;
    call.ChunkSchemaID = invoker.ChunkSchemaID;
    call.Context = owner_.NewCallContext(call, life.lifecycle);

    const std::shared_ptr<ScriptRuntimeOwner> script = invoker.Script ? owner_.ScriptOwner() : nullptr;
    zb::Status ran;
    if (script) {
      ran = script->Invoke(invoker, call);
    } else if (invoker.Run) {
      goes_on = streams;
      // A stream goes on past its lane's entry, so its cancel registration
      // moves to the registry before it starts.
      if (goes_on) Lane::HandOverRunning();
      // A unary call answered later goes on as well; its run handed its
      // registration over itself.
      if (invoker.Run(std::move(call))) goes_on = true;
    } else {
      ran = zb::Fail(kErrScriptRuntimeMissing);  // a script handler, and nothing to run it
    }
    if (!ran) {
      failure = ran.error();
      sender_back();
      answers_->Refuse(env, ran.error().Text());
    } else {
      owner_.RefreshProjection();
      ended = clock_->Now();
      EmitCallableEvent(actor::WatchKind::kInvokeInEnded, invoker, sender, ended);
    }
  } catch (...) {
    // The failed call is let go of before recovery, as it would have been
    // had it lived inside the try block.
    sender_back();
    call = handler::InvokeEnv{};
    const std::string what = concurrency::DescribePanic(std::current_exception());
    LogError(kLogHandlerPanic, {"actorID", LogID(), "callID", env.Frame.CallID, "panic", what, "stack",
                                zarvo::diagnostics::CurrentStack()});
    const zb::Error err = ActorPanic(what);
    failure = err;
    goes_on = false;
    owner_.RecoverFromPanic(what);
    answers_->Refuse(env, err.Text());
  }
  if (monitor_) monitor_->OnCall(cell_id_, invoker.CallID, failure);
  // A call that ended here gives the run's references back; one that goes
  // on took them along.
  if (kept != nullptr && !goes_on && call.Actor) {
    kept->actor = std::move(call.Actor);
    kept->codec = std::move(call.Codec);
    kept->hooks = std::move(call.Hooks);
    if (call.AwaitsNoAnswer && call.Context && call.Context.use_count() == 1) {
      if (kept->ended.size() >= RunCallRefs::kEndedBatch) kept->ended.clear();
      kept->ended.push_back(std::move(call.Context));
    }
  }
  return goes_on;
}

void Dispatcher::HandleControlCall(const actor::Envelope& env, const actor::ActorPtr& actor) {
  const handler::ReplyFunc reply = answers_->ReplyTo(env);
  const std::string& call_id = env.Frame.CallID;
  const std::string& body = env.Frame.Body;
  auto apply = [&]() -> zb::Status {
    if (body.empty()) return {};  // nothing asked for
    std::shared_ptr<actor::Definition> def;
    bool drop_state = false;
    zb::Status decoded;
    if (call_id == actor::kCallScriptReload) {
      actor::ReloadReq req;
      decoded = zarvo::transport::UnmarshalJSON(body, req);
      def = std::move(req.Definition);
    } else {
      actor::ReplaceReq req;
      decoded = zarvo::transport::UnmarshalJSON(body, req);
      def = std::move(req.Definition);
      drop_state = req.DropState;
    }
    if (!decoded) return zb::Fail(zb::Wrapf(decoded.error(), "decode {}: {}", call_id, decoded.error().Text()));
    handler::InvokeEnv call;
    call.Frame = env.Frame;
    call.Caller = env.Sender;
    call.Identity = IdentityFromHeaders(env.Frame.Headers);
    call.Actor = actor;
    call.Hooks = hooks_;
    call.Codec = codec_;
    call.Payload = zs::Any(zs::Bytes(body));
    return owner_.ControlScript(call, std::move(def), drop_state);
  };
  zb::Status st;
  try {
    st = apply();
  } catch (...) {
    const std::string what = concurrency::DescribePanic(std::current_exception());
    LogError(kLogHandlerPanic,
             {"actorID", LogID(), "callID", call_id, "panic", what, "stack", zarvo::diagnostics::CurrentStack()});
    owner_.RecoverFromPanic(what);
    st = zb::Fail(ActorPanic(what));
  }
  if (!st) {
    AnswerError(reply, st.error().Text());
    return;
  }
  message::Frame end;
  end.Kind = FrameKind::kEnd;
  reply(std::move(end));
}

void Dispatcher::EmitCallableEvent(actor::WatchKind kind, const handler::Invoker& invoker, const id::ActorID& caller,
                                   zb::Time at) const {
  call_events_.Push({.Kind = kind, .Timestamp = at, .Caller = caller, .CallID = invoker.CallID, .ErrorMsg = ""});
}

void Dispatcher::LogError(std::string_view msg, const actor::LogArgs& args, std::source_location at) const {
  if (logger_) logger_->Error(msg, args, at);
}

}  // namespace wendrel::internal::cell
