// The storage bound of a session: after a compaction, while the session's
// text is larger than the policy's limit, the oldest exchange of turns that
// the summaries already hold is discarded. Its turns leave the turn list;
// its steps stay in the step list (so the step indices of the summaries keep
// their meaning), marked discarded and without content, and their step logs
// are rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent::session {
class AgentSession;    // pkg/actor/agent/session/agent_session.h
class SessionRecord;   // pkg/actor/agent/session/session_record.h
class SessionStorage;  // pkg/actor/agent/session/storage.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::compaction {

inline constexpr std::string_view kCallStorageConfigure = "storage_configure";
inline constexpr std::string_view kStorageSourceKind = "kind";
inline constexpr std::string_view kStorageSourceDefault = "default";
inline constexpr std::int32_t kDefaultMaxSessionChars = 500000;
inline constexpr std::int32_t kDefaultDiscardBatchSize = 1;
inline constexpr std::string_view kLogDiscardFailed = "agent: discard turn group failed";

// The policy in force and where it came from: the kind's when it has one
// and it is enabled, the default otherwise ("kind" whenever the kind carries
// one, enabled or not).
domain::AgentStorageConfigureResp StoragePolicyInForce(const domain::AgentKindConfig& kind);

// The bytes of the live steps' reasoning, block texts and block inputs.
std::int64_t SessionChars(zarvo::base::ListRef<domain::Step> steps);

// The leading turns from the first (a user turn) to the last assistant turn
// before the next user turn whose live steps, and those of every turn before
// it, the summaries hold.
struct DiscardableTurnGroup {
  std::vector<std::size_t> turn_indices;  // 0, 1, ..., k
  std::vector<std::size_t> step_indices;  // their live steps, turn by turn
};
// REQUIRES: the session lock held.
std::optional<DiscardableTurnGroup> FindEarliestDiscardableTurnGroup(const session::SessionRecord& rec);

// Discards `group`: the rewritten step logs (the group's steps and its
// compaction steps marked, without content) are written first, and a failed
// write puts the steps back and leaves the session as it was; then the
// turns leave the list, the head moves back, their compaction events go, and
// one "step.closed" event with Discarded per step is emitted. Call without
// the session lock.
zarvo::base::Status DiscardTurnGroup(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                     session::SessionStorage& storage, const DiscardableTurnGroup& group);

// Discards group after group while the session is larger than the policy's
// limit, then refreshes the snapshot and writes the session when any went.
// Returns the number of groups discarded, or the store's refusal of that
// write: the step logs are rewritten already, so the discard stays in
// memory for the next save to write.
zarvo::base::Result<int> MaybeDiscardForStorage(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                                                session::SessionStorage& storage, const domain::AgentKindConfig& kind);

}  // namespace quillnest::agent::compaction
