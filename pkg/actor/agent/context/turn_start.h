// The turn start: records a waiting user turn as started (or resumed),
// opens its start step, resets the live turn status and compiles what the
// turn engine needs into one "agent_run" request to the agent itself. Also
// the live context budget while the turn runs: updates from reported usage
// or the engine's estimate, unit changes and the token calibration.
//
// These run on the agent's owner queue or its execution loop and take the
// session lock only around their reads and writes of the session; no lock
// is held while another actor is asked or an event is published.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/actor/agent/context/compaction_policy.h"
#include "pkg/actor/agent/context/unit_window.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/shared_messages.h"
#include "pkg/tokenest/tokenest.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent::context {

inline constexpr std::string_view kCallAgentRun = "agent_run";
inline constexpr std::string_view kMemoryModeCard = "builtin:mode:memory";
inline constexpr std::string_view kMemorySaveTool = "memory_save";

inline constexpr std::string_view kErrNoAggregator = "agent: no aggregator available (aimanager not ready)";
inline constexpr std::string_view kErrResumeRejected = "agent: resume lifecycle rejected for turn {:?}: {}";
inline constexpr std::string_view kErrStartRejected = "agent: start lifecycle rejected for turn {:?}: {}";
inline constexpr std::string_view kErrNoSelfRef = "agent: self ref not available";

// The permission policy a turn runs under.
struct TurnPermissionPolicy {
  std::string DefaultBehavior;  // "bypass", "allow" or "confirm"
  std::vector<std::string> AutoAllowTools;
  std::string ApproverAgentId;
};

// "auto" and "autopilot" give "bypass", "yolo" and "allow-all" "allow",
// every other mode "confirm". A child maps the mode it holds (its parent's)
// the same way. The kind's auto-allowed tools, plus "memory_save" once when
// the memory mode is on.
TurnPermissionPolicy BuildTurnPermissionPolicy(std::string_view permission_mode,
                                               const std::vector<std::string>& kind_auto_allow, bool memory_mode);

// A compiled turn: the request the execution loop gets and what travels
// beside it (the engine reads the policy, budget and summary unit through
// its hooks).
struct CompiledTurn {
  domain::TurnStartReq req;
  TurnPermissionPolicy permission;
  std::int32_t token_budget = 0;
  std::optional<domain::ModelUnit> summary_unit;
  std::int32_t max_iterations = 0;  // a child's limit; 0: none
};

// Per-agent state of the turn preparation, kept for the agent's lifetime.
struct TurnPrepState {
  AggregatorRefs aggregators;
  CtxWindowWarnings warnings;
  // The last compiled turn, for the run handler; guarded by `mu`. Its
  // request holds the turn id alone: the request itself went to the run.
  std::mutex mu;
  std::shared_ptr<const CompiledTurn> last;
  // The messages of the turns on their way to their run, by turn id. The
  // request to the run is a call, which goes through the codec: carrying the
  // session's whole history, it was encoded and decoded again every turn,
  // hundreds of kilobytes of text made and dropped. The run takes them back
  // from here (TakeHandedMessages); guarded by `mu`.
  std::map<std::string, domain::SharedMessages, std::less<>> handed_messages;
};

// The messages the start of turn `turn_id` left here for its run (none when
// it left none), forgotten here. The run handler takes them first, so that
// a stale run does not leave them behind.
domain::SharedMessages TakeHandedMessages(TurnPrepState& state, std::string_view turn_id);

// What a turn is told, compiled at its start over the tool surface. The
// card context passes the session's messages through unchanged, so they
// are not handed to it: they stay the dispatch messages, copied once.
struct TurnTold {
  domain::CompiledInstructions instructions;
  std::vector<domain::ContentBlock> hot;
  // The card context's own tool list; empty: the surface stands.
  std::vector<domain::ToolSpec> tools;
  std::string project_root;
};

