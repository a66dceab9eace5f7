// The workspace package's own records: the load states of an agent registry
// entry, the bookkeeping it stores beside the catalogue's records (clones,
// deletion retries, the workflow engine's three tables) and the empty
// payloads of its internal self-calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace quillnest::workspace {

// The load states and the deletion mark of an agent registry entry.
inline constexpr std::string_view kAgentLoaded = "loaded";
inline constexpr std::string_view kAgentLoading = "loading";
inline constexpr std::string_view kAgentLoadError = "error";
inline constexpr std::string_view kAgentDeleting = "deleting";

// An unfinished history copy of a cloned agent, keyed by the clone's actor id.
struct CloneState {
  std::string SourceActorID;
  std::int32_t SourceTotalTurns = 0;
  bool PendingHistory = false;
  std::int64_t SourceNextSeq = 0;
  std::int32_t SourceNextIdx = 0;
};
ZARVO_RECORD(CloneState, "workspace", ZARVO_FIELD(SourceActorID, "SourceActorID", R"(json:"SourceActorID")"),
             ZARVO_FIELD(SourceTotalTurns, "SourceTotalTurns", R"(json:"SourceTotalTurns")"),
             ZARVO_FIELD(PendingHistory, "PendingHistory", R"(json:"PendingHistory")"),
             ZARVO_FIELD(SourceNextSeq, "SourceNextSeq", R"(json:"SourceNextSeq,omitempty")"),
             ZARVO_FIELD(SourceNextIdx, "SourceNextIdx", R"(json:"SourceNextIdx,omitempty")"));

// The retry bookkeeping of agent teardowns, by agent id.
struct DeletionRetryState {
  std::map<std::string, std::string> Errors;
  std::map<std::string, std::int64_t> Attempts;
};
ZARVO_RECORD(DeletionRetryState, "workspace", ZARVO_FIELD(Errors, "Errors", R"(json:"errors")"),
             ZARVO_FIELD(Attempts, "Attempts", R"(json:"attempts")"));

// A nested workflow map started by a task card.
struct SubMapInstance {
  std::string ParentTaskCardID;
  std::string ParentAgentID;
  std::string InstanceMapID;
  std::string OwnerAgentActorID;
  std::string ProjectID;
  std::string TemplateMapID;
  std::string Status;
  std::map<std::string, zarvo::schema::Any> Outputs;
  std::string CreatedAt;
};
ZARVO_RECORD(SubMapInstance, "workspace",
             ZARVO_FIELD(ParentTaskCardID, "ParentTaskCardID", R"(json:"parentTaskCardId")"),
             ZARVO_FIELD(ParentAgentID, "ParentAgentID", R"(json:"parentAgentId")"),
             ZARVO_FIELD(InstanceMapID, "InstanceMapID", R"(json:"instanceMapId")"),
             ZARVO_FIELD(OwnerAgentActorID, "OwnerAgentActorID", R"(json:"ownerAgentActorId")"),
             ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"projectId")"),
             ZARVO_FIELD(TemplateMapID, "TemplateMapID", R"(json:"templateMapId")"),
             ZARVO_FIELD(Status, "Status", R"(json:"status")"),
             ZARVO_FIELD(Outputs, "Outputs", R"(json:"outputs,omitempty")"),
             ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"createdAt")"));

// An armed event wait of a task card.
struct EventWaitRecord {
  std::string ProjectID;
  std::string TaskCardID;
  std::string CallerAgentID;
  std::string EventKind;
  std::string EventService;
  std::int64_t TimeoutS = 0;
  std::string ActivatedAt;
  std::string Deadline;
};
ZARVO_RECORD(EventWaitRecord, "workspace", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"project_id")"),
             ZARVO_FIELD(TaskCardID, "TaskCardID", R"(json:"task_card_id")"),
             ZARVO_FIELD(CallerAgentID, "CallerAgentID", R"(json:"caller_agent_id,omitempty")"),
             ZARVO_FIELD(EventKind, "EventKind", R"(json:"event_kind")"),
             ZARVO_FIELD(EventService, "EventService", R"(json:"event_service")"),
             ZARVO_FIELD(TimeoutS, "TimeoutS", R"(json:"timeout_s,omitempty")"),
             ZARVO_FIELD(ActivatedAt, "ActivatedAt", R"(json:"activated_at")"),
             ZARVO_FIELD(Deadline, "Deadline", R"(json:"deadline,omitempty")"));

