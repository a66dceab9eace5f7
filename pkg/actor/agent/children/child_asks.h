// What a delegated child puts to the user (a permission request, a
// question) is shown in its parent's conversation as well as its own. The
// child sends each request, and later its answer, to the parent
// ("child_ask"); the parent shows the request as a step of the turn that
// waits for the child, under a request id of its own, and an answer given
// there goes on to the child's waiting call. Whichever place answers first
// is the answer: the child takes one answer per request, and the parent
// forgets a request once it is answered, there or in the child.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "pkg/domain/gen/agent_chat.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::children {

inline constexpr std::string_view kCallChildAsk = "child_ask";
inline constexpr std::string_view kCallTurnAnswer = "turn_answer";
// The child's wait for its parent to show a request, and the parent's for
// the child to take an answer.
inline constexpr std::chrono::seconds kAskCallLimit{15};
inline constexpr std::chrono::seconds kAnswerCallLimit{15};

// What the parent adds to the request's task: who asks.
inline constexpr std::string_view kTaskChildAgentID = "childAgentId";
inline constexpr std::string_view kTaskChildName = "childName";
inline constexpr std::string_view kTaskChildKind = "childKind";
// The answer record of a request the parent closed without an answer.
inline constexpr std::string_view kTaskAnswer = "answer";
inline constexpr std::string_view kTaskClosed = "closed";

inline constexpr std::string_view kErrAskNoCaller = "agent: child_ask: no calling agent";
inline constexpr std::string_view kFmtAskNotAChild = "agent: child_ask: {} is not a child this agent's turn waits for";
inline constexpr std::string_view kFmtAskNotWaiting = "agent: the child agent no longer waits for this answer: {}";
inline constexpr std::string_view kErrAskAnswered = "agent: this request of a child agent is answered already";
inline constexpr std::string_view kLogAskNotShown = "agent: child request not shown in the parent's turn";
inline constexpr std::string_view kLogAskShown = "agent: child request shown in this turn";
// Why a request shown for a child closed without an answer.
inline constexpr std::string_view kClosedChildDone = "the child agent ended";

// A child's request or its answer, as its turn emitted it, and where in
// the parent's turn it belongs.
struct ChildAskReq {
  std::string ToolUseID;  // the parent's call that spawned the child
  std::string ParentTurnID;
  std::string ParentStepID;
  std::string ChildName;
  std::string ChildKind;
  domain::StepEvent Event;  // "step.interaction_requested" or "..._resolved"
};
ZARVO_RECORD_DECLARE(ChildAskReq);

// The request id and the step id the parent shows a child's request under.
std::string ParentRequestID(std::string_view tool_use_id, std::string_view child_request_id);
std::string ParentAskStepID(std::string_view parent_step_id, std::string_view child_request_id);

// The parent's step that shows the child's request: the child's type and
// task, with who asks added to the task.
domain::StepEvent ParentAskEvent(const ChildAskReq& req, std::string_view child_actor_id);

// The event that closes the parent's step `step_id` with `task` as the
// answer's record.
domain::StepEvent ParentAnswerEvent(std::string_view step_id, std::string_view turn_id, std::string_view request_id,
                                    std::string_view type, std::map<std::string, zarvo::schema::Any> task);

}  // namespace quillnest::agent::children