// What the turn preparation needs of the agent besides its session.
// What the turn start reaches of the agent beyond its session, for the call
// it acts for; the run wing implements it.
class TurnPrepPort {
 public:
  virtual domain::ModelSlot PrimarySlot() = 0;
  // The kind configuration (the built-in base one for a "coder" the
  // workspace does not know).
  virtual domain::AgentKindConfig KindConfig(const wendrel::actor::ContextPtr& ctx) = 0;
  // Whether the memory mode card is mounted and enabled.
  virtual bool MemoryMode() = 0;
  // Drops the cached kind configuration and compiled context.
  virtual void DropCached() = 0;
  // The workspace status push, the read-only snapshot and the document save.
  virtual void NotifyStatus(const wendrel::actor::ContextPtr& ctx) = 0;
  virtual void TakeSnapshot() = 0;
  virtual void Save(const wendrel::actor::ContextPtr& ctx) = 0;
  // The skills the wikis list brought into the mounts; whether any changed.
  virtual zarvo::base::Result<bool> SyncSkills(const wendrel::actor::ContextPtr& ctx) = 0;
  // Announces a slash command's skill step, kept for the next turn, under
  // `turn_id`; nothing when none is kept.
  virtual void AnnouncePendingSkillStep(const wendrel::actor::ContextPtr& ctx, std::string_view turn_id) = 0;
  // Removes the seeded bundles the kind no longer lists; whether any left.
  virtual bool ReconcileBundles(const wendrel::actor::ContextPtr& ctx) = 0;
  // The tool surface for the model the turn runs on, and the session's
  // messages as a dispatch sends them.
  virtual std::vector<domain::ToolSpec> ToolSurface(const wendrel::actor::ContextPtr& ctx, std::string_view model) = 0;
  virtual domain::SharedMessages DispatchMessages(const wendrel::actor::ContextPtr& ctx) = 0;
  // The turn's instructions, hot context and project root.
  virtual TurnTold Tell(const wendrel::actor::ContextPtr& ctx, const std::vector<domain::ToolSpec>& tools) = 0;

 protected:
  ~TurnPrepPort() = default;
};

// The turn start's view of the agent for one call.
struct TurnPrepHost {
  session::AgentSession* session = nullptr;  // REQUIRES: not null
  TurnPrepState* state = nullptr;            // REQUIRES: not null
  wendrel::actor::ClockPtr clock;            // REQUIRES: not null
  std::string permission_mode;
  bool child = false;
  std::int32_t max_iterations = 0;  // a child's; 0 otherwise
  // The call the start acts for, and the agent it reaches.
  wendrel::actor::ContextPtr ctx;
  TurnPrepPort* port = nullptr;  // REQUIRES: not null
};

// Sets the live status running on the given unit for a new turn: turn id,
// usage, context budget and start time cleared, the start step count taken,
// the pause kind left; drops the agent's cached values. Takes the session
// lock.
void ResetTurnSnapshot(const TurnPrepHost& host, std::string_view model, std::string_view provider,
                       std::string_view think_level);

// Starts (or resumes) the turn `name` (empty: "turn-N" with the next turn
// order) with `input` and sends the compiled request to the agent itself as
// "agent_run" without waiting for it. Returns the turn name.
zarvo::base::Result<std::string> StartTurnWithName(const wendrel::actor::ContextPtr& ctx, const TurnPrepHost& host,
                                                   std::string_view name, domain::TurnInput input);

// The budget from a model reply's usage: input plus cache tokens; a new
// reported window recomputes the budget. Published with the active turn.
void UpdateContextBudgetFromUsage(const wendrel::actor::PureContextPtr& ctx, const TurnPrepHost& host,
                                  const domain::UsageData* usage);
// The budget from the engine's estimate (above 0 only).
void UpdateContextBudgetFromEstimate(const wendrel::actor::PureContextPtr& ctx, const TurnPrepHost& host,
                                     std::string_view turn_id, std::int64_t tokens);
// The unit now serving the turn: the live unit switched, window and budget
// recomputed when its window can be told (published only when tokens were
// already estimated), the snapshot republished, "turn.unit_changed"
// published and the workspace told.
void ApplyUnitChange(const wendrel::actor::PureContextPtr& ctx, const TurnPrepHost& host, std::string_view turn_id,
                     const domain::ModelUnit& unit);
// Feeds one estimated/actual pair to the agent's calibration (made on first
// use) and writes the document whether or not the pair counted.
void CalibrateAndSave(const wendrel::actor::PureContextPtr& ctx, const TurnPrepHost& host,
                      const tokenest::CharCounts& counts, std::int64_t estimated, std::int64_t actual);

}  // namespace quillnest::agent::context
