// A child's requests as its parent shows them.
#include "pkg/actor/agent/children/child_asks.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/domain/step_fold.h"

namespace quillnest::agent::children {

namespace zs = zarvo::schema;

// Turns a child's request into the event that shows it as a step of the parent's turn, and builds
// the event that resolves such a step. ParentAskEvent derives both ids from the request alone, so
// the same request gives the same ids each time. ParentAnswerEvent derives nothing: its caller
// passes the ids, which have to be those of the shown step for the two events to meet.
ZARVO_RECORD_DEFINE(ChildAskReq, "agent", ZARVO_FIELD(ToolUseID, "ToolUseID", R"(json:"ToolUseID")"),
                    ZARVO_FIELD(ParentTurnID, "ParentTurnID", R"(json:"ParentTurnID")"),
                    ZARVO_FIELD(ParentStepID, "ParentStepID", R"(json:"ParentStepID")"),
                    ZARVO_FIELD(ChildName, "ChildName", R"(json:"ChildName")"),
                    ZARVO_FIELD(ChildKind, "ChildKind", R"(json:"ChildKind")"),
                    ZARVO_FIELD(Event, "Event", R"(json:"Event")"));

// Tool use "t1" and child request "r7" give "child-t1-r7"; equal request ids under different tool
// uses thus stay apart.
std::string ParentRequestID(std::string_view tool_use_id, std::string_view child_request_id) {
  return fmt::format("child-{}-{}", tool_use_id, child_request_id);
}

std::string ParentAskStepID(std::string_view parent_step_id, std::string_view child_request_id) {
  return fmt::format("{}-child-{}", parent_step_id, child_request_id);
}

domain::StepEvent ParentAskEvent(const ChildAskReq& req, std::string_view child_actor_id) {
  domain::StepEvent e;
  e.Kind = std::string(domain::kStepInteractionRequested);
  e.StepID = ParentAskStepID(req.ParentStepID, req.Event.RequestID);
  e.TurnID = req.ParentTurnID;
  e.InteractionType = req.Event.InteractionType;
  e.RequestID = ParentRequestID(req.ToolUseID, req.Event.RequestID);
  e.Task = req.Event.Task;
  // These keys go in after the copy above, which would otherwise wipe them; a key of the same name
  // in the child's task is overwritten.
  e.Task[std::string(kTaskChildAgentID)] = zs::Any(std::string(child_actor_id));
  e.Task[std::string(kTaskChildName)] = zs::Any(req.ChildName);
  e.Task[std::string(kTaskChildKind)] = zs::Any(req.ChildKind);
  return e;
}

domain::StepEvent ParentAnswerEvent(std::string_view step_id, std::string_view turn_id, std::string_view request_id,
                                    std::string_view type, std::map<std::string, zs::Any> task) {
  domain::StepEvent e;
  e.Kind = std::string(domain::kStepInteractionResolved);
  e.StepID = std::string(step_id);
  e.TurnID = std::string(turn_id);
  e.InteractionType = std::string(type);
  e.RequestID = std::string(request_id);
  e.Task = std::move(task);
  return e;
}

}  // namespace quillnest::agent::children
