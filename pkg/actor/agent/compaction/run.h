// One compaction run: under the compaction lock, up to five rounds shrink
// the session until the next request's measured size falls below the
// policy's token target. The user sees the run as a step of its own whose
// content is a sequence of compaction frames (one at the start, one after
// each round, one at the end); a completed run leaves a compaction event, a
// "compaction" record in the request ledger and the closed step, then
// applies the storage bound and asks for a forced memory consolidation; a
// failed run leaves only the closed step with an "error" frame.
//
// The run executes on the agent's execution loop and blocks it while the
// summarizer or the token probe answers; it holds the session lock only
// around its reads and writes of the session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/compaction/rounds.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::session {
class AgentSession;    // pkg/actor/agent/session/agent_session.h
class SessionStorage;  // pkg/actor/agent/session/storage.h
}  // namespace quillnest::agent::session

namespace quillnest::agent::context {
struct LayoutTexts;  // pkg/actor/agent/context/layout.h
}  // namespace quillnest::agent::context

namespace quillnest::agent::compaction {

inline constexpr std::string_view kTriggerUser = "user";
inline constexpr std::string_view kTriggerRecompact = "recompact";
inline constexpr std::string_view kTriggerAuto = "auto";
inline constexpr std::string_view kFrameRunning = "running";
inline constexpr std::string_view kFrameCompleted = "completed";
inline constexpr std::string_view kRequestKindCompaction = "compaction";
inline constexpr std::string_view kDiagnosticSource = "compaction";
inline constexpr std::string_view kLogBeforeProbeFailed = "agent: compaction before-token probe failed";
inline constexpr int kMaxRounds = 5;

// The aggregator a run's summaries go to and the unit they are written by.
struct ModelTarget {
  wendrel::actor::RefPtr aggregator;
  domain::ModelUnit unit;
};

// What a run reads of the agent when it needs it, for the run's call.
// Each method but the target gives nothing by default.
class RunPort {
 public:
  // The kind configuration (the policy and the storage bound come from it).
  virtual domain::AgentKindConfig KindConfig();
  // The aggregator and first unit of a slot's candidates, or why there is none.
  virtual zarvo::base::Result<ModelTarget> ResolveTarget(const domain::ModelSlot& slot) = 0;
  // The maximum context length of a unit as its aggregator tells it; 0 unknown.
  virtual std::int32_t UnitWindow(const domain::ModelUnit&) { return 0; }
  // The instructions, tools and hot context the layout estimate counts.
  virtual context::LayoutTexts Layout();
  // The token probe of the next request of a turn; none: the run measures
  // with its own estimates.
  virtual std::optional<zarvo::base::Result<std::int64_t>> ProbeTokens(std::string_view /*turn_id*/) {
    return std::nullopt;
  }
  // A forced memory consolidation for the turn.
  virtual void ForceDream(std::string_view /*turn_id*/) {}
  // Where the failure diagnostic goes; by default the diagnostics service.
  virtual void ReportDiagnostic(const wendrel::actor::ContextPtr& ctx, const domain::OracleReportDiagnosticReq& report);
  // One summary of a round; by default SummarizeViaPlan on `aggregator`.
  virtual zarvo::base::Result<std::string> Summarize(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                                                     const wendrel::actor::RefPtr& aggregator,
                                                     const SummarizeRequest& request);

 protected:
  ~RunPort() = default;
};

// What a run needs of the agent besides its session.
struct RunHost {
  session::AgentSession* session = nullptr;      // REQUIRES: not null
  session::SessionStorage* storage = nullptr;    // the ledger and the step logs; REQUIRES: not null
  wendrel::concurrency::Clock* clock = nullptr;  // the agent's clock for the time-outs; null: the actor's
  std::string agent_id;                          // 32 lowercase hexadecimal digits
  domain::ModelSlot summary_slot;
  domain::ModelSlot primary_slot;
  RunPort* port = nullptr;  // REQUIRES: not null
};

// Runs one compaction of `turn_id` with `trigger` ("user", "recompact" or
// "auto") shown as the step `step_id` (empty: "<turn>-compaction-NNN",
// opened by the run). Fails at once, changing nothing, while another run
// holds the lock, or when no model target resolves; a round's failure closes
// the step with an "error" frame and returns the round's own error. The lock
// is released (and the agent document written) on every way out. Call
// without the session lock, on the agent's execution loop.
zarvo::base::Status CompactAsStep(const wendrel::actor::ContextPtr& ctx, const RunHost& host, std::string_view turn_id,
                                  std::string_view trigger, std::string_view step_id);

// Encodes `frame` as a "compaction" block, appends it to `blocks` and sends
// it as "block.appended" of the step.
void EmitCompactionFrame(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                         std::string_view step_id, std::string_view turn_id, std::vector<domain::ContentBlock>& blocks,
                         const domain::CompactionFrameData& frame);

// Appends the closed compaction step (its error, when not empty) to the
// step list and sends "step.closed".
void PersistCompactionStep(const wendrel::actor::ContextPtr& ctx, session::AgentSession& session,
                           std::string_view step_id, std::string_view turn_id, std::int64_t seq,
                           std::vector<domain::ContentBlock> blocks, std::string_view error = {});

}  // namespace quillnest::agent::compaction
