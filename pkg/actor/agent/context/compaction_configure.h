// The agent's compaction settings as the user interface sees them: the
// effective policy over the agent's session, its layout estimate, and the
// "compaction_configure" call that sets a per-agent policy and drops the
// summaries.
#pragma once

#include <functional>
#include <vector>

#include "pkg/actor/agent/context/compaction_policy.h"
#include "pkg/actor/agent/context/layout.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kCallCompactionConfigure = "compaction_configure";
inline constexpr std::string_view kSourceInstance = "instance";
inline constexpr std::string_view kSourceKind = "kind";

// The policy in force for `session` (its override under the session lock)
// given the agent's kind configuration.
EffectivePolicy SessionCompactionPolicy(const session::AgentSession& session, const domain::AgentKindConfig& kind);

// The layout estimate over the session's steps and summaries with the
// agent's calibration, under the session lock. `texts` are gathered by the
// caller beforehand, without the lock.
std::vector<domain::ContextSegment> EstimateSessionLayout(const session::AgentSession& session,
                                                          const LayoutTexts& texts);

// What "compaction_configure" needs of the agent besides its session.
// What the call reaches of the agent; each method answers nothing by
// default.
class CompactionConfigureHost {
 public:
  // The cached kind configuration.
  virtual domain::AgentKindConfig KindConfig() const { return {}; }
  // Instructions, tools and hot context; may be empty.
  virtual LayoutTexts Layout() const { return {}; }
  // Writes the agent document at once.
  virtual void Save() const {}

 protected:
  ~CompactionConfigureHost() = default;
};

// ResetSummary empties the summary list (saved with the next document
// write); a given policy becomes the override and is saved at once. The
// reply carries the effective policy, the summaries, the layout's tokens and
// "instance" when an enabled override is in force, else "kind". Never fails.
domain::AgentCompactionConfigureResp ConfigureCompaction(session::AgentSession& session,
                                                         const domain::AgentCompactionConfigureReq& req,
                                                         const CompactionConfigureHost& host);

}  // namespace quillnest::agent::context
