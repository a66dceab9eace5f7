// The pool's calls to the manager, its provider streams and its reports
// (provider_session.h).
#include "pkg/actor/aiaggregator/core/provider_session.h"

#include <optional>

#include "pkg/actor/aiaggregator/core/reply.h"
#include "pkg/actor/aiaggregator/reports/reports.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/openai.h"
#include "pkg/util/url_secrets.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

ProviderSession::ProviderSession(llmclient::Registry protocols) : registry_(std::move(protocols)) {}

// Until this has run, CallManager returns an error and Tell drops its call, as both test the
// binding first.
void ProviderSession::Bind(Binding b) {
  b_ = std::move(b);
  native_tools_ = nativetools::NewDefaultRegistry();
}

wc::Clock& ProviderSession::Clock() const { return b_.clock ? *b_.clock : wc::RealClock(); }

// Blocks the calling task in Final until the answer or the timeout. Invoke and Final share one
// context, so the limit covers both together, not each of them.
Result<zs::Any> ProviderSession::CallManager(std::string_view call_id, const zs::Any& payload,
                                             std::chrono::nanoseconds timeout) {
  if (!b_.manager || !b_.lifecycle) return zb::Fail(zb::Error("aiaggregator: not started"));
  // The context comes from the lifecycle and not from a caller, so cancelling a dispatch does not
  // cut this wait short; only the timeout or the lifecycle bounds it.
  auto [ctx, cancel] = wc::WithTimeout(b_.lifecycle, timeout, Clock());
  Result<wa::CallPtr> call = b_.manager->Invoke(ctx, call_id, payload);
  if (!call) {
    cancel();
    return zb::Fail(call.error());
  }
  // The answer is taken before Close and cancel; cancelling first would end the very call being
  // waited for.
  Result<zs::Any> v = (*call)->Final(ctx);
  (void)(*call)->Close();
  cancel();
  return v;
}

// A null target or an unbound session drops the call silently, and a failed Invoke is ignored as
// well, so the reports built on this have no error to pass on.
void ProviderSession::Tell(const wa::RefPtr& to, std::string_view call_id, const zs::Any& payload) {
  if (!to || !b_.lifecycle) return;
  // Not cancelled here: that could end the call before it is delivered.
  // The time limit releases it.
  auto [ctx, cancel] = wc::WithTimeout(b_.lifecycle, kManagerCallTimeout, Clock());
  (void)cancel;
  if (Result<wa::CallPtr> call = to->Invoke(ctx, call_id, payload); call) (void)(*call)->Close();
}

Result<std::string> ProviderSession::ResolveUnitToken(const CallableUnit& unit) {
  // An empty token is a success here, not an error: a unit without a provider goes on to open with
  // no key.
  if (unit.ProviderName.empty()) return std::string();
  Result<zs::Any> v =
      CallManager(aimanager::kCallProviderResolveToken, domain::AIManagerProviderResolveTokenReq{unit.ProviderName});
  if (!v) {
    // Names the provider, unlike the decode error below, so the two failures can be told apart by
    // their text.
    return zb::Fail(
        zb::Wrapf(v.error(), "resolve token for provider {}: {}", zb::Quote(unit.ProviderName), v.error().Text()));
  }
  Result<domain::AIManagerProviderResolveTokenResp> r = DecodeValue<domain::AIManagerProviderResolveTokenResp>(*v);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "resolve token: {}", r.error().Text()));
  return std::move(r->AuthToken);
}

