// The agent's skills, bound to this agent: the skill calls, the kept skill
// mounts, the skill step of a slash command and its events, and the
// manifest summary (see pkg/actor/agent/skills/skills.h).
#include "pkg/actor/agent/agent.h"
#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/skills/builtin_seed.h"
#include "pkg/actor/agent/skills/skills.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

}  // namespace

skills::SkillState& Actor::Skills() {
  std::call_once(skill_state_once_, [this] { skill_state_ = std::make_shared<skills::SkillState>(); });
  return *skill_state_;
}

skills::Host Actor::SkillHost(const wa::PureContextPtr& ctx) {
  skills::Host host;
  host.session = &Session();
  host.components = &Mounted();
  host.state = &Skills();
  host.wikis = skills::ServiceWikis(ctx, Clock());
  if (ctx) {
    if (wa::RefPtr parent = ctx->Parent()) host.parent_id = parent->ID().String();
  }
  host.new_id = [ctx] { return ctx->NewID().String(); };
  wa::Context* full = ctx ? ctx->AsContext() : nullptr;
  const wa::ContextPtr owner = full ? std::static_pointer_cast<wa::Context>(ctx) : nullptr;
  host.save = [this, owner] { SaveMailbox(owner); };
  host.refresh_snapshot = [this] { TakeSnapshot(); };
  host.emit_step_event = [this, owner](domain::StepEvent event) {
    if (owner) (void)EmitActorStepEvent(owner, event);
  };
  return host;
}

zb::Result<bool> Actor::SyncSkillMounts(const wa::PureContextPtr& ctx) {
  return skills::SyncSkillMounts(ctx, SkillHost(ctx));
}

skills::SynthesizedStep Actor::SynthesizeSkillMount(const wa::ContextPtr& ctx, std::string_view coming_turn,
                                                    std::string_view requesting_turn, std::string_view skill_id,
                                                    std::string_view args) {
  return skills::SynthesizeSkillMount(ctx, SkillHost(ctx), coming_turn, requesting_turn, skill_id, args);
}

void Actor::EmitStepEventsForTurn(const wa::ContextPtr& ctx, std::string_view step_id, std::string_view turn_id) {
  skills::EmitStepEventsForTurn(SkillHost(ctx), step_id, turn_id);
}

void Actor::SetPendingSkillStep(std::string step_id) { Skills().SetPendingStep(std::move(step_id)); }

std::string Actor::TakePendingSkillStep() { return Skills().TakePendingStep(); }

namespace {

std::string WholeSeconds(std::string now) {
  const std::size_t dot = now.find('.');
  if (dot == std::string::npos) return now;
  std::size_t end = dot + 1;
  while (end < now.size() && now[end] >= '0' && now[end] <= '9') ++end;
  return now.erase(dot, end - dot);
}

}  // namespace

void Actor::SeedBuiltinComponentMounts(const wa::PureContextPtr& ctx, const domain::AgentKindConfig& config) {
  skills::SeedAgent agent{Kind(), ParentAgentID(), ExtraBundleIDs(), skills::DevBuild()};
  const std::vector<std::string> to_seed = skills::BuiltinCardsToSeed(config, agent);
  const std::string now = WholeSeconds(Session().Now());
  const skills::DescribeFn describe = [this, ctx](std::string_view id) {
    return components::ComponentDescriptorOf(ctx, id, Clock());
  };
  const skills::DescribeFn builtin = [](std::string_view id) { return components::BuiltinDescriptorFromAsset(id); };
  (void)Mounted().EditLists(ctx, [&](components::MountLists& l) {
    return skills::SeedBuiltinLists(l, to_seed, ExtraBundleIDs(), now, describe, builtin,
                                    [ctx] { return ctx->NewID().String(); });
  });
}

bool Actor::ReconcileBuiltinBundleMounts(const wa::PureContextPtr& ctx) {
  const domain::AgentKindConfig config = FetchAgentKindConfig(ctx);
  const skills::DescribeFn describe = [this, ctx](std::string_view id) {
    return components::ComponentDescriptorOf(ctx, id, Clock());
  };
  return Mounted().EditLists(ctx, [&](components::MountLists& l) {
    return skills::ReconcileBuiltinBundleLists(l, config, skills::DevBuild(), describe);
  });
}

bool Actor::RestoreComponentMountMetadata(const wa::ContextPtr& ctx) {
  const std::string now = WholeSeconds(Session().Now());
  const skills::DescribeFn describe = [this, ctx](std::string_view id) {
    return components::ComponentDescriptorOf(ctx, id, Clock());
  };
  bool with_refs = false;
  const bool changed = Mounted().EditLists(ctx, [&](components::MountLists& l) {
    with_refs = l.card_refs.has_value();
    return skills::RestoreMountMetadataLists(l, now, describe);
  });
  if (changed && with_refs) SaveMailbox(ctx);
  return changed;
}

std::string Actor::SkillManifestSummary(const wa::PureContextPtr& ctx) {
  zb::Result<std::vector<domain::SkillManifest>> manifest =
      skills::FetchFilteredSkillManifest(skills::ServiceWikis(ctx, Clock()));
  if (!manifest) return {};
  return skills::SkillManifestSummary(*manifest);
}

wa::Handler Actor::SkillHandlerFor(std::string_view call_id) {
  if (call_id == skills::kCallSkillUse) {
    return [this](wa::ContextPtr ctx, domain::AgentSkillUseReq req) {
      return skills::HandleSkillUse(ctx, SkillHost(ctx), req);
    };
  }
  if (call_id == skills::kCallSkillMount) {
    return [this](wa::ContextPtr ctx, domain::AgentSkillMountReq req) {
      return skills::HandleSkillInject(ctx, SkillHost(ctx), req);
    };
  }
  return {};
}

}  // namespace quillnest::agent
