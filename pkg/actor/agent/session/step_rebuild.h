// The step list rebuilt from what the agent stored: the closed steps of the
// step logs, the open steps the document kept, and one display step per
// recorded compaction, placed after the last step of its turn.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::session {

class AgentSession;    // agent_session.h
class SessionStorage;  // storage.h

// Replaces the step list with the steps of the step logs, then the
// document's open steps whose ids the logs lack, ordered by Seq (equal Seq
// in read order), with the compaction display steps put in.
// The closed steps read from the logs are marked as persisted, and the
// storage learns that the live list now holds the stored open steps.
// Returns true when a compaction event was given its Seq now, so that the
// document must be saved. Takes the session lock itself; reads the step
// logs before it.
bool RebuildSteps(AgentSession& session, SessionStorage& storage);

// The display step of the compaction event at `index` of CompactionEvents:
// a closed "system" text step holding one "compaction" block whose text is
// the event's compaction frame as JSON. `time` is the step's Timestamp; the
// event's CreatedAt when empty. REQUIRES: index < CompactionEvents.size().
domain::Step BuildCompactionStep(const domain::RawSession& raw, std::size_t index, std::string_view time);

}  // namespace quillnest::agent::session
