// The mount operations of the skills: mounting a skill ("skill_mount",
// "skill_use"), keeping the listed skills and the kind's default card
// references mounted, and the finished tool step of a skill slash command
// with its events.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/skills/skills.h"
#include "pkg/domain/step_fold.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::skills {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kStepRole = "assistant";
constexpr std::string_view kStepTypeToolCall = "tool_call";
constexpr std::string_view kBlockToolUse = "tool_use";
constexpr std::string_view kBlockToolResult = "tool_result";

template <class... Args>
zb::Error Format(std::string_view format, Args&&... args) {
  return zb::Error(fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

std::string JSONText(std::string_view s) {
  zb::Result<std::string> out = zarvo::transport::MarshalJSON(std::string(s));
  return out ? *out : std::string("\"\"");
}

// The session's time with whole seconds.
std::string NowSeconds(const session::AgentSession& s) {
  std::string now = s.Now();
  const std::size_t dot = now.find('.');
  if (dot == std::string::npos) return now;
  std::size_t end = dot + 1;
  while (end < now.size() && now[end] >= '0' && now[end] <= '9') ++end;
  return now.erase(dot, end - dot);
}

domain::AgentComponentMount SkillMount(const Host& host, const std::string& card_id, std::string_view scope,
                                       const std::string& now) {
  domain::AgentComponentMount m;
  m.MountID = host.agent->NewID(host.ctx);
  m.CardID = card_id;
  m.Kind = std::string(kKindSkill);
  m.Enabled = true;
  m.Scope = std::string(scope);
  m.Title = SkillMountTitle(card_id);
  m.MountedAt = now;
  m.UpdatedAt = now;
  return m;
}

// Steps 2 to 6 of "skill_mount": read, scope check, substitution, mount.
zb::Result<domain::AgentSkillMountResp> InjectSteps(const wa::PureContextPtr& ctx, const Host& host,
                                                    const std::string& skill_id, std::string_view args,
                                                    std::string_view call) {
  zb::Result<SkillCard> card = GetProjectSkillCard(host.wikis, skill_id);
  if (!card) {
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrMountLookup), card.error().Text()), card.error()));
  }
  if (!card->ProjectID.empty() && card->ProjectID != host.parent_id) {
    return zb::Fail(Format(kErrMountScoped, zb::Quote(skill_id), zb::Quote(card->ProjectID)));
  }
  domain::AgentSkillMountResp resp;
  resp.Body = SubstituteArgs(std::move(card->Body), args);
  zb::Result<std::string> mount_id = MountSkill(ctx, host, skill_id, call);
  if (!mount_id) return zb::Fail(mount_id.error());
  resp.MountID = std::move(*mount_id);
  resp.SkillID = skill_id;
  return resp;
}

}  // namespace

zb::Result<std::string> MountSkill(const wa::PureContextPtr& ctx, const Host& host, std::string_view skill_id,
                                   std::string_view call) {
  const std::string card_id = SkillCardID(skill_id);
  std::string mount_id;
  const std::string now = NowSeconds(*host.session);
  const components::MountLists before = *host.components->Lists();
  const bool changed = host.components->EditLists(ctx, [&](components::MountLists& l) {
    for (const domain::AgentComponentMount& m : l.mounts) {
      if (m.CardID == card_id) {
        mount_id = m.MountID;
        return false;
      }
    }
    domain::AgentComponentMount m = SkillMount(host, card_id, components::kScopeUser, now);
    mount_id = m.MountID;
    l.mounts.push_back(std::move(m));
    // Once the card references exist the document keeps those alone, so a
    // user's skill mount joins them too, or it would not outlive a restart.
    if (l.card_refs && std::none_of(l.card_refs->begin(), l.card_refs->end(),
                                    [&](const domain::CardRef& r) { return r.ID == card_id; })) {
      domain::CardRef r;
      r.ID = card_id;
      r.Source = std::string(kKindSkill);
      r.Scope = std::string(components::kScopeUser);
      l.card_refs->push_back(std::move(r));
    }
    return true;
  });
  if (!changed) return mount_id;
  if (zb::Status saved = host.agent->Save(host.ctx); !saved) {
    // The agent's mounts as stored, unless a newer change replaced this one.
    (void)host.components->EditLists(ctx, [&](components::MountLists& l) {
      const auto ours = std::find_if(l.mounts.begin(), l.mounts.end(),
                                     [&](const domain::AgentComponentMount& m) { return m.MountID == mount_id; });
      if (ours == l.mounts.end()) return false;
      l = before;
      return true;
    });
    return zb::Fail(ChangeNotSaved(call, saved.error()));
  }
  return mount_id;
}

