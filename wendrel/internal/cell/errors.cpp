/*
 * Builds the cell engine's error values and message texts. The constant errors are created once at
 * start-up and then shared by reference, while the functions format a new string or error on each
 * call and keep no state, so they can run on any thread. The description functions return sentence
 * fragments, and the lane fragment is placed into a refusal here.
 */
#include "wendrel/internal/cell/errors.h"

#include <fmt/format.h>

#include "wendrel/concurrency/wait_for.h"
#include "zarvo/base/text.h"

namespace wendrel::internal::cell {

namespace zb = zarvo::base;

// Each reference binds to a heap object that is never deleted, so code still running during static
// destruction at exit can use these errors. They are set by dynamic initialization, so a static
// initializer in another source file must not rely on them.
const zb::Error& kErrHandlerTableNotInitialized = *new zb::Error("wendrel.cell: handler table not initialized");
const zb::Error& kErrPolicyDenied = *new zb::Error("wendrel.policy.denied");
const zb::Error& kErrSystemQueueClosed = *new zb::Error("cell: system queue closed");
const zb::Error& kErrScriptRuntimeMissing = *new zb::Error("script runtime missing");
const zb::Error& kErrScriptControlMissing = *new zb::Error("wendrel.cell: script control not available");

std::string OwnerQueueNotReadyAnswer(std::string_view actor, std::string_view call_id) {
  return fmt::format("wendrel.cell: owner queue not ready (actor={}, call={})", actor, call_id);
}

zb::Error OwnerQueueNotReadyError(std::string_view actor, std::string_view call_id) {
  return zb::Errorf("cell: owner queue not ready (actor={}, call={})", actor, call_id);
}

std::string OwnerQueueFullAnswer(std::string_view actor, std::string_view call_id, std::size_t queued,
                                 std::size_t cap) {
  return fmt::format("wendrel.cell: owner queue full (actor={}, call={}, queued={}/{})", actor, call_id, queued, cap);
}

zb::Error OwnerQueueFullError(std::string_view actor, std::string_view call_id, std::size_t queued, std::size_t cap) {
  return zb::Errorf("cell: owner queue full (actor={}, call={}, queued={}/{})", actor, call_id, queued, cap);
}

// Names no call, unlike the owner queue errors. With queued 8 and cap 8 the text ends in
// "queued=8/8)".
zb::Error SystemQueueFullError(std::string_view actor, std::size_t queued, std::size_t cap) {
  return zb::Errorf("cell: system queue full, dropped non-critical (actor={}, queued={}/{})", actor, queued, cap);
}

std::string LaneUnavailableAnswer(std::string_view lane) {
  return fmt::format("cell: custom lane {} unavailable (full or draining), call dropped explicitly", zb::Quote(lane));
}

std::string NotRegisteredAnswer(std::string_view call_id) {
  return fmt::format("wendrel.cell: call ID {} not registered", zb::Quote(call_id));
}

// The lane is worded by LaneDescription first, so a change to that fragment also changes this
// refusal.
zb::Error WaitingLaneRefusal(std::string_view call_id, std::string_view lane, std::string_view actor) {
  return zb::Error(concurrency::CycleRefusal(call_id, LaneDescription(lane, actor)));
}

std::string LaneDescription(std::string_view lane, std::string_view actor) {
  return fmt::format("lane {} of actor {}", zb::Quote(lane), actor);
}

std::string StatelessCallDescription(std::string_view actor) {
  return fmt::format("a stateless call of actor {}", actor);
}

std::string StreamingCallDescription(std::string_view actor) {
  return fmt::format("a streaming call of actor {}", actor);
}

std::string HeldCallDescription(std::string_view call_id, std::string_view actor) {
  return fmt::format("call {} held by a restart of actor {}", zb::Quote(call_id), actor);
}

// `what` is copied into the formatted text, so the caller's buffer may go away afterwards.
zb::Error ActorPanic(std::string_view what) { return zb::Errorf("actor panic: {}", what); }

}  // namespace wendrel::internal::cell
