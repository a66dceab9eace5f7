// The closing call a task card owes: finding, at the end of its owner's
// turn, the first "doing" task card that declares one, and completing the
// card with the call's result (its outputs, then "doing" to "done").
//
// Only a public callable may be declared: a card's data is text anyone
// with write access to the project can put there, so it must not reach
// the calls the system keeps to itself.
//
// Both run on the turn's execution loop and wait for the project's answers
// (15 s each at most); they change nothing of the agent.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/agent/dispatch/forced_io.h"
#include "pkg/domain/gen/observation.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

inline constexpr std::string_view kErrForcedUndecodable = "project.wiki_list_cards: undecodable response";
inline constexpr std::string_view kFmtForcedUnknownCallable =
    "task card {} declares data.io.callable {} which is not in the topology registry";
inline constexpr std::string_view kFmtForcedStreaming =
    "task card {} declares data.io.callable {} which is streaming; forced IO dispatch supports unary callables only";
inline constexpr std::string_view kFmtForcedNoToolSpec = "task card {}: callable {} produced no tool spec";
inline constexpr std::string_view kErrForcedNoProject = "project service unavailable";
inline constexpr std::string_view kErrForcedNoPlanner = "planner not available";
inline constexpr std::string_view kErrForcedSetStatusPrefix = "project.wiki_set_status(doing\u2192done)";

// What a card's data declares for `agent_id`: the callable, trimmed, and
// the description when it is text.
struct ForcedIODeclarationOf {
  std::string callable;
  std::string description;
};
std::optional<ForcedIODeclarationOf> ForcedIODeclaration(const std::map<std::string, zarvo::schema::Any>& data,
                                                         std::string_view agent_id);

// The value stored under "result": the trimmed text decoded as JSON when
// it is JSON, the empty text when nothing is left, else the text as given.
zarvo::schema::Any DecodeForcedIOResult(std::string_view text);

// The system's callables by id (the topology snapshot).
using CallablesSource = std::function<std::map<std::string, domain::CallableInterface>()>;

// The contract of this turn, none when no card of the agent declares one
// or the agent has no project or planner. Every turn's end asks, and a
// card that declares a call is rare while the snapshot is costly (a walk
// of the whole actor tree after any actor came or went), so
// `callables_of` is called only for such a card, once.
zarvo::base::Result<std::optional<dispatch::ForcedIOContract>> ResolveForcedIOContract(
    const wendrel::actor::ContextPtr& ctx, const CallablesSource& callables_of, const wendrel::actor::ClockPtr& clock);

// Stores `result` as the card's outputs and moves it from "doing" to
// "done"; the outputs stay when the status change is refused.
zarvo::base::Status CompleteForcedIO(const wendrel::actor::ContextPtr& ctx, std::string_view card_id,
                                     std::string_view result, const wendrel::actor::ClockPtr& clock);

}  // namespace quillnest::agent
