// The prompt components an agent kind's configuration names: its role
// prompt ("prompt:profile:" cards) and its system fragments
// ("prompt:fragment:" cards), read as cards of the system wiki through the
// workspace, and the small readers of a card's text (body and priority).
//
// The workspace reads block the caller's task, each for at most 15 s; no
// lock is held meanwhile. Nothing here fails: a card that cannot be had is
// left out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/component.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kPromptProfilePrefix = "prompt:profile:";
inline constexpr std::string_view kPromptFragmentPrefix = "prompt:fragment:";
inline constexpr std::int32_t kRolePromptPriority = -1000;

// The key with every character but ASCII letters, digits and "-._~" as one
// "-" (an invalid byte counts as one character).
std::string SanitizePromptKey(std::string_view key);
// A key that already names a prompt card stays; otherwise "prompt:fragment:"
// for the kind "fragment", "prompt:profile:" for any other, with the key
// sanitized.
std::string PromptComponentID(std::string_view kind, std::string_view key);
// "<component id>:<role>:<raw key>".
std::string PromptContributionID(std::string_view kind, std::string_view key, std::string_view role);

// A card's body: after a front matter ("---" at the start and another "---"
// anywhere after it), trimmed; the whole text trimmed without one.
std::string CardBody(std::string_view raw);
// The front matter's first "priority:" line read as a signed decimal; 0
// without one or when it is not a number.
std::int32_t CardPriority(std::string_view raw);

// The card `component_id` of the system wiki as a contribution with Text,
// Placement and Priority filled; none when it cannot be read or is empty.
std::optional<domain::ComponentPromptContribution> ResolveWorkspacePrompt(const wendrel::actor::PureContextPtr& ctx,
                                                                          const wendrel::actor::RefPtr& workspace,
                                                                          std::string_view component_id,
                                                                          const wendrel::actor::ClockPtr& clock);

// The role prompt (unless `memory_mode`) and the system fragments of the
// kind configuration, fragments whose component id is in `excluded` left
// out; each component id is read at most once per call.
std::vector<domain::ComponentPromptContribution> ConfiguredPromptComponentsFiltered(
    const wendrel::actor::PureContextPtr& ctx, const domain::AgentKindConfig& config,
    const std::set<std::string>& excluded, bool memory_mode, const wendrel::actor::ClockPtr& clock);

}  // namespace quillnest::agent::context
