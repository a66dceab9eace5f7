// The skills wing's bindings: the host of each skill operation over the
// agent's session, components and clock, and the skill calls.
#include "pkg/actor/agent/skills/skills_wing.h"

#include <memory>
#include <utility>
#include <vector>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/skills/builtin_seed.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

}  // namespace

skills::Host SkillsWing::SkillHost(const wa::PureContextPtr& ctx) {
  skills::Host host;
  host.session = &core_.Session();
  host.components = &core_.Mounted();
  host.state = &state_;
  host.wikis = skills::ServiceWikis(ctx, core_.Clock());
  if (ctx) {
    if (wa::RefPtr parent = ctx->Parent()) host.parent_id = parent->ID().String();
  }
  host.ctx = ctx;
  host.agent = this;
  return host;
}

namespace {

// The full context of a call, or null for a read-only one.
wa::ContextPtr OwnerOf(const wa::PureContextPtr& ctx) {
  wa::Context* full = ctx ? ctx->AsContext() : nullptr;
  return full ? std::static_pointer_cast<wa::Context>(ctx) : nullptr;
}

}  // namespace

std::string SkillsWing::NewID(const wa::PureContextPtr& ctx) { return ctx->NewID().String(); }

zb::Status SkillsWing::Save(const wa::PureContextPtr& ctx) { return core_.SaveDocument(OwnerOf(ctx)); }

void SkillsWing::RefreshSnapshot() { core_.TakeSnapshot(); }

void SkillsWing::EmitStepEvent(const wa::PureContextPtr& ctx, domain::StepEvent event) {
  if (const wa::ContextPtr owner = OwnerOf(ctx)) (void)core_.Session().EmitActorStepEvent(owner, event);
}

zb::Result<bool> SkillsWing::SyncSkillMounts(const wa::PureContextPtr& ctx) {
  return skills::SyncSkillMounts(ctx, SkillHost(ctx));
}

skills::SynthesizedStep SkillsWing::SynthesizeSkillMount(const wa::ContextPtr& ctx, std::string_view coming_turn,
                                                         std::string_view requesting_turn, std::string_view skill_id,
                                                         std::string_view args) {
  return skills::SynthesizeSkillMount(ctx, SkillHost(ctx), coming_turn, requesting_turn, skill_id, args);
}

void SkillsWing::EmitStepEventsForTurn(const wa::ContextPtr& ctx, std::string_view step_id, std::string_view turn_id) {
  skills::EmitStepEventsForTurn(SkillHost(ctx), step_id, turn_id);
}

namespace {

std::string WholeSeconds(std::string now) {
  const std::size_t dot = now.find('.');
  if (dot == std::string::npos) return now;
  std::size_t end = dot + 1;
  while (end < now.size() && now[end] >= '0' && now[end] <= '9') ++end;
  return now.erase(dot, end - dot);
}

}  // namespace

void SkillsWing::SeedBuiltinComponentMounts(const wa::PureContextPtr& ctx, const domain::AgentKindConfig& config) {
  skills::SeedAgent agent{core_.Kind(), core_.ParentAgentID(), core_.ExtraBundleIDs(), skills::DevBuild()};
  const std::vector<std::string> to_seed = skills::BuiltinCardsToSeed(config, agent);
  const std::string now = WholeSeconds(core_.Session().Now());
  const skills::DescribeFn describe = [this, ctx](std::string_view id) {
    return components::ComponentDescriptorOf(ctx, id, core_.Clock());
  };
  const skills::DescribeFn builtin = [](std::string_view id) { return components::BuiltinDescriptorFromAsset(id); };
  (void)core_.Mounted().EditLists(ctx, [&](components::MountLists& l) {
    return skills::SeedBuiltinLists(l, to_seed, core_.ExtraBundleIDs(), now, describe, builtin,
                                    [ctx] { return ctx->NewID().String(); });
  });
}

bool SkillsWing::ReconcileBuiltinBundleMounts(const wa::PureContextPtr& ctx) {
  const domain::AgentKindConfig config = core_.FetchAgentKindConfig(ctx);
  const skills::DescribeFn describe = [this, ctx](std::string_view id) {
    return components::ComponentDescriptorOf(ctx, id, core_.Clock());
  };
  return core_.Mounted().EditLists(ctx, [&](components::MountLists& l) {
    return skills::ReconcileBuiltinBundleLists(l, config, skills::DevBuild(), describe);
  });
}

bool SkillsWing::RestoreComponentMountMetadata(const wa::ContextPtr& ctx) {
  const std::string now = WholeSeconds(core_.Session().Now());
  const skills::DescribeFn describe = [this, ctx](std::string_view id) {
    return components::ComponentDescriptorOf(ctx, id, core_.Clock());
  };
  bool with_refs = false;
  const bool changed = core_.Mounted().EditLists(ctx, [&](components::MountLists& l) {
    with_refs = l.card_refs.has_value();
    return skills::RestoreMountMetadataLists(l, now, describe);
  });
  // Metadata read again at every start: a refused save loses nothing.
  if (changed && with_refs) (void)core_.SaveDocument(ctx);
  return changed;
}

std::string SkillsWing::SkillManifestSummary(const wa::PureContextPtr& ctx) {
  zb::Result<std::vector<domain::SkillManifest>> manifest =
      skills::FetchFilteredSkillManifest(skills::ServiceWikis(ctx, core_.Clock()));
  if (!manifest) return {};
  return skills::SkillManifestSummary(*manifest);
}

wa::Handler SkillsWing::HandlerFor(std::string_view call_id) {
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
