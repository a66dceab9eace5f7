// Call dispatch: from a call frame at the cell's entry to the handler that
// serves it, on the lane it belongs to, and the answer back to the caller.
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/call_id.h"
#include "wendrel/actor/definition.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/cell/context.h"
#include "zarvo/base/text.h"
#include "zarvo/diagnostics/stack.h"
#include "zarvo/transport/json.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using message::FrameKind;

namespace {

// Runs a function on every way out of a scope.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

bool IsControlCall(std::string_view call_id) {
  return call_id == actor::kCallScriptReload || call_id == actor::kCallScriptReplace;
}

bool InControlNamespace(std::string_view call_id) {
  return call_id.size() > actor::kNamespaceWendrel.size() && call_id.starts_with(actor::kNamespaceWendrel) &&
         call_id[actor::kNamespaceWendrel.size()] == '.';
}

std::string NotRegistered(std::string_view call_id) {
  return fmt::format("wendrel.cell: call ID {} not registered", zb::Quote(call_id));
}

std::string LaneUnavailable(std::string_view lane) {
  return fmt::format("cell: custom lane {} unavailable (full or draining), call dropped explicitly",
                     zb::Quote(lane));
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
zs::Any TakePayload(message::Envelope& env) {
  if (env.Frame.PayloadMode == message::PayloadMode::kRaw) return zs::Any();
  if (auto* any = env.Payload.As<zs::Any>()) return std::move(*any);
  if (auto* text = env.Payload.As<std::string>()) return zs::Any(std::move(*text));
  if (auto* bytes = env.Payload.As<zs::Bytes>()) return zs::Any(std::move(*bytes));
  return zs::Any(zs::Bytes(env.Frame.Body));
}

// A callable that answers nothing: its caller never waits for it.
bool IsTell(const handler::Invoker* invoker) {
  return invoker != nullptr && invoker->Run && !invoker->Script &&
         invoker->Desc.mode != zs::kModeStreaming && invoker->Desc.returns.empty() && !invoker->Desc.has_error;
}

}  // namespace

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
// Entry

zb::Status Cell::HandleCall(message::Envelope&& env) {
  const std::string& call_id = env.Frame.CallID;
  // The table is held for the invoker, which it keeps alive: the invoker's
  // own count sits by what the serving thread reads of it, and moving it
  // here on every call would take that line from the serving thread.
  handler::TablePtr table;
  {
    std::shared_lock<std::shared_mutex> lk(actor_mu_);
    table = handlers_;
  }
  const handler::Invoker* invoker = nullptr;
  std::uint64_t version = 0;
  if (table) {
    // Read before the look-up: a change after it moves the version on, and
    // the lane then looks the handler up again.
    version = table->Version();
    if (!IsControlCall(call_id)) invoker = table->Find(call_id);
  }
  if (!table) {
    Answer(env, kErrHandlerTableNotInitialized.Text());
    return {};
  }
  if (!invoker && !IsControlCall(call_id)) {
    Answer(env, NotRegistered(call_id));
    return {};
  }
  const CallChain& chain = CurrentChain();
  const std::string_view lane = ResolveCallLoop(invoker, env);
  if (lane == actor::kLoopPure) {
    StartPure(std::move(env), chain);
    return {};
  }
  if (auto refusal = RefuseWaitingLane(lane, invoker, env, chain)) {
    Answer(env, refusal->Text());
    return {};
  }
  if (lane == actor::kLoopOwner) {
    LaneItem item{.env = std::move(env), .chain = chain};
    if (invoker) {
      item.table_id = table->Id();
      item.table_version = version;
      item.invoker = invoker;
    }
    return EnqueueOwner(std::move(item));
  }
  const std::string name(lane);  // `lane` may point into the envelope, which the lane takes
  if (!EnqueueLoop(name, env, chain)) Answer(env, LaneUnavailable(name));
  return {};
}

std::optional<zb::Error> Cell::RefuseWaitingLane(std::string_view lane, const handler::Invoker* invoker,
                                                 const message::Envelope& env, const CallChain& chain) const {
  // A call that answers nothing is never waited for, so it can always queue.
  if (chain.empty() || IsTell(invoker)) return std::nullopt;
  const std::shared_ptr<Lane> custom = lane == actor::kLoopOwner ? nullptr : CustomLaneOf(lane);
  const Lane* target = lane == actor::kLoopOwner ? owner_lane_.get() : custom.get();
  if (target == nullptr) return std::nullopt;
  // Either the lane itself is busy with the call's origin, or it is held
  // until a lifecycle step ends that is waiting on this call.
  const bool waits = ChainWaitsOn(chain, *target) || (!target->IsOpen() && ChainWaitsOn(chain, *system_lane_));
  if (!waits) return std::nullopt;
  return zb::Errorf("wendrel.cell: call {} refused: lane {} of actor {} is waiting on its caller",
                    zb::Quote(env.Frame.CallID), zb::Quote(lane), SelfID());
}

void Cell::StartPure(message::Envelope&& env, CallChain chain) {
  pure_wg_.Add(1);
  runner_->Go([self = shared_from_this(), env = std::move(env), chain = std::move(chain)]() mutable {
    ScopeExit done([&] { self->pure_wg_.Done(); });
    InsideScope inside(self.get());
    ScopedChain scoped(std::move(chain));
    self->DispatchCall(env, self->CurrentLife());
  });
}

void Cell::RunOwnerItem(LaneItem& item) {
  InsideScope inside(this);
  // The lane lets go of the item afterwards, so the call may take from it.
  DispatchCall(item.env, OwnerLife(), &item);
}

const Cell::LifeRefs& Cell::OwnerLife() {
  const std::uint64_t epoch = life_epoch_.load(std::memory_order_acquire);
  if (owner_life_epoch_ != epoch) {
    owner_life_ = CurrentLife();
    owner_life_epoch_ = epoch;
  }
  return owner_life_;
}

void Cell::RunCustomItem(const std::string& lane, LaneItem& item) {
  InsideScope inside(this);
  message::Envelope& env = item.env;
  if (PolicyDenies(env)) {
    LogError("cell: dispatchCall POLICY_DENIED", {"callID", env.Frame.CallID, "diag", kErrPolicyDenied.Text()});
    Answer(env, kErrPolicyDenied.Text());
    return;
  }
  const LifeRefs life = CurrentLife();
  if (!life.handlers) {
    Answer(env, kErrHandlerTableNotInitialized.Text());
    return;
  }
  const handler::InvokerPtr invoker = life.handlers->Lookup(env.Frame.CallID);
  if (!invoker) {
    Answer(env, NotRegistered(env.Frame.CallID));
    return;
  }
  pure_wg_.Add(1);
  ScopeExit done([&] { pure_wg_.Done(); });
  TimedInvoke(lane, *invoker, life.actor, env);
}

// ---------------------------------------------------------------------------
// Dispatch

void Cell::DispatchCall(message::Envelope& env, const LifeRefs& life, const LaneItem* queued) {
  const std::string& call_id = env.Frame.CallID;
  if (PolicyDenies(env)) {
    LogError("cell: dispatchCall POLICY_DENIED", {"callID", call_id, "diag", kErrPolicyDenied.Text()});
    Answer(env, kErrPolicyDenied.Text());
    return;
  }
  if (IsControlCall(call_id)) {
    HandleControlCall(env);
    return;
  }
  if (!life.handlers) {
    LogError("cell: dispatchCall NO_HANDLERS", {"callID", call_id});
    Answer(env, kErrHandlerTableNotInitialized.Text());
    return;
  }
  // What was resolved when the call was queued holds while the table is
  // the same, unchanged object.
  const bool resolved = queued != nullptr && queued->invoker && queued->table_id == life.handlers->Id() &&
                        life.handlers->Version() == queued->table_version;
  // `life` holds the table, which keeps its invokers alive.
  const handler::Invoker* invoker = resolved ? queued->invoker : life.handlers->Find(call_id);
  if (!invoker) {
    LogError("cell: dispatchCall NOT_FOUND", {"callID", call_id});
    Answer(env, NotRegistered(call_id));
    return;
  }
  const std::string_view lane = ResolveCallLoop(invoker, env);
  if (lane == actor::kLoopPure || lane == actor::kLoopOwner) {
    TimedInvoke(lane, *invoker, life.actor, env);
    return;
  }
  const std::string name(lane);  // `lane` may point into the envelope, which the lane takes
  if (!EnqueueLoop(name, env, CurrentChain())) Answer(env, LaneUnavailable(name));
}

bool Cell::PolicyDenies(const message::Envelope& env) const {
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

bool Cell::FromInsider(const message::Envelope& env) const {
  const id::ActorID caller = CallerOf(env);
  if (caller.IsZero()) return true;  // no actor behind it: the container itself
  for (const actor::RefPtr* ref : {&self_, &parent_, &root_}) {
    if (*ref && (*ref)->ID() == caller) return true;
  }
  return false;
}

std::string_view Cell::ResolveCallLoop(const handler::Invoker* invoker, const message::Envelope& env) const {
  if (invoker == nullptr) return actor::kLoopOwner;
  const bool stateless = invoker->Mode == actor::kStateless;
  if (auto lane = SelfLoopOverride(env)) {
    if (*lane == actor::kLoopPure && !stateless) return actor::kLoopOwner;
    return *lane;
  }
  const std::string& declared = invoker->Loop;
  if (declared == actor::kLoopOwner) return actor::kLoopOwner;  // the common case first
  if (declared.empty() || declared == actor::kLoopPure || declared == kLaneReply) {
    return stateless ? actor::kLoopPure : actor::kLoopOwner;
  }
  const std::optional<actor::HandlerMode> mode = LoopMode(declared);
  if (!mode) return actor::kLoopOwner;
  if (*mode == actor::kStateless && !stateless) return actor::kLoopOwner;
  return declared;
}

std::optional<std::string_view> Cell::SelfLoopOverride(const message::Envelope& env) const {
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

// ---------------------------------------------------------------------------
// Invocation

void Cell::TimedInvoke(std::string_view lane, const handler::Invoker& invoker, const actor::ActorPtr& actor,
                       message::Envelope& env) {
  LaneMetrics& metrics = MetricsOf(lane);
  const zb::Time start = clock_->Now();
  const concurrency::Duration wait = env.EnqueuedAt.IsZero() ? concurrency::Duration::zero()
                                                             : start.Sub(env.EnqueuedAt);
  metrics.SetBusy(start);
  zb::Time end;  // read by the call when it ends normally, so that its record shares the reading
  ScopeExit record([&] {
    if (end.IsZero()) end = clock_->Now();
    metrics.Finish(env.Frame.CallID, wait, end.Sub(start), end);
  });
  InvokeCall(invoker, actor, env, start, end);
}

namespace {

// Points `to` at what `from` points at, leaving the count alone when it
// already does.
template <class T>
void ShareIfOther(std::shared_ptr<T>& to, const std::shared_ptr<T>& from) {
  if (to != from) to = from;
}

// What an environment kept from one call to the next must not hold on to.
constexpr std::size_t kKeptBodyCapacity = 4096;

}  // namespace

void Cell::TakeCallEnv(message::Envelope& env, const actor::ActorPtr& actor, handler::InvokeEnv& call) const {
  call.Payload = TakePayload(env);
  call.Identity = IdentityFromHeaders(env.Frame.Headers);
  ShareIfOther(call.Caller, env.Sender);
  ShareIfOther(call.Actor, actor);
  ShareIfOther(call.Codec, codec_);
  ShareIfOther(call.Hooks, call_hooks_);
  call.Frame = std::move(env.Frame);
  // The cell answers and records from the envelope after the handler has
  // run: the moved-from frame still has its ids, and gets its call id back.
  env.Frame.CallID = call.Frame.CallID;
}

void Cell::InvokeCall(const handler::Invoker& invoker, const actor::ActorPtr& actor, message::Envelope& env,
                      zb::Time started, zb::Time& ended) {
  // Native calls on the owner lane run one at a time, so they share one
  // environment, and the factory may hand one call's context on to the next.
  if (invoker.Run && !invoker.Script && contexts_ && owner_lane_->InLane()) {
    InvokeIn(owner_env_, true, invoker, actor, env, started, ended);
    return;
  }
  handler::InvokeEnv own;
  InvokeIn(own, false, invoker, actor, env, started, ended);
}

void Cell::InvokeIn(handler::InvokeEnv& call, bool owner_call, const handler::Invoker& invoker,
                    const actor::ActorPtr& actor, message::Envelope& env, zb::Time started, zb::Time& ended) {
  std::optional<zb::Error> failure;
  const id::ActorID sender = env.Sender ? env.Sender->ID() : id::ActorID();
  try {
    EmitCallableEvent(actor::WatchKind::kInvokeInStarted, invoker, "", sender, started);
    TakeCallEnv(env, actor, call);
    call.ReturnSchemaID = invoker.ReturnSchemaID;
    call.ChunkSchemaID = invoker.ChunkSchemaID;
    call.Context = owner_call ? contexts_->NewOwnerCallContext(*this, call) : NewContext(Phase::kCall, &call);

    const std::shared_ptr<ScriptRuntimeOwner> script = invoker.Script ? ScriptOwner() : nullptr;
    zb::Status ran;
    if (script) {
      ran = script->Invoke(invoker, call);
    } else if (invoker.Run) {
      invoker.Run(std::move(call));
      // A streaming run took the environment, and the context, along.
      if (owner_call && call.Context) {
        contexts_->EndOwnerCall(*this, std::static_pointer_cast<actor::Context>(std::move(call.Context)));
      }
    } else {
      ran = zb::Fail(kErrScriptRuntimeMissing);  // a script handler, and nothing to run it
    }
    if (owner_call) {
      // The value and a large body go now, not at the next call.
      call.Payload.Reset();
      if (call.Frame.Body.capacity() > kKeptBodyCapacity) call.Frame.Body = std::string();
    }
    if (!ran) {
      failure = ran.error();
      Answer(env, ran.error().Text());
    } else {
      if (projection_) projection_->Refresh(*this);
      ended = clock_->Now();
      EmitCallableEvent(actor::WatchKind::kInvokeInEnded, invoker, "", sender, ended);
    }
  } catch (...) {
    if (owner_call) owner_env_ = handler::InvokeEnv{};
    const std::string what = concurrency::DescribePanic(std::current_exception());
    LogError("wendrel/cell: handler panic", {"actorID", SelfID(), "callID", env.Frame.CallID, "panic", what,
                                             "stack", zarvo::diagnostics::CurrentStack()});
    const zb::Error err = zb::Errorf("actor panic: {}", what);
    failure = err;
    RecoverAndDecide(what);
    Answer(env, err.Text());
  }
  if (monitor_) monitor_->OnCall(CellID(), invoker.CallID, failure);
}

void Cell::HandleControlCall(const message::Envelope& env) {
  const handler::ReplyFunc reply = MakeReply(env);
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
    if (!script_control_) return zb::Fail(kErrScriptControlMissing);
    handler::InvokeEnv call = BaseEnv(env);
    call.Payload = zs::Any(zs::Bytes(body));
    const actor::ContextPtr ctx = NewContext(Phase::kCall, &call);
    return call_id == actor::kCallScriptReload ? script_control_->Reload(*this, ctx, std::move(def))
                                               : script_control_->Replace(*this, ctx, std::move(def), drop_state);
  };
  zb::Status st;
  try {
    st = apply();
  } catch (...) {
    const std::string what = concurrency::DescribePanic(std::current_exception());
    LogError("wendrel/cell: handler panic", {"actorID", SelfID(), "callID", call_id, "panic", what, "stack",
                                             zarvo::diagnostics::CurrentStack()});
    RecoverAndDecide(what);
    st = zb::Fail(zb::Errorf("actor panic: {}", what));
  }
  if (!st) {
    AnswerError(reply, st.error().Text());
    return;
  }
  message::Frame end;
  end.Kind = FrameKind::kEnd;
  reply(std::move(end));
}

handler::InvokeEnv Cell::BaseEnv(const message::Envelope& env) const {
  handler::InvokeEnv call;
  call.Frame = env.Frame;
  call.Caller = env.Sender;
  call.Identity = IdentityFromHeaders(env.Frame.Headers);
  call.Actor = Actor();
  call.Hooks = call_hooks_;
  call.Codec = codec_;
  return call;
}

namespace {

// The caller a cancel must come from, as Recv tells it for a cancel frame.
id::ActorID CancellerOf(const handler::InvokeEnv& env) {
  if (!env.Frame.From.IsZero()) return env.Frame.From;
  return env.Caller ? env.Caller->ID() : id::ActorID();
}

}  // namespace

void Cell::RegisterOwnerCall(const std::shared_ptr<CallContext>& ctx, const handler::InvokeEnv& call) {
  if (!call.Hooks || call.Frame.CorID == 0) return;
  // The registry keeps the context until the lane moves to another one
  // (when a handler kept its own): compared by owner, as a freed context's
  // address may come back.
  if (owner_cancel_target_.owner_before(ctx) || ctx.owner_before(owner_cancel_target_)) {
    replies_->SetOwnerTarget(std::weak_ptr<handler::Cancellable>(ctx));
    owner_cancel_target_ = ctx;
  }
  replies_->OwnerCall(call.Frame.CorID, CancellerOf(call));
}

class Cell::CallHooksImpl final : public handler::CallHooks {
 public:
  CallHooksImpl(std::shared_ptr<cell::DeliveryHost> host, actor::LoggerPtr logger,
                std::shared_ptr<ReplyRegistry> replies)
      : host_(std::move(host)), logger_(std::move(logger)), replies_(std::move(replies)) {}

  void Reply(const actor::RefPtr& caller, id::CorID cor, std::string_view call_id,
             message::Frame&& frame) override {
    SendAnswer(host_, caller, cor, call_id, logger_, std::move(frame));
  }
  void OnCancel(const handler::InvokeEnv& env, handler::CancellableRef target) override {
    replies_->Register(env.Frame.CorID, CancellerOf(env), std::move(target));
  }
  void OffCancel(const handler::InvokeEnv& env) override { replies_->Unregister(env.Frame.CorID); }

 private:

  const std::shared_ptr<cell::DeliveryHost> host_;
  const actor::LoggerPtr logger_;
  const std::shared_ptr<ReplyRegistry> replies_;
};

handler::CallHooksPtr Cell::MakeCallHooks() const {
  return std::make_shared<CallHooksImpl>(delivery_host_, logger_, replies_);
}

handler::ReplyFunc Cell::MakeReply(const message::Envelope& env) const {
  return [host = delivery_host_, sender = env.Sender, cor = env.Frame.CorID, call_id = env.Frame.CallID,
          logger = logger_](message::Frame&& frame) { SendAnswer(host, sender, cor, call_id, logger, std::move(frame)); };
}

void Cell::SendAnswer(const std::shared_ptr<cell::DeliveryHost>& host, const actor::RefPtr& sender, id::CorID cor,
                      std::string_view call_id, const actor::LoggerPtr& logger, message::Frame&& frame) {
  if (!host || !sender) return;
  frame.CorID = cor;
  message::Envelope out{.Frame = std::move(frame)};
  if (auto st = host->Deliver(sender, std::move(out)); !st && logger) {
    logger->Error("cell: reply delivery failed",
                  {"callID", std::string(call_id), "corID", cor, "err", st.error().Text()});
  }
}

void Cell::Answer(const message::Envelope& env, std::string_view text) const {
  if (!delivery_host_ || !env.Sender) return;
  message::Frame error;
  error.Kind = FrameKind::kError;
  error.Body = std::string(text);
  SendAnswer(delivery_host_, env.Sender, env.Frame.CorID, env.Frame.CallID, logger_, std::move(error));
  message::Frame end;
  end.Kind = FrameKind::kEnd;
  SendAnswer(delivery_host_, env.Sender, env.Frame.CorID, env.Frame.CallID, logger_, std::move(end));
}

void Cell::EmitCallableEvent(actor::WatchKind kind, const handler::Invoker& invoker, std::string_view error,
                             const id::ActorID& caller, zb::Time at) const {
  call_events_.Push({.Kind = kind, .Timestamp = at, .Caller = caller, .CallID = invoker.CallID, .ErrorMsg = error});
}

}  // namespace wendrel::internal::cell
