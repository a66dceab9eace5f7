// What the turn's run reaches that only the agent's shell holds: the kind
// configuration, the delegated children, the hot context's work blocks, the
// wings the prompt reads, and what steering calls (steer.h: the dream's
// cancel, the child's end, the goal, plan and workflow answers kept across a
// restart), the agent's own turn services (turn_services.h: the routes,
// the goal's end and review, the memory's sleep). The status, the permission mode and the model routes are
// the core's, which the run reaches directly. The shell implements it and
// outlives the run wing that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/run/steer.h"
#include "pkg/actor/agent/run/turn_services.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/llmclient/telemetry.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::agent {

class AgentMemory;          // pkg/actor/agent/memory/memory_wing.h
class SkillsWing;           // pkg/actor/agent/skills/skills_wing.h
class CoordinatorGuidance;  // pkg/actor/agent/coordinator/guidance.h

class RunHost : public SteerHooks, public RouteServices, public TurnEndServices, public DreamServices {
 public:
  ~RunHost() override;

  // ---- The agent's own services ----
  // The kind's configuration from the workspace (cached after a success),
  // and the drop of that cache.
  virtual domain::AgentKindConfig FetchAgentKindConfig(const wendrel::actor::PureContextPtr& ctx) = 0;
  virtual void DropCachedKindConfig() = 0;

  // ---- Delegated children ----
  // A delegated child's iteration limit; 0: none.
  virtual std::int32_t ChildMaxIterations() const = 0;
  // Whether the agent is a child spawned with a live parent reference.
  virtual bool HasChildParent() const = 0;
  virtual void TrackForkChild(const wendrel::actor::ContextPtr& ctx, std::string_view tool_use_id,
                              std::string_view child_id) = 0;
  virtual zarvo::base::Result<zarvo::base::Time> ChildLiveness(const wendrel::actor::ContextPtr& ctx,
                                                               std::string_view tool_use_id) = 0;
  virtual void CancelChild(const wendrel::actor::ContextPtr& ctx, std::string_view tool_use_id) = 0;
  // Reports a child's problem and waits until the report has left.
  virtual void ReportChildDiagnostic(const wendrel::actor::ContextPtr& ctx,
                                     const domain::OracleReportDiagnosticReq& report) = 0;
  // An answer to a child's request shown in this agent's turn, sent on to
  // the child; none when `request_id` names no such request.
  virtual std::optional<zarvo::base::Status> AnswerChildAsk(const wendrel::actor::ContextPtr& ctx,
                                                            std::string_view answers, std::string_view request_id) = 0;

  // ---- Goals and model costs ----
  // Whether a self-assessment's decision may stand.
  virtual zarvo::base::Status ValidateAssessDecision(std::string_view decision) = 0;
  // The price of a model's tokens; none when unknown.
  virtual std::optional<llmclient::CostRate> CostRateFor(const wendrel::actor::ContextPtr& ctx,
                                                         std::string_view provider, std::string_view model) = 0;

  // ---- The wings the prompt and the turn start read ----
  virtual AgentMemory& Memory() = 0;
  virtual SkillsWing& Skills() = 0;
  // The coordinator's guidance profiles; null for other agents.
  virtual CoordinatorGuidance* Guidance() = 0;
};

}  // namespace quillnest::agent
