// What happens to a tool call between the batch's verdict and its actor:
// the facts the model does not know or must not choose are written into
// its JSON input (the shell's working folder, the project of git calls,
// the calling agent, a fork child's parent links), and the call is made on
// its actor with a time limit by kind, its reply turned into the text the
// model reads.
//
// The facts are written into the call's one input view (tool_input.h); an
// input that is not a JSON object passes unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/tools/external_tool_call.h"
#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_input.h"
#include "pkg/domain/gen/aigen_part4.h"
#include "wendrel/actor/context.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::tools {

inline constexpr std::string_view kErrMalformedInput = "malformed JSON input: %s";
inline constexpr std::string_view kErrCallCancelled = "tool call cancelled: turn is shutting down";
inline constexpr std::string_view kTurnAssessCall = "turn_assess";
inline constexpr std::string_view kTurnAssessRecorded = "Turn assessment recorded.";
inline constexpr std::string_view kErrTurnAssessInput = "invalid turn.assess input: ";
inline constexpr std::string_view kErrTurnAssessDecision =
    "turn.assess Decision must be \"complete_candidate\" or \"ready_for_review\" — do not call turn.assess while "
    "the goal still needs work; the system continues automatically";
// "{}": the creating call; "{}": the mode as the model sent it (JSON).
inline constexpr std::string_view kFmtCreationModeRefused =
    "{}: the permission mode {} was not applied: a new agent starts in the mode the user set for new agents, and "
    "only the user can change it";
inline constexpr std::string_view kLogForkMalformed =
    "injectForkChildContext: malformed JSON from LLM, attempting manual injection";

// ---- The engine's facts, written into a call's input view ----
// Each fails with the duplicate-member error when the model's input holds
// a member that differs from the one the engine writes only in letter case.

// "Dir": missing, null or "" becomes `base`; a relative one is joined to
// `base` and cleaned; an absolute one stays; another type is left as it is.
zarvo::base::Status InjectDir(ToolInput& input, std::string_view base);

struct EngineFacts {
  std::string shell_base;  // where shell calls run (the worktree, else the project root); empty: nowhere
  std::string project_id;
  std::string agent_id;
  std::string workspace_id;
};
// Shell calls run in the shell base; workspace git calls work on the
// engine's project, whatever the model named; calls that act for the
// calling agent carry its id, not the model's. A call that creates an
// agent and names a permission mode fails with kFmtCreationModeRefused:
// the creation takes none.
zarvo::base::Status InjectEngineFacts(ToolCallView& call, const EngineFacts& facts);

// The parent links of a fork child spawned by a
// "workspace.agent_spawn_by_type" call.
struct ForkContext {
  std::string step_id;
  std::string turn_id;
  std::string tool_use_id;
  std::string kind;
  std::string goal;
};
zarvo::base::Status InjectForkChildContext(ToolInput& input, const ForkContext& fork,
                                           const wendrel::actor::LoggerPtr& log = nullptr);
// The Prompt trimmed, else the kind; cut to 60 bytes and "...".
std::string ForkDescriptionFallback(std::string_view kind, std::string_view prompt);

// ---- Calling ----

// 600 s for image and video generation, 900 s for app invocations, 300 s
// for every other call.
std::chrono::seconds CallTimeout(std::string_view callable_id);

// Invokes `callable_id` on `target` with the JSON input under a child of
// `parent` limited by CallTimeout on `clock`.
ToolCallReply CallTool(const wendrel::concurrency::ContextPtr& parent, const wendrel::actor::PlannerPtr& planner,
                       const wendrel::actor::RefPtr& target, std::string_view callable_id, std::string_view input,
                       wendrel::concurrency::Clock& clock);

// The record `callable_id` answers with, for the calls whose replies have
// a text rendering (file, version-control, review and log calls); null for
// every other call.
const zarvo::schema::NativeType* ReplyRecordOf(std::string_view callable_id);

// The text rendering of a reply when its record has one and it succeeds;
// a reply that arrives as JSON bytes is decoded into the callable's reply
// record first. nullopt otherwise: the caller writes the reply as it is.
std::optional<std::string> RenderReply(const zarvo::schema::Any& reply, std::string_view callable_id);

// A reply as the model reads it: text as it is; the text rendering of its
// record when there is one and it succeeds (JSON bytes decoded first into
// the callable's reply record); other bytes as they are; otherwise the
// JSON of the value.
std::string MarshalResult(const zarvo::schema::Any& reply, std::string_view callable_id = {});

// The turn's own assessment call: the stored assessment (Decision trimmed)
// or the refusal as an error result.
struct AssessOutcome {
  std::string text;
  bool is_error = false;
  std::optional<domain::TurnAssessment> assessment;
};
AssessOutcome RecordTurnAssessment(std::string_view input,
                                   const std::function<zarvo::base::Status(std::string_view)>& validator);

}  // namespace quillnest::agent::tools