namespace {

// What an open needs before it reaches the service: the client, the
// request and the provider gate's slot.
struct Prepared {
  llmclient::ClientPtr client;
  llmclient::Request request;
  // Whoever ends the attempt has to call this, on a failed open as well as after the stream.
  llmclient::ProviderGate::Release release;
};

// The key, a client, the request and a gate slot for one attempt.
Result<Prepared> PrepareOpen(ProviderSession& session, const llmclient::Registry& registry, const wa::LoggerPtr& log,
                             const wc::ContextPtr& ctx, const CallableUnit& unit,
                             const domain::SendSessionMessageReq& req,
                             const std::function<llmclient::Request()>& build) {
  // The key comes first because the client is built with it; a failure here ends the attempt
  // before build has run or a slot was asked for.
  Result<std::string> token = session.ResolveUnitToken(unit);
  if (!token) return zb::Fail(token.error());
  // Each attempt's debug lines cost a dozen values and a copy of the gate's
  // table; they are built only where debug lines are kept.
  const bool debug = log && log->Enabled(wa::kLevelDebug);
  // The key shows only as hasToken and the endpoint goes through MaskURLSecrets; logging either
  // one raw could put a credential in the log.
  if (debug) {
    log->Debug("aiaggregator: dispatch", {"session", req.SessionID, "intent", req.Title, "unit", unit.Model, "endpoint",
                                          util::MaskURLSecrets(unit.Endpoint), "provider", unit.ProviderName,
                                          "protocol", unit.Protocol, "hasToken", !token->empty()});
  }
  // No per-client limit: the provider gate alone bounds concurrency.
  Result<llmclient::ClientPtr> client =
      llmclient::NewClient(&registry, unit.Protocol, unit.Endpoint, *token, unit.Proxy, 0);
  if (!client) return zb::Fail(client.error());
  // Runs before the slot is acquired, so the request does not reflect anything that changes while
  // the attempt waits at the gate.
  llmclient::Request request = build();
  llmclient::ProviderGate& gate = llmclient::DefaultProviderGate();
  if (debug) {
    llmclient::ProviderUsage use;
    // A provider missing from the table logs the default usage. The figures are read apart from
    // Acquire, so they may be out of date by the time it runs.
    if (auto snap = gate.Snapshot(); snap.contains(unit.ProviderName)) use = snap.at(unit.ProviderName);
    log->Debug("aiaggregator: dispatch gate.Acquire BEGIN", {"provider", unit.ProviderName, "unit", unit.ID, "session",
                                                             req.SessionID, "inflight", use.inflight, "max", use.max});
  }
  // Last of the steps that can fail, so no error return in this function has a slot to give back.
  // A new step that can fail belongs above it, or must call the release itself.
  Result<llmclient::ProviderGate::Release> release = gate.Acquire(ctx, unit.ProviderName);
  if (!release) {
    // Not tied to debug: a refused slot is logged as a warning even where debug lines are dropped.
    if (log) {
      log->Warn("aiaggregator: dispatch gate.Acquire FAILED",
                {"provider", unit.ProviderName, "error", release.error().Text()});
    }
    return zb::Fail(release.error());
  }
  if (debug)
    log->Debug("aiaggregator: dispatch gate.Acquire GRANTED", {"provider", unit.ProviderName, "unit", unit.ID});
  return Prepared{std::move(*client), std::move(request), std::move(*release)};
}

}  // namespace

Result<OpenStream> ProviderSession::Open(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                         const domain::SendSessionMessageReq& req,
                                         const std::function<llmclient::Request()>& build) {
  // Without an actor context the logger is null, which PrepareOpen checks before each use.
  const wa::LoggerPtr log = b_.actor_ctx ? b_.actor_ctx->Logger() : nullptr;
  Result<Prepared> p = PrepareOpen(*this, registry_, log, ctx, unit, req, build);
  if (!p) return zb::Fail(p.error());
  Result<llmclient::StreamPtr> stream = p->client->Stream(ctx, std::move(p->request));
  if (!stream) {
    // PrepareOpen succeeded, so a slot is held; without this call each failed open would leave one
    // taken.
    p->release();
    return zb::Fail(stream.error());
  }
  // The slot leaves together with the stream, so the gate counts a stream until its holder
  // releases it, not just while it opens.
  return OpenStream{std::move(*stream), std::move(p->release)};
}

// The key lookup, build and the gate's Acquire still run on the calling task, and the lookup alone
// may take up to 15 s. Only the service's answer comes through the callback.
void ProviderSession::OpenAsync(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                const domain::SendSessionMessageReq& req,
                                const std::function<llmclient::Request()>& build, OpenDone done) {
  const wa::LoggerPtr log = b_.actor_ctx ? b_.actor_ctx->Logger() : nullptr;
  Result<Prepared> p = PrepareOpen(*this, registry_, log, ctx, unit, req, build);
  // Calls done before OpenAsync returns, so a caller must not hold a lock that done takes too.
  if (!p) return done(zb::Fail(p.error()));
  llmclient::ClientPtr client = p->client;
  // The client is kept until its open has answered.
  client->StreamAsync(
      ctx, std::move(p->request),
      [client, release = std::move(p->release), done = std::move(done)](Result<llmclient::StreamPtr> stream) mutable {
        if (!stream) {
          // Given back before done hears of the failure, so a done that starts the next attempt at
          // once does not compete with its own old slot.
          release();
          return done(zb::Fail(stream.error()));
        }
        done(OpenStream{std::move(*stream), std::move(release)});
      });
}

