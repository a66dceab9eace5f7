// The compaction turn's end: the user's compact command runs in a turn of
// its own, which finishes as completed or failed once its run returns; and
// the closing of a run that a previous process left unfinished (its open
// compaction steps get an error frame, its turn fails).
#pragma once

#include <string>
#include <string_view>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent::session {
class AgentSession;  // pkg/actor/agent/session/agent_session.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::context {
struct LayoutTexts;  // pkg/actor/agent/context/layout.h
}  // namespace quillnest::agent::context

namespace quillnest::agent::compaction {

struct RunHost;  // pkg/actor/agent/compaction/run.h

inline constexpr std::string_view kCallCompact = "compact";
inline constexpr std::string_view kLogCompactFailed = "agent: compact failed";

// The request of the agent's own "compact" call: the compaction turn and
// the trigger ("user" or "recompact").
struct CompactReq {
  std::string TurnID;
  std::string Trigger;
};
ZARVO_RECORD_DECLARE(CompactReq);

inline constexpr std::string_view kErrInterruptedByRestart = "compaction interrupted by restart";
inline constexpr std::string_view kLogFinalizeRejected = "agent: compact turn finalize rejected";
inline constexpr std::string_view kFrameType = "compaction";
inline constexpr std::string_view kFrameError = "error";
// The window a frame shows without a live budget.
inline constexpr std::int32_t kFrameFallbackWindow = 128000;

// Finishes the compaction turn `turn_id`: failed with `error`'s text, else
// completed, its revision raised by one; publishes the turn event and takes
// the snapshot. A missing or already finished turn is left alone; a change
// the lifecycle refuses is logged. Call without the session lock.
void FinalizeCompactTurn(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                         std::string_view turn_id, const zarvo::base::Error* error);

// The "compact" call: one run in the compaction turn, which then ends
// completed (and the document is written) or failed with the run's error,
// which is returned; the snapshot is taken either way. A completion the
// store refuses to save ends the turn failed instead, with "agent: the
// turn could not be saved: <store error>", which is returned.
zarvo::base::Status HandleCompact(const wendrel::actor::ContextPtr& ctx, const RunHost& host, const CompactReq& req);

// Closes every open compaction step of `turn_id` with an "error" frame and
// fails the turn when it is a user turn, with "compaction interrupted by
// restart". Acts on what is in memory. Call without the session lock.
void CloseInterruptedCompaction(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                const context::LayoutTexts& texts, std::string_view turn_id, std::string_view trigger);

}  // namespace quillnest::agent::compaction
