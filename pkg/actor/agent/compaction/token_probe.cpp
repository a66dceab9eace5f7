// The prompt token probe.
#include "pkg/actor/agent/compaction/token_probe.h"

#include <fmt/format.h>

#include <mutex>

#include "pkg/actor/agent/compaction/result_slot.h"
#include "pkg/panicprobe/safe_go.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::compaction {

namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Puts the prefix before the cause's text and keeps the cause wrapped inside the new error.
zb::Error ProbeError(std::string_view prefix, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format("{}{}", prefix, cause.Text()), cause);
}

}  // namespace

// The status unit wins and needs only a model. Otherwise the first candidate of kind "unit" with
// both a model and a provider is taken; a candidate with a model but no provider is passed over.
std::optional<domain::ModelUnit> ProbeUnit(const ProbeHost& host) {
  if (host.status_unit && !host.status_unit->Model.empty()) return host.status_unit;
  for (const domain::ModelRef& ref : host.primary.Candidates) {
    if (ref.Kind == "unit" && ref.Unit && !ref.Unit->Model.empty() && !ref.Unit->Provider.empty()) return ref.Unit;
  }
  return std::nullopt;
}

zb::Result<std::int64_t> ProbePromptTokens(const std::shared_ptr<wa::PureContext>& ctx, const ProbeHost& host,
                                           std::string_view session_id) {
  const std::optional<domain::ModelUnit> unit = ProbeUnit(host);
  if (!unit) return zb::Fail(zb::Error(std::string(kErrProbeNoUnit)));
  const wa::RefPtr target = host.port->PrimaryTarget();
  if (target == nullptr) {
    return zb::Fail(ProbeError("probe: aggregator not available: ", zb::Error(std::string(kErrProbeNoAggregator))));
  }
  const wa::PlannerPtr planner = ctx->Planner();
  if (planner == nullptr) return zb::Fail(zb::Error(std::string(kErrProbeNoPlanner)));

  // The prompt is asked for only after unit, target and planner are known, so a probe that cannot
  // run does not build one.
  ProbePrompt prompt = host.port->Prompt();
  domain::SendSessionMessageReq req;
  req.SessionID = std::string(session_id);
  req.Unit = unit;
  req.Title = host.title;
  req.System = std::move(prompt.system);
  req.SystemBlocks = std::move(prompt.system_blocks);
  req.Messages = std::move(prompt.messages);
  req.Tools = std::move(prompt.tools);

  // The wait ends at kProbeLimit on the host's clock or with the actor's lifecycle, whichever is
  // first. From here on every return has to call release.
  auto [deadline, release] = wc::WithTimeout(ctx->Lifecycle(), kProbeLimit, *host.clock);
  zb::Result<wa::NodePtr> planned = planner->Plan(target, kProbeTokensCall, zs::Any(std::move(req)));
  if (!planned) {
    release();
    return zb::Fail(ProbeError("probe: plan: ", planned.error()));
  }
  const wa::NodePtr node = *planned;
  if (auto st = node->Start(deadline); !st) {
    release();
    return zb::Fail(ProbeError("probe: start: ", st.error()));
  }

  // Shared with the receiving task, which may still put its result after the deadline has let this
  // function return.
  auto slot = std::make_shared<ResultSlot<std::int64_t>>();
  panicprobe::SafeGo(ctx, std::string(kProbeRecvTask), [node, slot] {
    zb::Result<zs::Any> reply = node->Result();
    if (!reply) {
      slot->Put(zb::Fail(reply.error()));
    } else if (const auto* resp = reply->Get<domain::ProbeTokensResp>()) {
      // Cached prompt tokens are reported apart from the input tokens, so all three are added: 10
      // input, 900 read from the cache and 90 written to it make a prompt of 1000.
      const std::int64_t n =
          resp->Usage.InputTokens + resp->Usage.CacheReadInputTokens + resp->Usage.CacheCreationInputTokens;
      // A sum of zero is an error, not a size, so a caller never receives 0 as a successful count.
      if (n > 0) {
        slot->Put(n);
      } else {
        slot->Put(zb::Fail(zb::Error(std::string(kErrProbeZeroTokens))));
      }
    } else {
      slot->Put(zb::Fail(zb::Errorf("probe: unexpected response type {}", reply->TypeName())));
    }
  });

  wc::Select({slot->ready, deadline->Done()});
  // The slot is checked whichever signal ended the wait, so a reply that arrives together with the
  // deadline is still used.
  std::optional<zb::Result<std::int64_t>> got = slot->Take();
  zb::Result<std::int64_t> out = zb::Fail(zb::Error("probe: timeout"));
  if (got) {
    out = std::move(*got);
  } else {
    const zb::Error cause = deadline->Err().value_or(wc::kDeadlineExceeded);
    out = zb::Fail(ProbeError("probe: timeout: ", cause));
  }
  // Runs for a reply and a time-out alike. The statuses of stopping and destroying are dropped, so
  // they cannot replace the probe's own result.
  release();
  (void)node->Stop();
  if (const wa::RefPtr ref = node->Ref()) (void)ctx->Destroy(ref);
  return out;
}

}  // namespace quillnest::agent::compaction