zb::Result<domain::AgentSkillMountResp> HandleSkillInject(const wa::PureContextPtr& ctx, const Host& host,
                                                          const domain::AgentSkillMountReq& req) {
  if (req.SkillID.empty()) return zb::Fail(zb::Error(std::string(kErrMountSkillRequired)));
  return InjectSteps(ctx, host, req.SkillID, req.Args, kPrefixSkillMount);
}

zb::Result<domain::AgentSkillUseResp> HandleSkillUse(const wa::PureContextPtr& ctx, const Host& host,
                                                     const domain::AgentSkillUseReq& req) {
  if (req.SkillID.empty()) return zb::Fail(zb::Error(std::string(kErrUseSkillRequired)));
  const std::string card_id = SkillCardID(req.SkillID);
  const std::shared_ptr<const components::MountLists> lists = host.components->Lists();
  const bool mounted =
      std::any_of(lists->mounts.begin(), lists->mounts.end(),
                  [&](const domain::AgentComponentMount& m) { return m.Enabled && m.CardID == card_id; });
  if (!mounted) return zb::Fail(Format(kErrUseNotMounted, zb::Quote(req.SkillID)));
  const bool used_before = host.state->Used(req.SkillID);
  zb::Result<domain::AgentSkillMountResp> injected = InjectSteps(ctx, host, req.SkillID, req.Args, kPrefixSkillUse);
  if (!injected) return zb::Fail(injected.error());
  host.state->MarkUsed(req.SkillID);
  domain::AgentSkillUseResp resp;
  resp.MountID = std::move(injected->MountID);
  resp.Body = std::move(injected->Body);
  resp.SkillID = std::move(injected->SkillID);
  if (used_before) {
    resp.Warning = fmt::format(fmt::runtime(kWarnUsedBefore), zb::Quote(req.SkillID));
    if (ctx && ctx->Logger()) ctx->Logger()->Warn(kLogDuplicateUse, {"skill_id", req.SkillID});
  }
  return resp;
}

zb::Result<bool> SyncSkillMounts(const wa::PureContextPtr& ctx, const Host& host) {
  if (!host.wikis.has_planner) return false;
  zb::Result<std::vector<domain::SkillManifest>> manifest = FetchFilteredSkillManifest(host.wikis);
  if (!manifest) return zb::Fail(manifest.error());
  std::set<std::string> wanted;
  for (const domain::SkillManifest& e : *manifest) {
    if (e.ID.empty()) continue;
    wanted.insert(e.ID.starts_with(kExtSkillPrefix) ? e.ID : std::string(kSkillPrefix) + e.ID);
  }
  const std::string now = NowSeconds(*host.session);
  const components::MountLists stored = *host.components->Lists();
  const bool changed = host.components->EditLists(ctx, [&](components::MountLists& l) {
    const std::size_t before = l.mounts.size();
    std::erase_if(l.mounts, [&](const domain::AgentComponentMount& m) {
      return m.Scope == components::kScopeKindConfig && IsSkillCardID(m.CardID) && !wanted.contains(m.CardID);
    });
    bool changed_here = l.mounts.size() != before;
    for (const std::string& card_id : wanted) {
      const bool present = std::any_of(l.mounts.begin(), l.mounts.end(),
                                       [&](const domain::AgentComponentMount& m) { return m.CardID == card_id; });
      if (present) continue;
      l.mounts.push_back(SkillMount(host, card_id, components::kScopeKindConfig, now));
      changed_here = true;
    }
    return changed_here;
  });
  if (!changed) return changed;
  if (zb::Status saved = host.agent->Save(host.ctx); !saved) {
    // The reconcile is made again at the next start and turn: until a save
    // keeps it, the agent holds the mounts the store holds, unless a newer
    // change replaced them meanwhile.
    const std::int32_t ours = host.components->Lists()->revision;
    (void)host.components->EditLists(ctx, [&](components::MountLists& l) {
      if (l.revision != ours) return false;
      l.mounts = stored.mounts;
      l.card_refs = stored.card_refs;
      return true;
    });
    return zb::Fail(ChangeNotSaved(kPrefixSkillReconcile, saved.error()));
  }
  return changed;
}

