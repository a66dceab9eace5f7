// The manager's persisted document: its layout, the older layouts it still
// reads, and the pool rules the loader applies (strategy names, pruning of
// references to pools that no longer exist).
//
// The document is one JSON object per manager, named by the manager's actor
// id, with the members "providers", "aggregators" (pool id to pool record,
// the automatic pool left out), "aggActorIDs" (pool id to the actor id its
// aggregator keeps across restarts), and, only when not empty, "health"
// (provider name to the disabled state that survives a restart) and
// "modelDefaults" (the administrator's rows of the model default table).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/modeldefaults.h"
#include "pkg/domain/gen/provider.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aimanager {

using Pool = domain::AIManagerAggregatorGetResp;
using PoolMap = std::map<std::string, Pool>;

// The id reserved for the automatic pool over every provider's models.
inline constexpr std::string_view kSystemPoolID = "system";

// The health of a provider that survives a restart: only the disabled state
// is kept (cooldowns end by themselves).
struct PersistedHealthEntry {
  std::string State;          // always "disabled" when written
  std::string Reason;         // the failure class that disabled the unit
  std::string LastFailureAt;  // RFC 3339; when the provider was first seen disabled
  std::string CooldownUntil;  // RFC 3339; written as the zero time
  std::string RecoveryMode;
  std::string LastErrorCode;
  std::string CredentialID;
  friend bool operator==(const PersistedHealthEntry&, const PersistedHealthEntry&) = default;
};
ZARVO_RECORD(PersistedHealthEntry, "aimanager", ZARVO_FIELD(State, "State", R"(json:"state")"),
             ZARVO_FIELD(Reason, "Reason", R"(json:"reason")"),
             ZARVO_FIELD(LastFailureAt, "LastFailureAt", R"(json:"lastFailureAt")"),
             ZARVO_FIELD(CooldownUntil, "CooldownUntil", R"(json:"cooldownUntil")"),
             ZARVO_FIELD(RecoveryMode, "RecoveryMode", R"(json:"recoveryMode,omitempty")"),
             ZARVO_FIELD(LastErrorCode, "LastErrorCode", R"(json:"lastErrorCode,omitempty")"),
             ZARVO_FIELD(CredentialID, "CredentialID", R"(json:"credentialId,omitempty")"));

inline constexpr std::string_view kHealthDisabled = "disabled";

// The document as written. Keys inside "providers" are sealed by the caller
// before it is written (pkg/vault/vault.h).
struct PersistState {
  std::vector<domain::Provider> providers;
  PoolMap aggregators;
  std::map<std::string, std::string> aggActorIDs;
  std::map<std::string, PersistedHealthEntry> health;
  std::vector<domain::ModelDefault> modelDefaults;
};
ZARVO_RECORD(PersistState, "aimanager", ZARVO_FIELD(providers, "Providers", R"(json:"providers")"),
             ZARVO_FIELD(aggregators, "Aggregators", R"(json:"aggregators")"),
             ZARVO_FIELD(aggActorIDs, "AggActorIDs", R"(json:"aggActorIDs")"),
             ZARVO_FIELD(health, "Health", R"(json:"health,omitempty")"),
             ZARVO_FIELD(modelDefaults, "ModelDefaults", R"(json:"modelDefaults,omitempty")"));

// Reads a stored document in any layout the manager has written:
//   - the current one;
//   - providers whose "Models" list holds plain model names (each becomes a
//     model record with that name);
//   - the layout with "aggregatorSettings" (pool id to units) beside
//     "providers", whose pools get the display names "Anthropic", "OpenAI"
//     or their id, and no strategy or disabled flag.
// Pools are keyed by their "Id" when it is set, their strategies are
// normalised and only "disabled" health entries are kept. Keys stay as
// stored (sealed or not). A document in no known layout is an error, and
// nothing of it is taken.
zarvo::base::Result<PersistState> DecodeDocument(std::string_view text);

// The canonical name of a strategy: "smart", "standard", "fallback" or
// "round_robin" (also for an empty or unknown name).
std::string NormalizeStrategy(std::string_view strategy);

// Drops nested units that name a pool missing from `pools` ("system" always
// counts as present) and deletes pools left with no units and no name,
// repeating until nothing changes, so deletions cascade. Returns the ids of
// the pools changed or deleted, in the order they first changed.
std::vector<std::string> PruneDanglingAggregatorRefs(PoolMap& pools);

}  // namespace quillnest::aimanager
