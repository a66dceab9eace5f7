// Call ids: the names under which actors register and invoke operations.
//
// A call id is one or more segments joined by ".", each segment a lower-case
// letter followed by lower-case letters, digits and underscores
// ("project.write", "workspace.list_agents"). The first segment is the
// namespace or service part. The namespaces "app" (the container's own calls)
// and "_wendrel_" (the runtime's control calls) are reserved.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace wendrel::actor {

inline constexpr std::string_view kNamespaceApp = "app";
inline constexpr std::string_view kNamespaceWendrel = "_wendrel_";

// The runtime's control calls for script-backed actors.
inline constexpr std::string_view kCallScriptReload = "_wendrel_.script_reload";
inline constexpr std::string_view kCallScriptReplace = "_wendrel_.script_replace";

// True when `text` is a valid call id; a single segment without a dot is one.
bool ValidCallID(std::string_view text);

// True when `text` is one valid segment (^[a-z][a-z0-9_]*$).
bool ValidSegment(std::string_view text);

// The part after the last dot, or the whole id when it has no dot.
std::string_view Name(std::string_view call_id);

// The text before the first dot; empty when there is no dot or the dot is the
// first character.
std::string_view FirstSegment(std::string_view text);

// The reserved namespace `text` is or begins with: "app" or "_wendrel_" when
// the whole text or its first segment is one of them; nullopt otherwise.
std::optional<std::string_view> IsReservedNamespace(std::string_view text);

// The service a call belongs to: the first of `domains` equal to the call id's
// first segment (which must be followed by a dot); empty when none matches.
std::string ServiceNameFor(std::span<const std::string> domains, std::string_view call_id);

// Fails with kErrEmptyToolName for the empty text and with
// "tool name %q contains invalid characters; only [a-zA-Z0-9_-] are allowed"
// for a text outside ^[a-zA-Z0-9_-]+$.
zarvo::base::Status ValidateToolName(std::string_view name);

extern const zarvo::base::Error& kErrEmptyToolName;  // "tool name cannot be empty"

}  // namespace wendrel::actor
