// The gateway server's core: settings, gate actors, target resolution, the
// deny-by-default check of client calls, and unary and streaming client
// calls with their headers and time limits.
#include "wendrel/gateway/server.h"

#include <cmath>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/defer_go.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/gateway/memory_trim.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "wendrel/service/policy_store.h"
#include "wendrel/tree/tree.h"

namespace wendrel::gateway {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

const zb::Error& kErrRequestDenied = *new zb::Error("gateway: request denied");
const zb::Error& kErrServiceNotFound = *new zb::Error("service not found");
const zb::Error& kErrCallNotFound = *new zb::Error("call not found");
const zb::Error& kErrInvokeFailed = *new zb::Error("invoke failed");
const zb::Error& kErrGatewayTimeout = *new zb::Error("gateway timeout");
const zb::Error& kErrBinaryOnlyText = *new zb::Error("binary-only: text frame not allowed");
const zb::Error& kErrTooManySessions = *new zb::Error("gateway: too many sessions");
const zb::Error& kErrTooManyAnonymousSessions = *new zb::Error("gateway: too many sessions without sign-in");
const zb::Error& kErrTooManyAccountSessions = *new zb::Error("gateway: too many sessions for this account");

AppHost::~AppHost() = default;
GatewayInterceptor::~GatewayInterceptor() = default;
FrameConn::~FrameConn() = default;

void FrameConn::RecvAsync(std::function<void(zb::Result<WireFrame>)> done) {
  concurrency::Go([this, done = std::move(done)] {
    zb::Result<WireFrame> frame = [&] {
      const concurrency::BlockingScope blocking;
      return Recv();
    }();
    done(std::move(frame));
  });
}

// --- Session counts -------------------------------------------------------------

struct SessionSlot::Tally {
  std::mutex mu;
  // Guarded by mu.
  GatewayLimits limits;
  std::size_t total = 0;
  std::size_t anonymous = 0;
  std::map<std::string, std::size_t, std::less<>> per_account;
  BurstTrim trim;  // follows total

