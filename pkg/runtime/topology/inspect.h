// Inspection documents of actors: what the inspector shows for one running
// actor (kind "actor_node"): its title, a fixed status, the sections of a
// freshly built service card with two extra rows for agents, an "Edit
// Agent" action for agents, and the pages an agent offers. Building a
// document never fails; whatever cannot be read leaves its part out.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/inspect.h"
#include "pkg/domain/gen/observation.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {
class PureContext;
}  // namespace wendrel::actor

namespace quillnest::topology {

class Provider;

inline constexpr std::string_view kInspectActorNode = "actor_node";
// The agent's call that lists its inspector pages, and how long a document
// waits for it.
inline constexpr std::string_view kCallInspectPages = "inspect_pages";
inline constexpr wendrel::concurrency::Duration kInspectPagesTimeout = std::chrono::seconds(2);

using Scope = std::map<std::string, std::string>;

// The document of the actor `id` (compared as text with the actor list's
// ids). `ctx` is the calling handler's context: it finds the agent to ask
// for its pages and bounds that call.
domain::InspectDocument InspectActorNode(const std::shared_ptr<wendrel::actor::PureContext>& ctx, Provider& topology,
                                         std::string_view kind, std::string_view id, const Scope& scope);

// The document for a kind the inspector has no builder for.
domain::InspectDocument PlaceholderDocument(std::string_view kind, std::string_view id, const Scope& scope);

// A card's sections as key-value sections, rows converted to any depth.
std::vector<domain::InspectSection> CardToInspectSections(const domain::TopologyCard& card);
domain::InspectRow CardRowToInspectRow(const domain::TopologyCardRow& row);

// The pages in an "inspect_pages" answer: raw JSON bytes, the record
// itself, or any value that reads as one through JSON; nothing otherwise.
std::vector<domain::InspectPage> DecodeInspectPages(const zarvo::schema::Any& value);

}  // namespace quillnest::topology
