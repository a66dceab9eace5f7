// The configuration wing's handlers: the model slots, the title the
// workspace gives and the thinking levels, over the core's slots, session
// and status push.
#include "pkg/actor/agent/config/config_wing.h"

#include <map>
#include <optional>
#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/context/unit_window.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/prompt_seam.h"
#include "pkg/actor/agent/core/mode_title.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/status.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Turns three configuration calls into changes of the agent core and its session. HandlerFor picks
// the method for a call id, and the two writers share one pattern: change the session in memory,
// save the document, and undo the change if the save is refused. The status push follows a
// successful save, so the workspace is not told of a title or level that was taken back. Model
// slots stand apart: they are set on the core and stay set even when the title in the same request
// fails.
constexpr std::string_view kCallAgentConfigure = "agent_configure";
constexpr std::string_view kCallThinkingGetRegistry = "thinking_get_registry";
constexpr std::string_view kCallThinkingSetLevel = "thinking_set_level";
constexpr std::string_view kThinkingLevelEvent = "thinking_level";
constexpr std::string_view kLogReconfigured = "agent: reconfigured slots";
constexpr std::string_view kKeySep = "::";

// The event's payload: the unit and the level as the request gave them.
struct ThinkingLevelEvent {
  domain::ModelUnit Unit;
  domain::ThinkingLevel Level;
};
ZARVO_RECORD(ThinkingLevelEvent, "agent", ZARVO_FIELD(Unit, "Unit", R"(json:"Unit")"),
             ZARVO_FIELD(Level, "Level", R"(json:"Level")"));

}  // namespace

zb::Status ConfigWing::HandleConfigure(const wa::ContextPtr& ctx, const domain::AgentConfigureReq& req) {
  // What derives from the configuration is fetched or built again.
  core_.DropCachedKindConfig();
  prompt_.ForgetPrompt(true);
  core_.Mounted().Invalidate(ctx);

  // Starts from empty slots instead of the current ones, so the request is a full replacement: one
  // that carries only Fast leaves primary, execution, review and summary empty.
  ModelSlots next;
  if (req.Primary) next.primary = *req.Primary;
  if (req.Fast) next.fast = *req.Fast;
  if (req.Execution) next.execution = *req.Execution;
  if (req.Review) next.review = *req.Review;
  if (req.Summary) next.summary = *req.Summary;

  // Must run before SetSlots, because the current unit is read from the slots about to be
  // replaced. Provider and model both count: going from model m at provider p to m at provider q
  // is a change, while a new primary without a concrete unit or with an empty model leaves the
  // running turn on its unit.
  if (core_.TurnEngine()) {
    const std::optional<domain::ModelUnit> current = FirstConcreteUnit(core_.Slots().primary);
    const std::optional<domain::ModelUnit> wanted = FirstConcreteUnit(next.primary);
    if (wanted && !wanted->Model.empty() &&
        (!current || current->Model != wanted->Model || current->Provider != wanted->Provider)) {
      core_.SetPendingChangeUnit(*wanted);
    }
  }
  // Counted here because next is moved into the core below and the log line comes later.
  const auto primary_cands = static_cast<std::int64_t>(next.primary.Candidates.size());
  const auto fast_cands = static_cast<std::int64_t>(next.fast.Candidates.size());
  core_.SetSlots(std::move(next));

  std::optional<zb::Error> refused;
  if (!req.Title.empty()) {
    const std::string title = LimitTitle(req.Title);
    // An empty result means there is nothing to save or push. The comparison uses the limited
    // title, so a long title that is cut down to the present one counts as unchanged.
    if (std::optional<std::string> before = core_.Session().Retitle(title)) {
      if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
        core_.Session().TakeBackRetitle(title, std::move(*before));
        // Kept instead of returned, so that the log line and the refresh of the pool references
        // still happen for the slots that are already in place.
        refused = ChangeNotSaved(kPrefixAgentConfigure, saved.error());
      } else {
        core_.TakeSnapshot();
        core_.NotifyWorkspaceStatus(ctx);
      }
    }
  }
  ctx->Logger()->Info(kLogReconfigured, {"primaryCands", primary_cands, "fastCands", fast_cands});
  core_.TurnPreparation().aggregators.RefreshAggRefs(ctx, *core_.Clock());
  // The slots live with the workspace, not in the document: only the title
  // is taken back.
  if (refused) return zb::Fail(std::move(*refused));
  return {};
}

