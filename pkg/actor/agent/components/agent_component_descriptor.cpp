// Component descriptors: the lookup by card-id prefix (built-in cards from
// the workspace's system project with the embedded assets behind it, app
// bundles from the app manager, agent-chat cards from the workspace's agent
// list, browser-chat cards from a fixed template, every other card from the
// agent's project) and the descriptors the agent builds itself.
#include <fmt/format.h>

#include <cmath>

#include "pkg/actor/agent/components/agent_component.h"
#include "pkg/actor/agent/components/remote.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/appmanager_component.h"
#include "pkg/domain/gen/project_component.h"
#include "pkg/domain/gen/workspace_part1.h"

namespace quillnest::agent::components {

namespace {

namespace wa = wendrel::actor;
namespace zs = zarvo::schema;

constexpr std::string_view kPrefixBuiltin = "builtin:";
constexpr std::string_view kPrefixAppBundle = "app-bundle:";
constexpr std::string_view kPrefixBrowserChat = "browser-chat:";
constexpr std::string_view kPrefixProfile = "prompt:profile:";

std::optional<domain::ComponentDescriptor> FoundIn(std::optional<domain::ProjectComponentGetResp> resp) {
  if (!resp || resp->Component.Ref.CardID.empty()) return std::nullopt;
  return std::move(resp->Component);
}

std::optional<domain::ComponentDescriptor> AskForComponent(const wa::PureContextPtr& ctx, const wa::RefPtr& target,
                                                           std::string_view call_id, std::string_view card_id,
                                                           const wa::ClockPtr& clock) {
  domain::ProjectComponentGetReq req;
  req.CardID = std::string(card_id);
  std::optional<zs::Any> reply = CallWithin(ctx, target, call_id, zs::Any(req), clock);
  if (!reply) return std::nullopt;
  if (const auto* app = reply->Get<domain::AppManagerComponentGetResp>()) {
    if (app->Component.Ref.CardID.empty()) return std::nullopt;
    return app->Component;
  }
  return FoundIn(DecodeReply<domain::ProjectComponentGetResp>(*reply));
}

std::optional<std::string> BuiltinAssetTitle(std::string_view card_id) {
  const zarvo::base::Result<std::vector<agentkit::CardAsset>>& assets = agentkit::BuiltinAssets();
  if (!assets) return std::nullopt;
  for (const agentkit::CardAsset& a : *assets) {
    if (a.Title == card_id && !a.BuiltinTitle.empty()) return a.BuiltinTitle;
  }
  return std::nullopt;
}

std::optional<domain::AgentRefListResp> ListAgents(const wa::PureContextPtr& ctx, const wa::ClockPtr& clock) {
  if (!ctx->Planner()) return std::nullopt;
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return std::nullopt;
  std::optional<zs::Any> reply =
      CallWithin(ctx, workspace, kCallWorkspaceListAgents, zs::Any(domain::WorkspaceListAgentsReq{}), clock);
  if (!reply) return std::nullopt;
  if (const auto* list = reply->Get<domain::AgentRefListResp>()) return *list;
  return std::nullopt;
}

}  // namespace

std::optional<domain::ComponentVisual> VisualFromAsset(const std::optional<agentkit::CardVisual>& visual) {
  if (!visual) return std::nullopt;
  domain::ComponentVisual out;
  out.Icon = visual->Icon;
  out.Accent = visual->Accent;
  out.Emphasis = visual->Emphasis;
  out.Color = visual->Color;
  out.Background = visual->Background;
  out.Border = visual->Border;
  out.Size = static_cast<std::int32_t>(visual->Size);
  if (out.Icon.empty() && out.Accent.empty() && out.Emphasis.empty() && out.Color.empty() && out.Background.empty() &&
      out.Border.empty() && out.Size == 0) {
    return std::nullopt;
  }
  return out;
}

std::pair<std::string, std::int32_t> ResolveAssetPromptMeta(std::string_view card_id,
                                                            const std::map<std::string, zs::Any>& data) {
  std::string placement;
  if (auto it = data.find("placement"); it != data.end()) {
    if (const auto* s = it->second.Get<std::string>()) placement = *s;
  }
  if (card_id.starts_with(kPrefixProfile)) placement = "role";
  if (placement.empty() || placement == "prompt") placement = "policy";
  std::int32_t priority = 0;
  if (auto it = data.find("priority"); it != data.end()) {
    if (const auto* i = it->second.Get<zs::Int>()) {
      priority = static_cast<std::int32_t>(i->v);
    } else if (const auto* d = it->second.Get<double>()) {
      priority = static_cast<std::int32_t>(std::trunc(*d));
    }
  }
  return {placement, priority};
}

std::optional<domain::ComponentDescriptor> BuiltinDescriptorFromAsset(std::string_view card_id) {
  const zarvo::base::Result<std::vector<agentkit::CardAsset>>& assets = agentkit::BuiltinAssets();
  if (!assets) return std::nullopt;
  for (const agentkit::CardAsset& a : *assets) {
    if (a.Title != card_id) continue;
    domain::ComponentDescriptor d;
    d.Ref.CardID = std::string(card_id);
    d.Ref.Kind = a.Type;
    d.Ref.Source = a.Source;
    d.Title = a.BuiltinTitle;
    d.Icon = a.Icon;
    d.Visual = VisualFromAsset(a.Visual);
    d.Protected = a.Protected;
    if (!a.Body.empty()) {
      domain::ComponentPromptContribution p;
      p.ID = std::string(card_id) + "-body";
      p.CardID = std::string(card_id);
      p.Title = a.BuiltinTitle;
      p.Text = a.Body;
      std::tie(p.Placement, p.Priority) = ResolveAssetPromptMeta(card_id, a.Data);
      d.Prompts.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < a.Tools.size(); ++i) {
      domain::ComponentToolContribution t;
      t.ID = fmt::format("{}-tool-{}", card_id, i);
      t.CardID = std::string(card_id);
      t.CallableID = a.Tools[i];
      d.Tools.push_back(std::move(t));
    }
    for (const std::string& dep : a.Dependencies) {
      domain::ComponentDependency cd;
      cd.CardID = dep;
      cd.Required = true;
      cd.Reason = "mode dependency";
      d.Dependencies.push_back(std::move(cd));
    }
    return d;
  }
  return std::nullopt;
}

domain::ComponentDescriptor AgentChatDescriptorFromRef(std::string_view card_id, const domain::AgentRef& ref) {
  const std::string name = ref.DisplayName.empty() ? ref.ID : ref.DisplayName;
  domain::ComponentDescriptor d;
  d.Ref.CardID = std::string(card_id);
  d.Ref.Kind = "agent-chat";
  d.Ref.Source = "workspace";
  d.Title = "Chat: " + name;
  d.Icon = "message-circle";
  const std::pair<std::string_view, std::string> tools[] = {
      {"workspace.agent_send_message", "Send a message to " + name + "."},
      {"workspace.agent_read_message", "Read messages from " + name + "."},
      {"workspace.agent_pause", "Pause " + name + "."},
      {"workspace.agent_resume", "Resume " + name + "."},
  };
  for (std::size_t i = 0; i < std::size(tools); ++i) {
    domain::ComponentToolContribution t;
    t.ID = fmt::format("{}-tool-{}", card_id, i);
    t.CardID = std::string(card_id);
    t.CallableID = std::string(tools[i].first);
    t.Description = tools[i].second;
    d.Tools.push_back(std::move(t));
  }
  return d;
}

domain::ComponentDescriptor BrowserChatDescriptorFromID(std::string_view card_id, std::string_view instance_id) {
  const std::string id(instance_id);
  const std::string qid = "\"" + id + "\"";
  const std::string window = "the mounted independent browser window " + id;
  domain::ComponentDescriptor d;
  d.Ref.CardID = std::string(card_id);
  d.Ref.Kind = "browser-chat";
  d.Ref.Source = "browser";
  d.Title = "Browser: " + id;
  d.Icon = "globe";
  struct Row {
    std::string_view callable;
    std::string description, usage;
  };
  const Row rows[] = {
      {"crawl.start",
       "Start a browser crawl task that drives " + window + " (visible and reusable, not a fresh hidden window).",
       "Pre-bound: pass Config.InstanceID = " + qid + " on every call so the crawl reuses the mounted window."},
      {"crawl.status", "Get the state of a crawl task running on " + window + ".",
       "Poll with the TaskID returned by crawl.start (started with Config.InstanceID = " + qid + ")."},
      {"crawl.results", "Fetch the pages collected by a crawl task running on " + window + ".",
       "Page through with Cursor/NextCursor using the TaskID from crawl.start (Config.InstanceID = " + qid + ")."},
      {"crawl.cancel", "Cancel a crawl task running on " + window + ".",
       "Pass the TaskID from crawl.start (Config.InstanceID = " + qid + ")."},
      {"crawl.handoff", "Hand a login-walled crawl task on " + window + " to the user.",
       "Only while the task is awaiting_login; pass the TaskID from crawl.start (Config.InstanceID = " + qid + ")."},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    domain::ComponentToolContribution t;
    t.ID = fmt::format("{}-tool-{}", card_id, i);
    t.CardID = std::string(card_id);
    t.CallableID = std::string(rows[i].callable);
    t.Description = rows[i].description;
    t.Usage = rows[i].usage;
    d.Tools.push_back(std::move(t));
  }
  return d;
}

std::optional<domain::ComponentDescriptor> ComponentDescriptorOf(const wa::PureContextPtr& ctx,
                                                                 std::string_view card_id, const wa::ClockPtr& clock) {
  if (card_id.starts_with(kPrefixBuiltin)) {
    if (ctx->Planner()) {
      if (wa::RefPtr workspace = ctx->LookupService(kWorkspaceService)) {
        if (std::optional<domain::ComponentDescriptor> d =
                AskForComponent(ctx, workspace, kCallWorkspaceComponentGet, card_id, clock)) {
          if (d->Title.empty() || d->Title == card_id) {
            if (std::optional<std::string> title = BuiltinAssetTitle(card_id)) d->Title = *title;
          }
          return d;
        }
      }
    }
    return BuiltinDescriptorFromAsset(card_id);
  }
  if (card_id.starts_with(kPrefixAppBundle)) {
    if (!ctx->Planner()) return std::nullopt;
    wa::RefPtr manager = ctx->LookupService(kAppManagerService);
    if (!manager) return std::nullopt;
    return AskForComponent(ctx, manager, kCallAppManagerComponentGet, card_id, clock);
  }
  if (card_id.starts_with(kPrefixAgentChat)) {
    const std::string_view target = card_id.substr(kPrefixAgentChat.size());
    if (target.empty()) return std::nullopt;
    std::optional<domain::AgentRefListResp> agents = ListAgents(ctx, clock);
    if (!agents) return std::nullopt;
    for (const domain::AgentRef& a : agents->Items) {
      if (a.ID != target && a.ActorID != target) continue;
      if (a.LoadState != kLoadStateLoaded) return std::nullopt;
      return AgentChatDescriptorFromRef(card_id, a);
    }
    return std::nullopt;
  }
  if (card_id.starts_with(kPrefixBrowserChat)) {
    const std::string_view instance = card_id.substr(kPrefixBrowserChat.size());
    if (instance.empty()) return std::nullopt;
    return BrowserChatDescriptorFromID(card_id, instance);
  }
  wa::RefPtr parent = ctx->Parent();
  if (!parent || !ctx->Planner()) return std::nullopt;
  return AskForComponent(ctx, parent, kCallProjectComponentGet, card_id, clock);
}

std::vector<domain::ComponentDescriptor> DecodeComponentList(const zs::Any& reply) {
  if (const auto* app = reply.Get<domain::AppManagerComponentListResp>()) return app->Items;
  std::optional<domain::ProjectComponentListResp> resp = DecodeReply<domain::ProjectComponentListResp>(reply);
  if (!resp) return {};
  return std::move(resp->Items);
}

// The live agent-chat step of every read, and the index it needs.
domain::AgentComponentSnapshot Components::WithLiveAgentChatTools(const wa::PureContextPtr& ctx,
                                                                  domain::AgentComponentSnapshot snapshot) const {
  std::shared_ptr<const MountLists> lists = Lists();
  if (!lists) return snapshot;
  auto is_chat = [](const domain::AgentComponentMount& m) {
    return m.Enabled && m.CardID.starts_with(kPrefixAgentChat);
  };
  if (std::none_of(lists->mounts.begin(), lists->mounts.end(), is_chat)) return snapshot;
  std::optional<domain::AgentRefListResp> agents = ListAgents(ctx, clock_);
  if (!agents) return snapshot;
  std::map<std::string, const domain::AgentRef*> index;
  for (const domain::AgentRef& a : agents->Items) {
    if (!a.ActorID.empty()) index.emplace(a.ActorID, &a);
    index.emplace(a.ID, &a);
  }
  std::vector<domain::ComponentToolContribution> tools;
  for (domain::ComponentToolContribution& t : snapshot.Tools) {
    if (!t.CardID.starts_with(kPrefixAgentChat)) tools.push_back(std::move(t));
  }
  std::set<std::string> seen;
  for (const domain::AgentComponentMount& m : lists->mounts) {
    if (!is_chat(m)) continue;
    std::string target = m.CardID.substr(kPrefixAgentChat.size());
    if (!seen.insert(target).second) continue;
    auto it = index.find(target);
    if (it == index.end() || it->second->LoadState != kLoadStateLoaded) continue;
    for (domain::ComponentToolContribution& t : AgentChatDescriptorFromRef(m.CardID, *it->second).Tools) {
      tools.push_back(std::move(t));
    }
  }
  snapshot.Tools = std::move(tools);
  return snapshot;
}

}  // namespace quillnest::agent::components
