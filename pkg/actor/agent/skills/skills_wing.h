// The agent's skills as one wing: the skill calls ("skill_use",
// "skill_mount"), the kept skill mounts, the skill step of a slash command
// and its events, the built-in component mounts and the manifest summary,
// each bound per call to the agent's session, components and clock (the
// operations themselves are in skills.h and builtin_seed.h).
//
// Thread safety: the wing's only state is the skill state, which guards
// itself; everything else is reached through the core.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/actor/agent/skills/skills.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::agent {

class AgentCore;  // pkg/actor/agent/core/agent_core.h

class SkillsWing final : public skills::SkillAgent {
 public:
  explicit SkillsWing(AgentCore& core) : core_(core) {}

  // What the skill operations work through, bound to `ctx`.
  skills::Host SkillHost(const wendrel::actor::PureContextPtr& ctx);

  // skills::SkillAgent.
  std::string NewID(const wendrel::actor::PureContextPtr& ctx) override;
  zarvo::base::Status Save(const wendrel::actor::PureContextPtr& ctx) override;
  void RefreshSnapshot() override;
  void EmitStepEvent(const wendrel::actor::PureContextPtr& ctx, domain::StepEvent event) override;
  // Mounts every skill the workspace and the project list and drops the
  // kind-config skill mounts no longer listed; saves on a change. The
  // start-up and every turn start call it. Failures are returned, not
  // logged.
  zarvo::base::Result<bool> SyncSkillMounts(const wendrel::actor::PureContextPtr& ctx);
  // The skill step of a slash command that names a skill: mounts the skill
  // and records a finished "agent_skill_use" tool step of the coming turn
  // `coming_turn` ("turn-" and the order the next turn takes). Returns the
  // step id and the mount error, if any.
  skills::SynthesizedStep SynthesizeSkillMount(const wendrel::actor::ContextPtr& ctx, std::string_view coming_turn,
                                               std::string_view requesting_turn, std::string_view skill_id,
                                               std::string_view args);
  // Sends the events of the step under `turn_id`: for a pending skill step
  // when its turn starts (TakePendingSkillStep), at once when its mount
  // failed (with the requesting turn's id).
  void EmitStepEventsForTurn(const wendrel::actor::ContextPtr& ctx, std::string_view step_id, std::string_view turn_id);
  void SetPendingSkillStep(std::string step_id) { state_.SetPendingStep(std::move(step_id)); }
  // The pending skill step's id, cleared by the take; empty when none.
  std::string TakePendingSkillStep() { return state_.TakePendingStep(); }
  // The built-in components of the kind (see builtin_seed.h), on the owner
  // lane. Seeding (migration first) never saves; the reconciliation removes
  // seeded bundles the fetched kind configuration no longer lists and
  // reports it (the turn start saves then); the metadata restore saves when
  // it changed anything.
  void SeedBuiltinComponentMounts(const wendrel::actor::PureContextPtr& ctx, const domain::AgentKindConfig& config);
  bool ReconcileBuiltinBundleMounts(const wendrel::actor::PureContextPtr& ctx);
  bool RestoreComponentMountMetadata(const wendrel::actor::ContextPtr& ctx);
  // The text of the skill-manifest card; empty without skills.
  std::string SkillManifestSummary(const wendrel::actor::PureContextPtr& ctx);

  // The handler of "skill_use" or "skill_mount"; empty for other rows.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  AgentCore& core_;
  skills::SkillState state_;
};

}  // namespace quillnest::agent