// The fan-out of one scatter card.
struct ScatterFanout {
  std::string ScatterCardID;
  std::string ProjectID;
  std::string MapID;
  std::string Source;
  std::string Template;
  std::vector<zarvo::schema::Any> Items;
  std::vector<std::string> ChildIDs;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
};
ZARVO_RECORD(ScatterFanout, "workspace", ZARVO_FIELD(ScatterCardID, "ScatterCardID", R"(json:"scatter_card_id")"),
             ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"project_id")"),
             ZARVO_FIELD(MapID, "MapID", R"(json:"map_id")"), ZARVO_FIELD(Source, "Source", R"(json:"source")"),
             ZARVO_FIELD(Template, "Template", R"(json:"template")"), ZARVO_FIELD(Items, "Items", R"(json:"items")"),
             ZARVO_FIELD(ChildIDs, "ChildIDs", R"(json:"child_ids")"),
             ZARVO_FIELD(Status, "Status", R"(json:"status")"),
             ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"created_at")"),
             ZARVO_FIELD(UpdatedAt, "UpdatedAt", R"(json:"updated_at")"));

// Payloads of the internal self-calls; none carries a field.
struct StateFlushReq {};
ZARVO_RECORD(StateFlushReq, "workspace");
struct StateFlushResp {};
ZARVO_RECORD(StateFlushResp, "workspace");
struct ScatterSweepReq {};
ZARVO_RECORD(ScatterSweepReq, "workspace");
struct ScatterSweepResp {};
ZARVO_RECORD(ScatterSweepResp, "workspace");
// The map whose approved plan's mutating effects are stamped onto it.
struct StampWorkflowMutatingEffectsReq {
  std::string ProjectID;
  std::string MapCardID;
};
ZARVO_RECORD(StampWorkflowMutatingEffectsReq, "workspace", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"project_id")"),
             ZARVO_FIELD(MapCardID, "MapCardID", R"(json:"map_card_id")"));
struct AgentsPublishReq {};
ZARVO_RECORD(AgentsPublishReq, "workspace");
struct AgentsPublishResp {};
ZARVO_RECORD(AgentsPublishResp, "workspace");
struct DataFolderPublishReq {};
ZARVO_RECORD(DataFolderPublishReq, "workspace");
struct DataFolderPublishResp {};
ZARVO_RECORD(DataFolderPublishResp, "workspace");

// Payloads of the deletion self-calls. One agent's teardown outcome: the
// finalize step reads everything but WorktreeFreed, kept for inspection.
struct DeletionNodeResult {
  std::string AgentID;
  std::string ActorID;
  // Picks the registry entry of an agent without an actor id: ids repeat
  // across projects.
  std::string ProjectID;
  bool Destroyed = false;
  bool WorktreeFreed = false;
  std::string DestroyError;
  std::string ReleaseError;
  std::uint64_t Generation = 0;
};
ZARVO_RECORD(DeletionNodeResult, "workspace", ZARVO_FIELD(AgentID, "AgentID", R"(json:"agentId")"),
             ZARVO_FIELD(ActorID, "ActorID", R"(json:"actorId")"),
             ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"projectId,omitempty")"),
             ZARVO_FIELD(Destroyed, "Destroyed", R"(json:"destroyed")"),
             ZARVO_FIELD(WorktreeFreed, "WorktreeFreed", R"(json:"worktreeFreed")"),
             ZARVO_FIELD(DestroyError, "DestroyError", R"(json:"destroyError,omitempty")"),
             ZARVO_FIELD(ReleaseError, "ReleaseError", R"(json:"releaseError,omitempty")"),
             ZARVO_FIELD(Generation, "Generation", R"(json:"generation")"));
struct DeletionFinalizeReq {
  std::vector<DeletionNodeResult> Results;
};
ZARVO_RECORD(DeletionFinalizeReq, "workspace", ZARVO_FIELD(Results, "Results", R"(json:"results")"));
struct DeletionRetryReq {
  std::vector<std::string> AgentIDs;
};
ZARVO_RECORD(DeletionRetryReq, "workspace", ZARVO_FIELD(AgentIDs, "AgentIDs", R"(json:"agentIds")"));
struct DeletionSweepReq {};
ZARVO_RECORD(DeletionSweepReq, "workspace");
struct DeletionResponse {};
ZARVO_RECORD(DeletionResponse, "workspace");

}  // namespace quillnest::workspace
