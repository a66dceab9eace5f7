// The compaction lock: one run at a time per agent. The lock sits in the raw
// session and is written with the agent document, so that the next start
// can tell a run the end of the process cut short.
#pragma once

#include <string>
#include <string_view>

#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::session {
class AgentSession;   // pkg/actor/agent/session/agent_session.h
class SessionRecord;  // pkg/actor/agent/session/session_record.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::compaction {

// Takes the lock for `turn_id` and writes the document, or fails with
// "compaction: already in progress (turn %s, trigger %s, started at %s)"
// naming the holder, changing nothing. Call without the session lock.
zarvo::base::Status AcquireCompactionLock(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                          std::string_view turn_id, std::string_view trigger);

// Clears the lock when `turn_id` holds it, and writes the document; the
// store's refusal of that write (the lock stays cleared in memory).
zarvo::base::Status ReleaseCompactionLock(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                          std::string_view turn_id);

// The step id of a run of `turn_id` given none: "<turn>-compaction-NNN",
// counted from 1 + the turn's compaction events, the first that no step
// holds. A failed run writes no event, so counting alone would hand its id,
// whose step is in the list, to the next run. REQUIRES: the session lock.
std::string DefaultCompactionStepID(const session::SessionRecord& rec, std::string_view turn_id);

}  // namespace quillnest::agent::compaction