void ProviderSession::ReportProviderSuccess(const std::string& provider) {
  if (provider.empty()) return;
  // Success travels in the failure request type with only the provider's name filled in; the call
  // id is what tells the manager which of the two it is.
  aimanager::ReportProviderFailureReq req;
  req.ProviderName = provider;
  Tell(b_.manager, aimanager::kCallProviderReportSuccess, req);
}

void ProviderSession::ReportProviderAssign(const std::string& agent_id, const std::string& slot_kind,
                                           const std::string& provider) {
  // The slot kind is not checked, so an assignment with an empty one is still sent.
  if (agent_id.empty() || provider.empty()) return;
  aimanager::ProviderAssignReq req;
  req.AgentID = agent_id;
  req.SlotKind = slot_kind;
  req.ProviderName = provider;
  Tell(b_.manager, aimanager::kCallProviderAssign, req);
}

void ProviderSession::ReportStructuredFailure(const CallableUnit& unit, const Error& err) {
  if (unit.ProviderName.empty()) return;
  Tell(b_.manager, aimanager::kCallProviderReportFailure, StructuredFailure(unit, err));
}

// Returns the cached reference while its id can still be looked up, and otherwise finds the
// service again by name.
Result<wa::RefPtr> ProviderSession::ResolveOracleRef() {
  if (!b_.actor_ctx) return zb::Fail(zb::Error(std::string(kErrActorContextUnavailable)));
  // Covers both the check and the replacement, so two threads that find the reference stale do not
  // overwrite it at the same time.
  std::lock_guard lk(oracle_mu_);
  if (oracle_ref_ && b_.actor_ctx->LookupID(oracle_ref_->ID())) return oracle_ref_;
  // Replaces the stale reference even when nothing is found; the null left behind makes the next
  // report look again.
  oracle_ref_ = b_.actor_ctx->LookupService(kOracleServiceName);
  if (oracle_ref_) return oracle_ref_;
  return zb::Fail(zb::Error(std::string(kErrOracleUnavailable)));
}

void ProviderSession::ReportOracleDiagnostic(const CallableUnit& unit, const Error& err,
                                             const llmclient::StreamOpenClassification& c) {
  if (unit.ProviderName.empty()) return;
  domain::OracleReportDiagnosticReq d = BuildDiagnostic(unit, err, c);
  Result<wa::RefPtr> oracle = ResolveOracleRef();
  if (!oracle) {
    // A missing actor context is itself one of the reasons the lookup fails, so it has to be
    // tested before the logger is reached.
    if (b_.actor_ctx) {
      b_.actor_ctx->Logger()->Debug("aiaggregator: resolve oracle ref failed", {"error", oracle.error().Text()});
    }
    return;
  }
  Tell(*oracle, kCallOracleReportDiagnostic, std::move(d));
}

void ProviderSession::SubmitStatsRecord(const wa::PureContextPtr& ctx, const CallableUnit& unit, const Error* err,
                                        const domain::SendSessionMessageReq& req,
                                        const llmclient::RequestTelemetry& telemetry) {
  // The statistics service refuses records without a workspace.
  if (req.WorkspaceID.empty() || !ctx) return;
  domain::AIStatsRecord record = BuildStatsRecord(unit, err, req, telemetry, Clock().Now());
  // Copied out first, because the record is moved into the event and the log line below still
  // needs its id.
  const std::string id = record.ID;
  if (Status st = ctx->EmitEvent(kEventStatsRecord, std::move(record)); !st) {
    ctx->Logger()->Debug("aiaggregator: emit stats record event failed", {"error", st.error().Text(), "id", id});
  }
}

}  // namespace quillnest::aiaggregator
