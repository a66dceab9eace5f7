// Small readers of projected actor state, shared by the graph build and the
// inspection documents: one projected text of an actor, the label of plan
// and agent actors, the display name of an agent's kind, and projected
// lists decoded into records. They never change anything and never fail
// outwards: whatever is missing or of another shape reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/topology/actor_node.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::projection {
class Store;
}  // namespace wendrel::projection

namespace quillnest::topology {

// Projected components the topology reads.
inline constexpr std::string_view kComponentValue = "value";  // the value entry of a component's fields
inline constexpr std::string_view kComponentDisplayName = "displayName";
inline constexpr std::string_view kComponentTitle = "title";
inline constexpr std::string_view kComponentPlan = "comp";
inline constexpr std::string_view kFieldPlanCallID = "callID";
inline constexpr std::string_view kComponentAgents = "agents";
inline constexpr std::string_view kComponentMounts = "mounts";
inline constexpr std::string_view kComponentAggregatorNames = "aggregatorNames";
inline constexpr std::string_view kComponentTurnState = "turnState";
inline constexpr std::string_view kComponentTurnPauseKind = "turnPauseKind";
inline constexpr std::string_view kComponentServerViews = "serverViews";

// Actor types and services the topology knows by name.
inline constexpr std::string_view kTypeAgent = "agent";
inline constexpr std::string_view kTypePlan = "plan";
inline constexpr std::string_view kTypeMcpInstance = "mcpinstance";
inline constexpr std::string_view kServiceWorkspace = "workspace";
inline constexpr std::string_view kServiceAimanager = "aimanager";

// The fields of the workspace's project records that the topology reads.
struct ProjectMount {
  std::string Name;
  std::string Path;
};
struct ProjectRef {
  std::string Name;
  std::string Path;
  std::string ActorID;
  std::vector<ProjectMount> Mounts;
};
// The fields of an MCP instance's server view that the topology reads.
struct McpServerStatus {
  bool Connected = false;
  std::int32_t ToolCount = 0;
  std::string Error;
};
struct McpServerView {
  std::string Name;
  std::string Transport;
  bool Enabled = false;
  McpServerStatus Status;
};

ZARVO_RECORD(ProjectMount, "topology", ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
             ZARVO_FIELD(Path, "Path", R"(json:"Path")"));
ZARVO_RECORD(ProjectRef, "topology", ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
             ZARVO_FIELD(Path, "Path", R"(json:"Path")"), ZARVO_FIELD(ActorID, "ActorID", R"(json:"ActorId")"),
             ZARVO_FIELD(Mounts, "Mounts", R"(json:"Mounts")"));
ZARVO_RECORD(McpServerStatus, "topology", ZARVO_FIELD(Connected, "Connected", R"(json:"Connected")"),
             ZARVO_FIELD(ToolCount, "ToolCount", R"(json:"ToolCount")"),
             ZARVO_FIELD(Error, "Error", R"(json:"Error,omitempty")"));
ZARVO_RECORD(McpServerView, "topology", ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
             ZARVO_FIELD(Transport, "Transport", R"(json:"Transport,omitempty")"),
             ZARVO_FIELD(Enabled, "Enabled", R"(json:"Enabled")"), ZARVO_FIELD(Status, "Status", R"(json:"Status")"));

// Exactly 32 hexadecimal digits, either case.
zarvo::base::Result<wendrel::id::ActorID> ParseActorID(std::string_view text);

// The entry "value" of one component of the node's actor, when it is a
// non-empty text; else empty (also for a null store or an id that does not
// parse).
std::string ReadProjectionField(wendrel::projection::Store* store, std::string_view component, const ActorNode& node);
// The value entry of one component of `actor`, whatever its kind; nil when
// missing.
zarvo::schema::Any ReadProjectionValue(wendrel::projection::Store* store, const wendrel::id::ActorID& actor,
                                       std::string_view component);

// A plan actor's call id (its "comp" component's "callID"), an agent's
// display name, else empty.
std::string ReadProjectionLabel(wendrel::projection::Store* store, const ActorNode& node);

// The display name of an agent's kind, as the workspace (`workspace`, the
// workspace actor when it is registered) lists the agent: a built-in kind's
// display name, else the kind text itself; empty when the node is not an
// agent or the workspace does not list it.
std::string ReadAgentKind(wendrel::projection::Store* store, const std::optional<wendrel::id::ActorID>& workspace,
                          const ActorNode& node);

// A projected list of records decoded element by element: elements that are
// not field snapshots, or that do not fit the record, are skipped; a value
// that is not a list gives nothing.
std::vector<domain::AgentRef> DecodeAgentRefs(const zarvo::schema::Any& value);
std::vector<ProjectRef> DecodeProjectRefs(const zarvo::schema::Any& value);
std::vector<McpServerView> DecodeMcpServerViews(const zarvo::schema::Any& value);

}  // namespace quillnest::topology
