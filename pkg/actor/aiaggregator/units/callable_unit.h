// A pool's units as the pool actor holds them: one model of one provider, or
// another pool, with everything needed to call it; how they are made from
// the pool's configuration and from the manager's answer for a single model;
// and the rules every selection applies to them (chat units, availability
// by unit health and disable windows, token-plan exhaustion).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/llmclient/health.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aiaggregator {

// The id prefix of a unit that is another pool.
inline constexpr std::string_view kNestedUnitPrefix = "agg:";
// The pool key of the automatic pool over every provider.
inline constexpr std::string_view kSystemPoolKey = "system";

struct CallableUnit {
  std::string ID;            // provider "::" model, or "agg:" + pool id
  std::string AggregatorID;  // the nested pool; empty for a provider unit
  std::string Model;
  std::string Endpoint;
  std::string ProviderName;
  std::string Protocol;
  std::string Modality;
  bool IsReasoning = false;
  std::string UserAgent;
  std::string Proxy;
  std::int32_t MaxConcurrency = 0;
  std::int32_t MaxContextLength = 0;
  std::int64_t DisableUntil = 0;  // Unix seconds; 0: not inside a disable window
  bool Disabled = false;
  std::string ReasoningEffort;
  bool IsTokenPlan = false;
  std::string TokenPlanExpiresAt;  // RFC 3339
  std::int32_t TokenPlanRemainingPct = 0;
  std::int64_t TokenPlanWindowMs = 0;
  bool OnDemand = false;  // resolved for one request, not part of the pool

  bool Nested() const { return !AggregatorID.empty(); }
  // provider "::" model: the key of unit health and usage statistics.
  std::string Key() const { return llmclient::UnitKey(ProviderName, Model); }
  friend bool operator==(const CallableUnit&, const CallableUnit&) = default;
};
ZARVO_RECORD(CallableUnit, "aiaggregator", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(AggregatorID, "AggregatorID", R"(json:"aggregatorId,omitempty")"),
             ZARVO_FIELD(Model, "Model", R"(json:"model")"), ZARVO_FIELD(Endpoint, "Endpoint", R"(json:"endpoint")"),
             ZARVO_FIELD(ProviderName, "ProviderName", R"(json:"providerName")"),
             ZARVO_FIELD(Protocol, "Protocol", R"(json:"protocol")"),
             ZARVO_FIELD(Modality, "Modality", R"(json:"modality,omitempty")"),
             ZARVO_FIELD(IsReasoning, "IsReasoning", R"(json:"isReasoning,omitempty")"),
             ZARVO_FIELD(UserAgent, "UserAgent", R"(json:"userAgent,omitempty")"),
             ZARVO_FIELD(Proxy, "Proxy", R"(json:"proxy,omitempty")"),
             ZARVO_FIELD(MaxConcurrency, "MaxConcurrency", R"(json:"maxConcurrency,omitempty")"),
             ZARVO_FIELD(MaxContextLength, "MaxContextLength", R"(json:"maxContextLength,omitempty")"),
             ZARVO_FIELD(DisableUntil, "DisableUntil", R"(json:"disableUntil,omitempty")"),
             ZARVO_FIELD(Disabled, "Disabled", R"(json:"disabled,omitempty")"),
             ZARVO_FIELD(ReasoningEffort, "ReasoningEffort", R"(json:"reasoningEffort,omitempty")"),
             ZARVO_FIELD(IsTokenPlan, "IsTokenPlan", R"(json:"isTokenPlan,omitempty")"),
             ZARVO_FIELD(TokenPlanExpiresAt, "TokenPlanExpiresAt", R"(json:"tokenPlanExpiresAt,omitempty")"),
             ZARVO_FIELD(TokenPlanRemainingPct, "TokenPlanRemainingPct", R"(json:"tokenPlanRemainingPct,omitempty")"),
             ZARVO_FIELD(TokenPlanWindowMs, "TokenPlanWindowMs", R"(json:"tokenPlanWindowMs,omitempty")"),
             ZARVO_FIELD(OnDemand, "OnDemand", R"(json:"onDemand,omitempty")"));

// What a caller asks a selection for (in memory only).
struct SelectRequest {
  std::string AgentID;      // empty for calls made without an agent
  std::string SlotKind;     // the agent's model slot; forms the pin key
  domain::ModelUnit Unit;   // an empty field means no preference; ThinkLevel plays no part
  bool UnitPinned = false;  // the caller insists on Unit (availability only)
};
// The selection for a request's agent, slot and unit, not pinned.
SelectRequest SelectionFor(const domain::SendSessionMessageReq& req);

// A unit of the pool's configuration. `learned_reasoning` says the unit was
// seen to reason at run time; the health fields of the entry are dropped,
// since live health is read at each selection.
CallableUnit UnitFromPoolEntry(const domain::ManualCallableUnit& entry, bool learned_reasoning);
// A unit resolved for one request from the manager's answer for `provider`
// and `model`.
CallableUnit UnitOnDemand(std::string_view provider, std::string_view model,
                          const domain::AIManagerProviderResolveModelResp& resolved);

using HealthTable = std::map<std::string, llmclient::UnitHealthSnapshot>;

// The units that can serve chat, in order: not image units, not disabled,
// not inside a disable window at `now`.
std::vector<CallableUnit> ChatUnits(const std::vector<CallableUnit>& units, zarvo::base::Time now);
// Whether the unit may be used at `now` by `health` (a snapshot of the shared
// unit health) and its disable window; a nested pool by the shared pool
// health registry alone. Neither Disabled nor the token plan is tested.
bool UnitAvailable(const HealthTable& health, zarvo::base::Time now, const CallableUnit& unit);
// UnitAvailable for a unit the caller asked for by name: a cooling unit
// stays selectable.
bool PinnedUnitSelectable(const HealthTable& health, zarvo::base::Time now, const CallableUnit& unit);
// The units for which UnitAvailable holds, in order.
std::vector<CallableUnit> FilterAvailableUnits(const std::vector<CallableUnit>& units, const HealthTable& health,
                                               zarvo::base::Time now);
// A token plan is exhausted when nothing remains of it, or its period ended
// before `now` (an expiry that does not parse is ignored).
bool TokenPlanExhausted(const CallableUnit& unit, zarvo::base::Time now);

}  // namespace quillnest::aiaggregator
