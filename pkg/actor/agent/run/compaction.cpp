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
  {
    std::lock_guard lock(core.Session().Mutex());
    model = core.Session().Record().Status().Unit.Model;
  }
  prompt.tools = request.RecomputeTurnToolSurface(ctx, model);
  prompt.messages = request.CompileDispatchMessages(ctx);
  return prompt;
}

}  // namespace

compaction::RunHost TurnRequest::CompactionHost(const wa::ContextPtr& ctx) {
  const ModelSlots slots = core_.Slots();
  context::AggregatorRefs& refs = core_.TurnPreparation().aggregators;
  auto target_of = [this, ctx, &refs](const domain::ModelSlot& slot) -> wa::RefPtr {
    if (refs.AggRefCacheEmpty()) refs.RefreshAggRefs(ctx, *core_.Clock());
    return refs.ResolveTarget(slot);
  };

  compaction::RunHost host;
  host.session = &core_.Session();
  host.storage = &core_.Storage();
  host.clock = core_.Clock().get();
  host.agent_id = core_.ActorID();
  host.summary_slot = slots.summary;
  host.primary_slot = slots.primary;
  host.kind_config = [this, ctx] { return host_.FetchAgentKindConfig(ctx); };
  host.resolve_target = [this, ctx, &refs,
                         target_of](const domain::ModelSlot& slot) -> zb::Result<compaction::ModelTarget> {
    wa::RefPtr aggregator = target_of(slot);
    if (aggregator == nullptr) return zb::Fail(zb::Error(std::string(kErrNoSlotAggregator)));
    std::optional<domain::ModelUnit> unit = context::SlotFirstUnitResolved(ctx, *core_.Clock(), refs, slot);
    if (!unit) return zb::Fail(zb::Error(std::string(kErrNoSlotUnit)));
    return compaction::ModelTarget{std::move(aggregator), std::move(*unit)};
  };
  host.unit_window = [this, ctx, &refs, primary = slots.primary](const domain::ModelUnit& unit) {
    return context::ResolveUnitMaxContextLength(ctx, *core_.Clock(), refs, primary, core_.TurnPreparation().warnings, unit.Model,
                                                unit.Provider, unit.ThinkLevel);
  };
  // The instructions, tools and hot context are not compiled for the
  // estimate yet: it counts the summaries and steps.
  host.layout_texts = {};
  {
    compaction::ProbeHost probe;
    probe.title = core_.Title();
    {
      std::lock_guard lock(core_.Session().Mutex());
      probe.status_unit = core_.Session().Record().Status().Unit;
    }
    probe.primary = slots.primary;
    probe.primary_target = [target_of, primary = slots.primary] { return target_of(primary); };
    probe.prompt = [this, ctx] { return NextDispatchPrompt(*this, core_, ctx).value_or(compaction::ProbePrompt{}); };
    probe.clock = core_.Clock().get();
    host.probe = [ctx, probe](std::string_view turn_id) { return compaction::ProbePromptTokens(ctx, probe, turn_id); };
  }
  DreamServices& dreams = services_->dreams != nullptr ? *services_->dreams : static_cast<DreamServices&>(host_);
  host.force_dream = [&dreams, ctx](std::string_view turn_id) { (void)dreams.MaybeStartMemorySleep(ctx, turn_id, true); };
  return host;
}

zb::Status TurnRequest::CompactAsStep(const wa::ContextPtr& ctx, std::string_view turn_id, std::string_view trigger,
                                std::string_view step_id) {
  return compaction::CompactAsStep(ctx, CompactionHost(ctx), turn_id, trigger, step_id);
}

zb::Status TurnRequest::HandleCompact(const wa::ContextPtr& ctx, const compaction::CompactReq& req) {
  return compaction::HandleCompact(ctx, CompactionHost(ctx), req);
}

}  // namespace quillnest::agent