bool SyncDefaultCardRefs(const wa::PureContextPtr& ctx, const Host& host, const domain::AgentKindConfig& config) {
  std::set<std::string> refs;
  for (const domain::CardRef& r : config.DefaultCardRefs) {
    if (!r.ID.empty()) refs.insert(r.ID);
  }
  const std::string now = NowSeconds(*host.session);
  return host.components->EditLists(ctx, [&](components::MountLists& l) {
    const std::size_t before = l.mounts.size();
    std::erase_if(l.mounts, [&](const domain::AgentComponentMount& m) {
      return m.Scope == components::kScopeKindConfig && m.Kind == kKindCardRef && !refs.contains(m.CardID);
    });
    bool changed = l.mounts.size() != before;
    for (const std::string& id : refs) {
      const bool present = std::any_of(l.mounts.begin(), l.mounts.end(),
                                       [&](const domain::AgentComponentMount& m) { return m.CardID == id; });
      if (present) continue;
      domain::AgentComponentMount m;
      m.MountID = "card-mount-" + std::to_string(l.mounts.size() + 1);
      m.CardID = id;
      m.Kind = std::string(kKindCardRef);
      m.Enabled = true;
      m.Scope = std::string(components::kScopeKindConfig);
      m.Title = id;
      m.MountedAt = now;
      m.UpdatedAt = now;
      l.mounts.push_back(std::move(m));
      changed = true;
    }
    return changed;
  });
}

SynthesizedStep SynthesizeSkillMount(const wa::PureContextPtr& ctx, const Host& host, std::string_view coming_turn,
                                     std::string_view requesting_turn, std::string_view skill_id,
                                     std::string_view args) {
  (void)requesting_turn;  // carried by the request, which does not use it
  SynthesizedStep out;
  out.step_id = fmt::format("{}-tool-{:03d}", coming_turn, host.session->AllocSeq());
  const std::string tool_use_id = host.agent->NewID(host.ctx);
  const std::string input = "{\"Args\":" + JSONText(args) + ",\"SkillId\":" + JSONText(skill_id) +
                            ",\"TurnId\":" + JSONText(coming_turn) + "}";
  std::string result;
  zb::Result<domain::AgentSkillMountResp> mounted =
      InjectSteps(ctx, host, std::string(skill_id), args, kPrefixSkillUse);
  if (mounted) {
    result = std::move(mounted->Body);
    host.state->MarkUsed(std::string(skill_id));
  } else {
    result = fmt::format(fmt::runtime(kStepMountFailed), mounted.error().Text());
    out.error = mounted.error();
  }
  domain::Step step;
  step.ID = out.step_id;
  step.Role = std::string(kStepRole);
  step.Type = std::string(kStepTypeToolCall);
  step.Closed = true;
  domain::ContentBlock use;
  use.Type = std::string(kBlockToolUse);
  use.ToolName = std::string(kToolSkillUse);
  use.ToolUseID = tool_use_id;
  use.Input = input;
  domain::ContentBlock res;
  res.Type = std::string(kBlockToolResult);
  res.ToolUseID = tool_use_id;
  res.Text = result;
  res.IsError = !mounted;
  step.Content = {std::move(use), std::move(res)};
  if (!mounted) step.Error = result;
  step.Timestamp = host.session->Now();
  step.TurnID = std::string(coming_turn);
  step.Seq = host.session->AllocSeq();
  const session::Identity& who = host.session->Who();
  step.Meta = who.actor_id.empty() ? std::string("agent||") : "agent|" + who.actor_id + "|" + who.display_name;
  host.session->AppendStep(std::move(step));
  host.agent->RefreshSnapshot();
  // The step is the slash command's, which saves its turn after it.
  (void)host.agent->Save(host.ctx);
  return out;
}

void EmitStepEventsForTurn(const Host& host, std::string_view step_id, std::string_view turn_id) {
  const std::optional<domain::Step> step = host.session->Read(
      [&](const session::SessionRecord& rec, const session::DocumentState&) -> std::optional<domain::Step> {
        for (const domain::Step& s : rec.Steps()) {
          if (s.ID == step_id) return s;
        }
        return std::nullopt;
      });
  if (!step) return;
  if (!step->Content.empty()) {
    domain::StepEvent opened;
    opened.Kind = std::string(domain::kStepOpened);
    opened.StepID = step->ID;
    opened.TurnID = std::string(turn_id);
    opened.StepType = step->Type;
    opened.Role = step->Role;
    opened.Seq = step->Seq;
    opened.Block = step->Content.front();
    host.agent->EmitStepEvent(host.ctx, std::move(opened));
    for (std::size_t i = 1; i < step->Content.size(); ++i) {
      domain::StepEvent appended;
      appended.Kind = std::string(domain::kStepBlockAppended);
      appended.StepID = step->ID;
      appended.TurnID = std::string(turn_id);
      appended.Block = step->Content[i];
      host.agent->EmitStepEvent(host.ctx, std::move(appended));
    }
  }
  domain::StepEvent end;
  end.StepID = step->ID;
  end.TurnID = std::string(turn_id);
  if (!step->Error.empty()) {
    end.Kind = std::string(domain::kStepError);
    end.Error = step->Error;
  } else {
    end.Kind = std::string(domain::kStepClosed);
  }
  host.agent->EmitStepEvent(host.ctx, std::move(end));
}

}  // namespace quillnest::agent::skills