domain::GetThinkingRegistryResp ConfigWing::ThinkingRegistry() const {
  // The lambda returns the map by value, so the copy is made inside Read and the loop below works
  // on it without holding the session. Being a std::map, it gives the entries in key order.
  const std::map<std::string, domain::ThinkingLevel> registry = core_.Session().Read(
      [](const session::SessionRecord&, const session::DocumentState& doc) { return doc.thinking_registry; });
  domain::GetThinkingRegistryResp resp;
  for (const auto& [key, level] : registry) {
    // Splits at the first separator: "p::m::x" gives provider "p" and model "m::x". The key "::"
    // of an empty unit splits at 0 and still yields an entry with both names empty; a key with no
    // separator is skipped.
    const std::size_t sep = key.find(kKeySep);
    if (sep == std::string::npos) continue;
    domain::ThinkingRegistryEntry e;
    e.Unit.Provider = key.substr(0, sep);
    e.Unit.Model = key.substr(sep + kKeySep.size());
    e.Level = level;
    resp.Entries.push_back(std::move(e));
  }
  return resp;
}

zb::Result<domain::ThinkingLevel> ConfigWing::HandleThinkingSetLevel(const wa::ContextPtr& ctx,
                                                                     const domain::SetThinkingLevelReq& req) {
  // Stored as given, without validation; an empty unit has the key "::".
  const std::string key = context::ThinkingRegistryKey(req.Unit.Provider, req.Unit.Model);
  // One call stores the level and hands back both the previous level, needed for the undo, and the
  // unit of the turn, needed to tell whether this level is in use.
  const auto [before, turn_unit] = core_.Session().SetThinkingLevel(key, req.Level);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    core_.Session().TakeBackThinkingLevel(key, req.Level, before);
    return zb::Fail(ChangeNotSaved(kPrefixThinkingSetLevel, saved.error()));
  }
  const std::optional<domain::ModelUnit> primary =
      context::SlotFirstUnitResolved(ctx, *core_.Clock(), core_.TurnPreparation().aggregators, core_.Slots().primary);
  auto same = [&](const domain::ModelUnit& u) { return u.Model == req.Unit.Model && u.Provider == req.Unit.Provider; };
  // A turn unit with a model decides alone; the primary slot counts only when there is none. With
  // turn unit p/m1 and primary p/m2, setting a level for p/m2 is saved but leaves the active level
  // as it is.
  const bool in_use = turn_unit.Model.empty() ? primary && same(*primary) : same(turn_unit);
  if (in_use) {
    core_.SetActiveThinkLevel(req.Level.Mode);
    core_.NotifyWorkspaceStatus(ctx);
  }
  // Not a declared event kind: a bus that refuses it loses nothing else.
  (void)ctx->EmitEvent(kThinkingLevelEvent, zs::Any(ThinkingLevelEvent{req.Unit, req.Level}));
  return req.Level;
}

std::string ConfigWing::ActiveThinkLevelString(const wa::PureContextPtr& ctx) {
  // A level set on the core wins without a look at the registry.
  if (std::string level = core_.ActiveThinkLevel(); !level.empty()) return level;
  // Unit and registry come from one call, so they belong to the same moment of the session.
  auto [unit, registry] = core_.Session().LiveUnitAndThinking();
  if (unit.Model.empty()) {
    std::optional<domain::ModelUnit> primary =
        context::SlotFirstUnitResolved(ctx, *core_.Clock(), core_.TurnPreparation().aggregators, core_.Slots().primary);
    if (primary) unit = std::move(*primary);
  }
  // Without this stop an unknown unit would be looked up by a key with no model, and a level
  // stored for such a unit could be reported.
  if (unit.Model.empty()) return {};
  auto it = registry.find(context::ThinkingRegistryKey(unit.Provider, unit.Model));
  return it == registry.end() ? std::string() : it->second.Mode;
}

// The returned handlers capture this, so the wing has to outlive their registration. The registry
// read takes a pure context, while the two writers take the full one they need for saving and
// emitting.
wa::Handler ConfigWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallAgentConfigure) {
    return
        [this](wa::ContextPtr ctx, domain::AgentConfigureReq req) -> zb::Status { return HandleConfigure(ctx, req); };
  }
  if (call_id == kCallThinkingGetRegistry) {
    return [this](wa::PureContextPtr) { return ThinkingRegistry(); };
  }
  if (call_id == kCallThinkingSetLevel) {
    return [this](wa::ContextPtr ctx, domain::SetThinkingLevelReq req) { return HandleThinkingSetLevel(ctx, req); };
  }
  return {};
}

}  // namespace quillnest::agent
