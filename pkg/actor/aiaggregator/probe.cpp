// Token probes: one request to one unit of the pool, asking for a single
// output token, to learn how many prompt tokens the provider itself counts.
// No failover, no retry and no usage record; stream failures count against
// the unit's health as a dispatch's do.
#include <fmt/format.h>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/internal/pool.h"
#include "pkg/actor/aiaggregator/internal/provider_session.h"
#include "pkg/actor/aiaggregator/wrap.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/context.h"

namespace quillnest::aiaggregator {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace lk = llmclient::kind;

namespace {

// Covers the wait for the provider gate and the stream together, as both run under the one
// context. Selecting the unit and resolving its token happen before the clock starts.
constexpr std::chrono::seconds kProbeTimeout{30};

}  // namespace

Result<domain::ProbeTokensResp> Pool::HandleProbeTokens(const wc::ContextPtr& call,
                                                         const domain::SendSessionMessageReq& req) {
  EnsureConfigLoaded();
  Result<CallableUnit> unit = SelectUnit(SelectionFor(req));
  if (!unit) return zb::Fail(WrapCause(fmt::format("{}: strategy select", kCallProbeTokens), unit.error()));
  Result<std::string> token = ResolveUnitToken(*unit);
  if (!token) return zb::Fail(WrapCause(kCallProbeTokens, token.error()));
  Result<llmclient::ClientPtr> client =
      llmclient::NewClient(&session_->Protocols(), unit->Protocol, unit->Endpoint, *token, unit->Proxy, 0);
  if (!client) return zb::Fail(WrapCause(kCallProbeTokens, client.error()));
  llmclient::Request request = BuildLLMRequest(*unit, req);
  // The request is built as for a normal message and then cut down: one output token, no thinking
  // budget and no reasoning effort. These overrides must come after BuildLLMRequest, and before
  // the request is moved into Stream.
  request.max_tokens = 1;
  request.thinking_budget = 0;
  request.reasoning_effort.clear();

  // Bounded by its own time limit and ended as well when the caller gives
  // up on the call.
  auto [ctx, cancel] = wc::WithTimeout(call ? call : lifecycle_, kProbeTimeout, Clock());
  // A shared_ptr runs its deleter even when it holds null, which makes it a scope guard here. The
  // guards unwind in reverse order on every return: the stream is closed, then the gate slot
  // released, then the context cancelled.
  const std::shared_ptr<void> end_ctx(nullptr, [c = cancel](void*) { c(); });
  Result<llmclient::ProviderGate::Release> release = llmclient::DefaultProviderGate().Acquire(ctx, unit->ProviderName);
  if (!release) return zb::Fail(WrapCause(fmt::format("{}: provider gate", kCallProbeTokens), release.error()));
  const std::shared_ptr<void> end_slot(nullptr, [r = *release](void*) { r(); });
  Result<llmclient::StreamPtr> stream = (*client)->Stream(ctx, std::move(request));
  if (!stream) {
    // Failures before this point (selection, token, client, gate) return without being reported
    // here as stream failures.
    ApplyStreamOpenFailure(&*unit, &stream.error(), llmclient::ClassifyStreamOpenError(&stream.error()));
    return zb::Fail(WrapCause(fmt::format("{}: stream open", kCallProbeTokens), stream.error()));
  }
  llmclient::Stream* s = stream->get();
  const std::shared_ptr<void> end_stream(nullptr, [s](void*) { (void)s->Close(); });
  while (std::optional<llmclient::Event> ev = s->Events().Pop()) {
    if (ev->kind == lk::kError) {
      // An error event may carry no error, and the classifier and the reply both need one.
      const Error err = ev->err ? *ev->err : llmclient::ErrStreamClosedUnexpectedly;
      ApplyStreamOpenFailure(&*unit, &err, llmclient::ClassifyStreamOpenError(&err));
      return zb::Fail(WrapCause(fmt::format("{}: stream", kCallProbeTokens), err));
    }
    // Other events are skipped. The first usage event ends the probe, and the rest of the stream
    // is left unread for the guard to close.
    if (ev->kind != lk::kUsage || !ev->usage) continue;
    llmclient::RecordSuccess(unit->ProviderName, unit->Model);
    domain::ProbeTokensResp out;
    out.Usage.InputTokens = ev->usage->input_tokens;
    out.Usage.OutputTokens = ev->usage->output_tokens;
    out.Usage.TotalTokens = ev->usage->total_tokens;
    out.Usage.CacheCreationInputTokens = ev->usage->cache_creation_input_tokens;
    out.Usage.CacheReadInputTokens = ev->usage->cache_read_input_tokens;
    return out;
  }
  // The queue ended without an error event, so the provider is reported as working, but the caller
  // still gets an error because there are no counts to return.
  ReportProviderSuccess(unit->ProviderName);
  return zb::Fail(zb::Error(fmt::format("{}: no usage event received", kCallProbeTokens)));
}

}  // namespace quillnest::aiaggregator
