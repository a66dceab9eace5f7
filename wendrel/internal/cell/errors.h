// Every fixed text of the cell engine: the answers a caller receives, the
// errors Recv returns, and the log lines, each written once here and used by
// name (tests too).
//
// The texts carry the component in three forms, each fixed for its channel:
// "wendrel.cell: " in answers to callers, "cell: " in errors Recv returns and
// in queue warnings, "wendrel/cell: " in the lifecycle and fault logs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace wendrel::internal::cell {

// Fixed answers and refusals.
extern const zarvo::base::Error& kErrHandlerTableNotInitialized;  // "wendrel.cell: handler table not initialized"
extern const zarvo::base::Error& kErrPolicyDenied;                // "wendrel.policy.denied"
extern const zarvo::base::Error& kErrSystemQueueClosed;           // "cell: system queue closed"
extern const zarvo::base::Error& kErrScriptRuntimeMissing;        // "script runtime missing"
extern const zarvo::base::Error& kErrScriptControlMissing;        // "wendrel.cell: script control not available"

// Answers and errors that name the actor, the call or the lane.
std::string OwnerQueueNotReadyAnswer(std::string_view actor, std::string_view call_id);
zarvo::base::Error OwnerQueueNotReadyError(std::string_view actor, std::string_view call_id);
std::string OwnerQueueFullAnswer(std::string_view actor, std::string_view call_id, std::size_t queued, std::size_t cap);
zarvo::base::Error OwnerQueueFullError(std::string_view actor, std::string_view call_id, std::size_t queued,
                                       std::size_t cap);
zarvo::base::Error SystemQueueFullError(std::string_view actor, std::size_t queued, std::size_t cap);
// A named lane that refused a call: full, closed, draining or gone.
std::string LaneUnavailableAnswer(std::string_view lane);
std::string NotRegisteredAnswer(std::string_view call_id);
zarvo::base::Error WaitingLaneRefusal(std::string_view call_id, std::string_view lane, std::string_view actor);
// How the refusal above names a lane: `lane "owner" of actor <id>`.
std::string LaneDescription(std::string_view lane, std::string_view actor);
// How it names a stateless call's task: `a stateless call of actor <id>`.
std::string StatelessCallDescription(std::string_view actor);
// How it names a streaming call's task: `a streaming call of actor <id>`.
std::string StreamingCallDescription(std::string_view actor);
// How it names a call held by a restart: `call "<id>" held by a restart of
// actor <id>`.
std::string HeldCallDescription(std::string_view call_id, std::string_view actor);
// "actor panic: <what>", the answer to a call whose handler faulted.
zarvo::base::Error ActorPanic(std::string_view what);

// Log lines.
inline constexpr std::string_view kLogOwnerQueueNotReady = "cell: owner queue not ready";
inline constexpr std::string_view kLogOwnerQueueFull = "cell: owner queue full";
inline constexpr std::string_view kLogOwnerHighWater = "cell: owner queue high-water";
inline constexpr std::string_view kLogSystemQueueFull = "cell: system queue full, dropped non-critical";
inline constexpr std::string_view kLogCustomLaneFull = "cell: custom lane queue full";
inline constexpr std::string_view kLogPolicyDenied = "cell: dispatchCall POLICY_DENIED";
inline constexpr std::string_view kLogNoHandlers = "cell: dispatchCall NO_HANDLERS";
inline constexpr std::string_view kLogNotFound = "cell: dispatchCall NOT_FOUND";
inline constexpr std::string_view kLogReplyDeliveryFailed = "cell: reply delivery failed";
inline constexpr std::string_view kLogHandlerPanic = "wendrel/cell: handler panic";
inline constexpr std::string_view kLogOnInitError = "wendrel/cell: actor OnInit error";
inline constexpr std::string_view kLogOnInitPanic = "wendrel/cell: actor panic in OnInit";
inline constexpr std::string_view kLogOnStartError = "wendrel/cell: actor OnStart error";
inline constexpr std::string_view kLogOnStartPanic = "wendrel/cell: actor panic in OnStart";
inline constexpr std::string_view kLogRestart = "wendrel/cell: handleRestart";
inline constexpr std::string_view kLogMarkedFailed = "wendrel/cell: actor marked failed; its calls answer the cause";
inline constexpr std::string_view kLogPanicRecovered = "wendrel/cell: actor panic recovered";
inline constexpr std::string_view kLogEscalationAtRoot =
    "wendrel/cell: escalation reached the root, stopping the failing subtree";

}  // namespace wendrel::internal::cell