  // Takes one count of `subject` (empty: not signed in). REQUIRES: mu held.
  zb::Status TakeLocked(const std::string& subject) {
    if (subject.empty()) {
      if (anonymous >= limits.max_anonymous_sessions) return zb::Fail(kErrTooManyAnonymousSessions);
      ++anonymous;
      return {};
    }
    std::size_t& n = per_account[subject];
    if (n >= limits.max_sessions_per_account) {
      if (n == 0) per_account.erase(subject);
      return zb::Fail(kErrTooManyAccountSessions);
    }
    ++n;
    return {};
  }
  // REQUIRES: mu held.
  void GiveLocked(const std::string& subject) {
    if (subject.empty()) {
      --anonymous;
      return;
    }
    auto it = per_account.find(subject);
    if (it != per_account.end() && --it->second == 0) per_account.erase(it);
  }
};

SessionSlot::~SessionSlot() {
  std::size_t total = 0;
  {
    std::lock_guard lk(tally_->mu);
    tally_->GiveLocked(subject_);
    total = --tally_->total;
  }
  tally_->trim.Fell(total);
}

zb::Status SessionSlot::SignIn(const std::string& subject) {
  std::lock_guard own(mu_);
  if (subject == subject_) return {};
  std::lock_guard lk(tally_->mu);
  if (zb::Status st = tally_->TakeLocked(subject); !st) return st;
  tally_->GiveLocked(subject_);
  subject_ = subject;
  return {};
}

zb::Result<std::shared_ptr<SessionSlot>> Server::AdmitSession(const std::string& subject) {
  {
    std::lock_guard lk(sessions_->mu);
    if (sessions_->total >= sessions_->limits.max_sessions) return zb::Fail(kErrTooManySessions);
    if (zb::Status st = sessions_->TakeLocked(subject); !st) return zb::Fail(st.error());
    sessions_->trim.Rose(++sessions_->total);
  }
  return std::make_shared<SessionSlot>(sessions_, subject);
}

bool IsAnonymousRole(std::string_view role) { return role.empty() || role == kRoleAnonymous; }

namespace {

class NopInterceptor final : public GatewayInterceptor {
 public:
  void After(const concurrency::ContextPtr&, const GatewayRequest&, const GatewayResponse&) override {}
  zb::Status Before(const concurrency::ContextPtr&, const GatewayRequest&) override { return {}; }
};

// Low 16 bits of a random draw, for gate names that differ across restarts.
unsigned GateNonce() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<unsigned>(rng()) & 0xffffU;
}

// 32 lowercase hexadecimal digits naming an actor.
std::optional<id::ActorID> ParseTargetID(std::string_view text) {
  if (text.size() != id::ActorID::kTextSize) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  zb::Result<id::ActorID> parsed = id::Parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

void LogWarn(const std::shared_ptr<actor::Logger>& logger, std::string_view message, const zb::Error& err) {
  if (logger) logger->Warn(message, {std::string("err"), err.Text()});
}

}  // namespace

bool CancelledRead(const invoke::Call& call, const zb::Error& read_error) {
  if (read_error.Is(invoke::kErrCallCancelled)) return true;
  // The callee may end its answer in answer to the cancel before the read
  // sees the cancellation; the handle remembers it was cancelled.
  std::optional<zb::Error> recorded = call.Err();
  return read_error.Is(zb::kEOF) && recorded && recorded->Is(invoke::kErrCallCancelled);
}

InterceptorPtr Nop() {
  static const InterceptorPtr nop = std::make_shared<NopInterceptor>();
  return nop;
}

// --- Server settings ----------------------------------------------------------

std::shared_ptr<Server> Server::New(std::shared_ptr<AppHost> app) { return std::make_shared<Server>(std::move(app)); }

Server::Server(std::shared_ptr<AppHost> app)
    : app_(std::move(app)),
      interceptor_(Nop()),
      anonymous_calls_(DefaultAnonymousCalls().begin(), DefaultAnonymousCalls().end()),
      clock_(&concurrency::RealClock()),
      runner_(&concurrency::DefaultRunner()),
      sessions_(std::make_shared<SessionSlot::Tally>()),
      http_(NewHttpParts()) {}

Server::~Server() = default;

void Server::SetInterceptor(InterceptorPtr interceptor) { interceptor_ = interceptor ? std::move(interceptor) : Nop(); }
void Server::SetLogger(std::shared_ptr<actor::Logger> logger) { logger_ = std::move(logger); }
void Server::WithURLAuth(URLAuth url_auth) { url_auth_ = std::move(url_auth); }
void Server::WithIdentityCheck(IdentityCheck check) { identity_check_ = std::move(check); }
void Server::WithBinaryOnly(bool binary_only) { binary_only_ = binary_only; }
void Server::SetAnonymousCalls(std::vector<std::string> call_ids) {
  anonymous_calls_ = std::set<std::string, std::less<>>(call_ids.begin(), call_ids.end());
}
void Server::SetClock(concurrency::Clock& clock) { clock_ = &clock; }
void Server::SetRunner(concurrency::Runner& runner) { runner_ = &runner; }
void Server::SetLimits(const GatewayLimits& limits) {
  limits_ = limits.Resolved();
  std::lock_guard lk(sessions_->mu);
  sessions_->limits = limits_;
}
void Server::SetDefaultInvokeTimeout(std::chrono::milliseconds limit) {
  if (limit > std::chrono::milliseconds::zero()) default_invoke_timeout_ = limit;
}

// --- Gate actors --------------------------------------------------------------

namespace {

std::string GateName(std::atomic<std::uint64_t>& seq, std::string_view kind) {
  const std::uint64_t n = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("gatesession-{}-{}-{:04x}", kind, n, GateNonce());
}

Gate GateOf(const std::shared_ptr<AppHost>& app, const std::shared_ptr<actor::Logger>& logger,
            const zb::Result<actor::RefPtr>& spawned) {
  Gate gate{nullptr, [] {}};
  if (!spawned || !*spawned) {
    if (!spawned) LogWarn(logger, "gateway: gatesession spawn failed; falling back to root caller", spawned.error());
    return gate;
  }
  gate.ref = *spawned;
  // The release may be copied into several clean-up paths; it acts once.
  auto once = std::make_shared<std::once_flag>();
  gate.release = [app, logger, ref = gate.ref, once] {
    std::call_once(*once, [&] {
      if (zb::Status st = app->DestroyGatewaySession(ref); !st) {
        LogWarn(logger, "gateway: gatesession destroy failed", st.error());
      }
    });
  };
  return gate;
}

}  // namespace

Gate Server::SessionGate(std::string_view kind) {
  if (!app_) return Gate{nullptr, [] {}};
  return GateOf(app_, logger_, app_->SpawnGatewaySession(GateName(gate_seq_, kind)));
}

void Server::SessionGateAsync(std::string_view kind, std::function<void(Gate)> ready) {
  if (!app_) return ready(Gate{nullptr, [] {}});
  app_->SpawnGatewaySessionAsync(GateName(gate_seq_, kind),
                                 [app = app_, logger = logger_, ready = std::move(ready)](
                                     zb::Result<actor::RefPtr> spawned) { ready(GateOf(app, logger, spawned)); });
}

// --- Targets and authorisation ------------------------------------------------

std::string_view Server::ServiceOf(std::string_view call_id) {
  const std::size_t dot = call_id.find('.');
  if (dot == std::string_view::npos || dot == 0) return call_id;
  return call_id.substr(0, dot);
}

actor::RefPtr Server::ResolveTarget(const actor::RefPtr& gate, std::string_view service, std::string_view target,
                                    std::string_view /*from*/) {
  if (!app_) return nullptr;
  std::shared_ptr<tree::Tree> tree = app_->Tree();
  if (!target.empty()) {
    std::optional<id::ActorID> id = ParseTargetID(target);
    if (!id || !tree) return nullptr;
    return tree->LookupID(*id);
  }
  if (!service.empty() && gate && tree) {
    if (actor::RefPtr scoped = tree->LookupScopedService(gate, service)) return scoped;
  }
  if (!service.empty()) {
    if (actor::RefPtr global = app_->LookupService(service)) return global;
  }
  return app_->Self();
}

zb::Error Server::MissingTarget(std::string_view call_id, std::string_view target) const {
  // Only a well-formed id can name an actor that would have been started;
  // the failed actors are read on this path alone, as it is rare.
  if (!app_ || !ParseTargetID(target)) return kErrServiceNotFound;
  const std::vector<actor::FailedActor> failed = app_->FailedActors();
  if (const actor::FailedActor* owner = actor::OwnerOfMissingTarget(failed, call_id)) return owner->Cause;
  return kErrServiceNotFound;
}

namespace {

zb::Status CheckAnonymous(const std::set<std::string, std::less<>>& allowed, std::string_view role,
                          std::string_view call_id) {
  if (!IsAnonymousRole(role) || allowed.contains(call_id)) return {};
  return zb::Fail(zb::Error::Wrap(fmt::format("{}: {} needs a signed-in caller", kErrRequestDenied.Text(), call_id),
                                  kErrRequestDenied));
}

// What a refusal of a diagnostic or administrator's callable says, as the
// effect check's refusals do: who, which call, why.
constexpr std::string_view kAdminOnlyReason = "only the administrator may call it";

// Who may reach a callable of each visibility: public callables anyone;
// diagnostic and admin ones the role "admin" exactly; internal ones, and
// those whose visibility is unknown, nobody from outside. On success the
// target's table is handed back, for the effect check that follows.
zb::Status CheckVisibility(const AppHost& app, std::string_view role, std::string_view call_id,
                           const actor::RefPtr& target, actor::HandlerTablePtr* table_out = nullptr) {
  actor::HandlerTablePtr table = app.HandlerTableFor(target);
  std::optional<actor::Visibility> visibility = table ? table->Visibility(call_id) : std::nullopt;
  // A call the target does not have is not there, rather than hidden.
  if (table && !visibility) return zb::Fail(zb::Error::Prefix(call_id, kErrCallNotFound));
  const actor::Visibility v = visibility.value_or(actor::kVisibilityInternal);
  if (table_out != nullptr) *table_out = table;
  if (v == actor::kVisibilityPublic) return {};
  if (v == actor::kVisibilityDiagnostic || v == actor::kVisibilityAdmin) {
    if (role == kRoleAdmin) return {};
    const std::string who = IsAnonymousRole(role) ? std::string("an anonymous caller") : std::string(role);
    return zb::Fail(
        zb::Error::Wrap(fmt::format("{} may not call {}: {}", who, call_id, kAdminOnlyReason), kErrRequestDenied));
  }
  return zb::Fail(zb::Error::Wrap(
      fmt::format("{}: {} visibility={}", kErrRequestDenied.Text(), call_id, actor::String(v)), kErrRequestDenied));
}

}  // namespace

std::string_view EffectRefusalReason(std::string_view effect) {
  if (effect == kEffectReversible || effect == kEffectMutating) return "it changes what the program keeps";
  return "it changes the machine";
}

zb::Status CheckEffect(const service::PolicyStore* store, std::string_view role, std::string_view call_id,
                       std::string_view effect) {
  if (role == kRoleAdmin || effect == kEffectNone) return {};
  // A changing call needs a grant: an allow rule for the role that reaches
  // this call id. No rule at all is no grant, whatever the effect class.
  if (store != nullptr) {
    const service::PolicyCheckResult r = store->Evaluate(id::Role(role), call_id);
    if (r.Found && r.Allow) return {};
  }
  const std::string who = IsAnonymousRole(role) ? std::string("an anonymous caller") : std::string(role);
  return zb::Fail(zb::Error::Wrap(fmt::format("{} may not call {}: {}", who, call_id, EffectRefusalReason(effect)),
                                  kErrRequestDenied));
}

zb::Status Server::CheckAnonymousCaller(std::string_view role, std::string_view call_id) const {
  return CheckAnonymous(anonymous_calls_, role, call_id);
}

zb::Status Server::CheckAccess(std::string_view role, std::string_view call_id, const actor::RefPtr& target) const {
  actor::HandlerTablePtr table;
  if (zb::Status st = CheckVisibility(*app_, role, call_id, target, &table); !st) return st;
  if (!gate_effects_ || !table) return {};
  // The calls an anonymous caller is let make (signing in) are made before
  // there is a role to grant anything to.
  if (IsAnonymousRole(role) && anonymous_calls_.contains(call_id)) return {};
  const std::shared_ptr<service::PolicyStore> store = app_->PolicyStore();
  return CheckEffect(store.get(), role, call_id, table->Effect(call_id).value_or(std::string()));
}

zb::Status Server::AuthorizeClientCall(std::string_view role, std::string_view call_id,
                                       const actor::RefPtr& target) const {
  if (zb::Status st = CheckAnonymous(anonymous_calls_, role, call_id); !st) return st;
  return CheckAccess(role, call_id, target);
}

// Anonymous callers are turned away before the target is looked up, so that
// they learn nothing of which actors exist.
zb::Result<actor::RefPtr> Server::AuthorizedTarget(const actor::RefPtr& gate, std::string_view call_id,
                                                   std::string_view target, std::string_view from,
                                                   std::string_view role) {
  if (zb::Status st = CheckAnonymous(anonymous_calls_, role, call_id); !st) return zb::Fail(st.error());
  actor::RefPtr to = ResolveTarget(gate, ServiceOf(call_id), target, from);
  if (!to) return zb::Fail(MissingTarget(call_id, target));
  if (zb::Status st = CheckAccess(role, call_id, to); !st) return zb::Fail(st.error());
  return to;
}

std::vector<message::Headers> Server::CallHeaders(std::string_view role, std::string_view subject,
                                                  bool binary_reply) const {
  message::Headers h;
  h.emplace(std::string(message::kHeaderCallerRole), std::string(role));
  if (!subject.empty()) h.emplace(std::string(message::kHeaderCallerSubject), std::string(subject));
  if (binary_only_ && binary_reply) h.emplace(std::string(message::kHeaderReplyEncoding), "binary");
  return {std::move(h)};
}

// --- Calls --------------------------------------------------------------------

actor::CallPtr Server::InvokeAs(const actor::RefPtr& gate, const actor::RefPtr& target,
                                const concurrency::ContextPtr& ctx, std::string_view call_id, const zs::Any& payload,
                                const std::vector<message::Headers>& headers) {
  if (!target) return nullptr;
  if (gate && app_) return app_->InvokeAsCaller(gate, target, call_id, payload, headers);
  zb::Result<actor::CallPtr> call = target->Invoke(ctx ? ctx : concurrency::Background(), call_id, payload, headers);
  return call ? *call : nullptr;
}

std::string Server::DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  std::string out;
  if (d < nanoseconds::zero()) {
    out = "-";
    d = -d;
  }
  // Shortest decimal form of a fraction, without trailing zeros.
  auto decimal = [](std::int64_t whole, std::int64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac == 0) return s;
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  const std::int64_t ns = d.count();
  if (d < microseconds(1)) return out + std::to_string(ns) + "ns";
  if (d < milliseconds(1)) return out + decimal(ns / 1000, ns % 1000, 3) + "us";
  if (d < seconds(1)) return out + decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  const std::int64_t h = ns / 3'600'000'000'000;
  const std::int64_t m = (ns / 60'000'000'000) % 60;
  const std::int64_t s_ns = ns % 60'000'000'000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + decimal(s_ns / 1'000'000'000, s_ns % 1'000'000'000, 9) + "s";
}

namespace {

// Runs `next` once, on a job of `runner`, as soon as `first` or `second` is
// set, and takes the watch off the other one. No thread waits meanwhile.
void WhenEitherSet(concurrency::Runner& runner, const concurrency::Signal& first, const concurrency::Signal& second,
                   std::function<void()> next) {
  struct Watches {
    std::mutex mu;
    // Guarded by mu.
    concurrency::Signal::CallbackId first = 0;
    concurrency::Signal::CallbackId second = 0;
    bool registered = false;
    bool woken = false;
  };
  auto watches = std::make_shared<Watches>();
  auto drop = [first, second](Watches& w) {
    (void)first.RemoveOnNotify(w.first);
    (void)second.RemoveOnNotify(w.second);
  };
  concurrency::Signal woken;
  woken.OnNotify([&runner, watches, drop, next = std::move(next)]() mutable {
    {
      std::lock_guard lk(watches->mu);
      watches->woken = true;
      if (watches->registered) drop(*watches);
    }
    runner.Go(std::move(next));
  });
  // A signal set already runs its callback right here, so the watches are
  // made without the lock and recorded after.
  const concurrency::Signal::CallbackId on_first = first.OnNotify([woken] { woken.Notify(); });
  const concurrency::Signal::CallbackId on_second = second.OnNotify([woken] { woken.Notify(); });
  std::lock_guard lk(watches->mu);
  watches->first = on_first;
  watches->second = on_second;
  watches->registered = true;
  if (watches->woken) drop(*watches);
}

}  // namespace

void Server::AuthorizeOnceStarted(const std::string& role, const std::string& call_id, const actor::RefPtr& to,
                                  const concurrency::ContextPtr& limit, AuthorizeDone next) {
  zb::Status allowed = CheckAccess(role, call_id, to);
  const concurrency::Signal started = allowed ? concurrency::Signal() : app_->StartDoneFor(to);
  if (allowed || started.IsSet()) {
    next(std::move(allowed), false);
    return;
  }
  // The target is still starting and may register the call before its
  // start ends, as its own cell lets the call wait for: the check is made
  // again then, within the call's time limit.
  WhenEitherSet(*runner_, started, limit->Done(),
                [self = shared_from_this(), role, call_id, to, limit, next = std::move(next)] {
                  next(self->CheckAccess(role, call_id, to), limit->Done().IsSet());
                });
}

void Server::InvokeActorAsync(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate, std::string_view call_id,
                              std::string_view target, std::string_view from, const zs::Any& payload,
                              std::string_view role, std::string_view subject, std::chrono::milliseconds timeout,
                              InvokeDone done, bool binary_reply) {
  if (zb::Status st = CheckAnonymous(anonymous_calls_, role, call_id); !st) {
    done(zb::Fail(st.error()));
    return;
  }
  actor::RefPtr to = ResolveTarget(gate, ServiceOf(call_id), target, from);
  if (!to) {
    done(zb::Fail(MissingTarget(call_id, target)));
    return;
  }
  const std::chrono::milliseconds limit =
      timeout > std::chrono::milliseconds::zero() ? timeout : default_invoke_timeout_;
  auto [deadline_ctx, release] = concurrency::WithTimeout(ctx, limit, *clock_);
  auto pending = std::make_shared<PendingInvoke>(PendingInvoke{
      gate, to, deadline_ctx, release, std::string(call_id), payload, CallHeaders(role, subject, binary_reply),
      fmt::format("invoke {}: gateway timeout after {}", call_id, DurationText(limit)), std::move(done)});
  AuthorizeOnceStarted(
      std::string(role), std::string(call_id), to, deadline_ctx,
      [self = shared_from_this(), pending](zb::Status allowed, bool timed_out) {
        if (timed_out) {
          pending->release();
          pending->done(zb::Fail(zb::Error::Wrap(std::move(pending->timeout_text), kErrGatewayTimeout)));
          return;
        }
        self->StartInvoke(std::move(*pending), std::move(allowed));
      });
}

void Server::StartInvoke(PendingInvoke pending, zb::Status allowed) {
  if (!allowed) {
    pending.release();
    pending.done(zb::Fail(allowed.error()));
    return;
  }
  actor::CallPtr call =
      InvokeAs(pending.gate, pending.to, pending.ctx, pending.call_id, pending.payload, pending.headers);
  if (!call) {
    pending.release();
    pending.done(zb::Fail(kErrInvokeFailed));
    return;
  }
  // The time limit cancels the call, and the first answer (or the
  // cancellation) is read once it is there: no thread waits for either.
  const concurrency::Signal::CallbackId watch = pending.ctx->Done().OnNotify([call] { call->Cancel(); });
  // The callback runs on a job that ends right after it (the reply queue's,
  // a cancel's, or this one when the answer is there already), so the
  // answer is read next on that same thread instead of on a second one
  // woken for it.
  call->WhenReady([runner = runner_, call, deadline_ctx = pending.ctx, release = pending.release, watch,
                   done = std::move(pending.done), timeout_text = std::move(pending.timeout_text)]() mutable {
    const concurrency::DeferGoScope hand_on;
    runner->Go([call, deadline_ctx, release, watch, done = std::move(done), timeout_text = std::move(timeout_text)] {
      zb::Result<std::string> answer = call->RecvRaw();
      deadline_ctx->Done().RemoveOnNotify(watch);
      (void)call->Close();
      release();
      if (!answer && CancelledRead(*call, answer.error())) {
        answer = zb::Fail(zb::Error::Wrap(std::move(timeout_text), kErrGatewayTimeout));
      }
      done(std::move(answer));
    });
  });
}

zb::Result<std::string> Server::InvokeActor(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate,
                                            std::string_view call_id, std::string_view target, std::string_view from,
                                            const zs::Any& payload, std::string_view role, std::string_view subject,
                                            std::chrono::milliseconds timeout) {
  struct Outcome {
    std::mutex mu;
    std::optional<zb::Result<std::string>> answer;  // guarded by mu
    concurrency::Signal ready;
  };
  auto outcome = std::make_shared<Outcome>();
  InvokeActorAsync(ctx, gate, call_id, target, from, payload, role, subject, timeout,
                   [outcome](zb::Result<std::string> answer) {
                     {
                       std::lock_guard lk(outcome->mu);
                       outcome->answer = std::move(answer);
                     }
                     outcome->ready.Notify();
                   });
  outcome->ready.Wait();
  std::lock_guard lk(outcome->mu);
  return std::move(*outcome->answer);
}

zb::Result<actor::CallPtr> Server::BeginSubscription(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate,
                                                     std::string_view call_id, std::string_view target,
                                                     std::string_view from, const zs::Any& payload,
                                                     std::string_view role, std::string_view subject) {
  zb::Result<actor::RefPtr> to = AuthorizedTarget(gate, call_id, target, from, role);
  if (!to) return zb::Fail(to.error());
  actor::CallPtr call = InvokeAs(gate, *to, ctx, call_id, payload, CallHeaders(role, subject));
  if (!call) return zb::Fail(kErrInvokeFailed);
  return call;
}

void Server::BeginSubscriptionAsync(const concurrency::ContextPtr& ctx, const actor::RefPtr& gate,
                                    std::string_view call_id, std::string_view target, std::string_view from,
                                    const zs::Any& payload, std::string_view role, std::string_view subject,
                                    SubscriptionReady ready) {
  if (zb::Status st = CheckAnonymous(anonymous_calls_, role, call_id); !st) {
    ready(zb::Fail(st.error()));
    return;
  }
  actor::RefPtr to = ResolveTarget(gate, ServiceOf(call_id), target, from);
  if (!to) {
    ready(zb::Fail(MissingTarget(call_id, target)));
    return;
  }
  // The stream itself has no time limit; the wait for its target's start
  // has the one of a unary call.
  auto [limit_ctx, release] = concurrency::WithTimeout(ctx, default_invoke_timeout_, *clock_);
  AuthorizeOnceStarted(
      std::string(role), std::string(call_id), to, limit_ctx,
      [self = shared_from_this(), ctx, gate, to, call_id = std::string(call_id), payload,
       headers = CallHeaders(role, subject), release, ready = std::move(ready)](zb::Status allowed, bool) {
        release();
        if (!allowed) return ready(zb::Fail(allowed.error()));
        actor::CallPtr call = self->InvokeAs(gate, to, ctx, call_id, payload, headers);
        if (!call) return ready(zb::Fail(kErrInvokeFailed));
        ready(call);
      });
}

void Server::RunAnswering(const GatewayRequest& request, const GatewayResponse& response) {
  try {
    interceptor_->Answering(request, response);
  } catch (...) {
    // An interceptor cannot break a session or the server.
  }
}

void Server::RunAfter(const concurrency::ContextPtr& ctx, GatewayRequest request, GatewayResponse response) {
  // The answer has been queued by now, and the job that answered ends right
  // after this: the hook runs next on its thread rather than on another one
  // woken beside the connection's write.
  const concurrency::DeferGoScope hand_on;
  runner_->Go([interceptor = interceptor_, ctx, request = std::move(request), response = std::move(response)] {
    try {
      interceptor->After(ctx, request, response);
    } catch (...) {
      // An interceptor cannot break a session or the server.
    }
  });
}

}  // namespace wendrel::gateway
