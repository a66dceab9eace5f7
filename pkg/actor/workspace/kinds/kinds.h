// The rules the workspace keeps on agent kinds: the built-in and retired
// kinds, their name lists, normalisation, the default configurations, the
// random display names and the check of a new kind's key. The kinds wing
// (seeding, resolution, the six kind calls) uses these.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/workspace/core/random_source.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "zarvo/base/error.h"

namespace quillnest::workspace {

// Kinds once managed by the system and since withdrawn: a stored
// system-managed configuration of one is dropped at seeding, with its agents.
bool IsRetiredSystemKind(std::string_view kind);
inline constexpr std::array<std::string_view, 3> kRetiredSystemKinds{"architect", "grapher", "oracle"};

// Whether `kind` equals one of the ten built-in kinds exactly.
bool IsBuiltinAgentKind(std::string_view kind);

// The two-word names of "coder" (30), "scout" (10) and "worker" (10), in
// their fixed order; empty for every other kind.
std::vector<std::string> DefaultNamePool(std::string_view kind);

// An enabled record whose prefixes and suffixes are the halves of the
// kind's names, in list order (a name without a blank is skipped).
domain::RandomNameConfig DefaultRandomNameConfig(std::string_view kind);

// The role prompt key the kind's base configuration names; empty for a kind
// without one (every custom kind).
std::string CanonicalRolePromptRefKey(std::string_view kind);

// A copy with the display name of an unnamed "coder", a complete role prompt
// reference, an enabled random-name record and a turn limit of at least 1
// (200 when unset); every other field as given.
domain::AgentKindConfig NormalizeAgentKindConfig(domain::AgentKindConfig config);

// The base configurations of the built-in kinds in their fixed order, each
// with the given environment facts and its kind's random-name record.
std::vector<domain::AgentKindConfig> DefaultAgentKindConfigs(const std::map<std::string, std::string>& environment);
// The same with the environment facts detected now.
std::vector<domain::AgentKindConfig> DefaultAgentKindConfigs();

// A copy that shares nothing with `config`.
domain::AgentKindConfig CloneAgentKindConfig(const domain::AgentKindConfig& config);

// Nothing for a key of 1 to 64 lowercase ASCII letters and digits with
// single hyphens between them; otherwise the first fault found.
zarvo::base::Status ValidateAgentKindSlug(std::string_view kind);

// A random "Prefix Suffix" name not yet used by an agent of the project
// (agents whose ProjectID is the project id exactly); once the tries run out
// a name with a blank and four hexadecimal digits appended, unchecked. Empty
// when the record is absent, disabled or lacks prefixes or suffixes.
std::string GenerateDisplayName(const std::optional<domain::RandomNameConfig>& config,
                                const std::vector<domain::AgentRef>& agents, std::string_view project_id,
                                const RandomSource& random);

// Four lowercase hexadecimal digits from two random bytes; "0000" when the
// source fails.
std::string RandomHexSuffix(const RandomSource& random);

// The system's cryptographic random source.
bool SystemRandom(std::span<std::uint8_t> out);

}  // namespace quillnest::workspace
