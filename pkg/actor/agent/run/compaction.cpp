// A compaction run of the session a turn's requests send: the slots,
// aggregators, windows, token probe and storage it reads, bound to one
// call's context.
#include <mutex>
#include <optional>

#include "pkg/actor/agent/compaction/compact_turn.h"
#include "pkg/actor/agent/compaction/run.h"
#include "pkg/actor/agent/compaction/token_probe.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/context/unit_window.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/run/run_host.h"
#include "pkg/actor/agent/run/turn_request.h"
#include "pkg/actor/agent/run/turn_services.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kErrNoSlotAggregator = "no aggregator serves the slot";
constexpr std::string_view kErrNoSlotUnit = "no model unit for the slot";

// The prompt the next dispatch of a turn would send, which the token probe
// has the provider count: the agent's system prompt (instructions and full
// hot context with their cache mark), its tool surface for the live unit's
// model and its dispatch messages.
std::optional<compaction::ProbePrompt> NextDispatchPrompt(TurnRequest& request, AgentCore& core,
                                                          const wa::ContextPtr& ctx) {
  context::NextPrompt next = context::AssembleNextPrompt(ctx, request.PromptContext(ctx));
  compaction::ProbePrompt prompt;
  prompt.system = std::move(next.system);
  prompt.system_blocks = std::move(next.system_blocks);
  std::string model;
  model = core.Session().Read(
      [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Status().Unit.Model; });
  prompt.tools = request.RecomputeTurnToolSurface(ctx, model);
  prompt.messages = domain::Copies(request.CompileDispatchMessages(ctx));
  return prompt;
}

}  // namespace

// One compaction call's view of the agent: the slots as the call began,
// the aggregators, windows and token probe for the call's context.
class TurnRequest::CompactionCall final : public compaction::RunPort, public compaction::ProbePort {
 public:
  CompactionCall(TurnRequest& request, const wa::ContextPtr& ctx)
      : request_(request), core_(request.core_), ctx_(ctx), slots_(core_.Slots()) {
    probe_.title = core_.Title();
    probe_.status_unit = core_.Session().Read(
        [](const session::SessionRecord& rec, const session::DocumentState&) { return rec.Status().Unit; });
    probe_.primary = slots_.primary;
    probe_.port = this;
    probe_.clock = core_.Clock().get();
  }

  compaction::RunHost Host() {
    compaction::RunHost host;
    host.session = &core_.Session();
    host.storage = &core_.Storage();
    host.clock = core_.Clock().get();
    host.agent_id = core_.ActorID();
    host.summary_slot = slots_.summary;
    host.primary_slot = slots_.primary;
    host.port = this;
    return host;
  }

  // compaction::RunPort.
  domain::AgentKindConfig KindConfig() override { return request_.host_.FetchAgentKindConfig(ctx_); }
  zb::Result<compaction::ModelTarget> ResolveTarget(const domain::ModelSlot& slot) override {
    wa::RefPtr aggregator = TargetOf(slot);
    if (aggregator == nullptr) return zb::Fail(zb::Error(std::string(kErrNoSlotAggregator)));
    std::optional<domain::ModelUnit> unit = context::SlotFirstUnitResolved(ctx_, *core_.Clock(), Refs(), slot);
    if (!unit) return zb::Fail(zb::Error(std::string(kErrNoSlotUnit)));
    return compaction::ModelTarget{std::move(aggregator), std::move(*unit)};
  }
  std::int32_t UnitWindow(const domain::ModelUnit& unit) override {
    return context::ResolveUnitMaxContextLength(ctx_, *core_.Clock(), Refs(), slots_.primary,
                                                core_.TurnPreparation().warnings, unit.Model, unit.Provider,
                                                unit.ThinkLevel);
  }
  // The instructions, tools and hot context are not compiled for the
  // estimate yet: it counts the summaries and steps (the default layout).
  std::optional<zb::Result<std::int64_t>> ProbeTokens(std::string_view turn_id) override {
    return compaction::ProbePromptTokens(ctx_, probe_, turn_id);
  }
  void ForceDream(std::string_view turn_id) override {
    DreamServices& dreams = request_.services_->dreams != nullptr ? *request_.services_->dreams
                                                                  : static_cast<DreamServices&>(request_.host_);
    (void)dreams.MaybeStartMemorySleep(ctx_, turn_id, true);
  }

  // compaction::ProbePort.
  wa::RefPtr PrimaryTarget() override { return TargetOf(slots_.primary); }
  compaction::ProbePrompt Prompt() override {
    return NextDispatchPrompt(request_, core_, ctx_).value_or(compaction::ProbePrompt{});
  }

 private:
  context::AggregatorRefs& Refs() { return core_.TurnPreparation().aggregators; }
  wa::RefPtr TargetOf(const domain::ModelSlot& slot) {
    if (Refs().AggRefCacheEmpty()) Refs().RefreshAggRefs(ctx_, *core_.Clock());
    return Refs().ResolveTarget(slot);
  }

  TurnRequest& request_;
  AgentCore& core_;
  const wa::ContextPtr& ctx_;
  const ModelSlots slots_;
  compaction::ProbeHost probe_;
};

zb::Status TurnRequest::CompactAsStep(const wa::ContextPtr& ctx, std::string_view turn_id, std::string_view trigger,
                                      std::string_view step_id) {
  CompactionCall call(*this, ctx);
  return compaction::CompactAsStep(ctx, call.Host(), turn_id, trigger, step_id);
}

zb::Status TurnRequest::HandleCompact(const wa::ContextPtr& ctx, const compaction::CompactReq& req) {
  CompactionCall call(*this, ctx);
  return compaction::HandleCompact(ctx, call.Host(), req);
}

}  // namespace quillnest::agent
