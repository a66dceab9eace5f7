// The card mounts, the component catalogue and the agent card source
// through the running project actor over a real card store, with a fake
// workspace and callers of each role.
#include "pkg/actor/project/testing/card_hooks.h"
#include "pkg/actor/project/mounts/card_handlers.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/mounts/builtin_component_card.h"
#include "pkg/actor/project/mounts/card_templates.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/project.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/project_card.h"
#include "pkg/domain/gen/project_component.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;

constexpr std::string_view kSystemID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPlainID = "1123456789abcdef0123456789abcdef";
constexpr std::string_view kProbeID = "2123456789abcdef0123456789abcdef";

// What the fake workspace answers and what it was asked.
struct Workspace {
  std::mutex mu;
  std::vector<domain::AgentRef> agents;
  bool fail = false;
  std::vector<std::string> asked_for;  // the ProjectId of each listing
};

class CardHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{});
    auto ws = ws_;
    ASSERT_TRUE(booted_->app->Spawn(wt::Scripted("workspace", std::make_shared<wt::Journal>(),
                                                 [ws](wt::ScriptedActor& a) {
                                                   a.on_start = [ws](const wa::ContextPtr& ctx) -> zb::Status {
                                                     if (zb::Status st = ctx->RegisterDomain("workspace").Expose(); !st)
                                                       return st;
                                                     wt::MustRegister(
                                                         ctx, "workspace.list_agents",
                                                         [ws](wa::PureContextPtr, domain::WorkspaceListAgentsReq req)
                                                             -> zb::Result<domain::AgentRefListResp> {
                                                           std::lock_guard lk(ws->mu);
                                                           ws->asked_for.push_back(req.ProjectID);
                                                           if (ws->fail) return zb::Fail(zb::Error("workspace down"));
                                                           return domain::AgentRefListResp{ws->agents};
                                                         });
                                                     return {};
                                                   };
                                                 }),
                                    "workspace"));
    const std::string data = Data();
    auto agent_source = std::make_shared<AgentExternalCardProvider>(data);
    ASSERT_TRUE(booted_->app->Spawn(
        wt::Scripted("probe", std::make_shared<wt::Journal>(),
                     [agent_source](wt::ScriptedActor& a) {
                       a.on_start = [agent_source](const wa::ContextPtr& ctx) -> zb::Status {
                         // The agent source called as a project would call it.
                         wt::MustRegister(ctx, "probe.list",
                                          [agent_source](wa::PureContextPtr c) -> zb::Result<std::string> {
                                            auto items = agent_source->List(c);
                                            if (!items) return zb::Fail(items.error());
                                            std::string out;
                                            for (const auto& i : *items) {
                                              out += fmt::format("{} {} {}\n", i.ID, i.Modified.empty() ? "-" : "t",
                                                                 i.Data.contains("agentTitle") ? "titled" : "untitled");
                                            }
                                            return out;
                                          });
                         wt::MustRegister(ctx, "probe.get",
                                          [agent_source](wa::PureContextPtr c, domain::ProjectComponentGetReq r) {
                                            return agent_source->Get(c, r.CardID);
                                          });
                         return {};
                       };
                     })
            .WithID(*wendrel::id::Parse(kProbeID)),
        "probe"));
    Start(kSystemID, Data() + "/data", true, system_);
    Start(kPlainID, dir_.path() + "/plain", false, plain_);
  }

  void Start(std::string_view id, const std::string& folder, bool system, std::weak_ptr<Actor>& slot) {
    std::filesystem::create_directories(folder);
    Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = Data() + "/actors", .Prefix = "project"};
    o.system_project_dir = Data() + "/data";
    const std::string data = Data();
    auto cards = std::make_shared<project::testing::ScriptedCardHooks>();
    cards->sources = [data](std::string_view) {
      return std::vector<ExternalCardProviderPtr>{std::make_shared<AgentExternalCardProvider>(data)};
    };
    cards->builtin = [] { return std::make_shared<BuiltinComponentCardProvider>(); };
    o.cards = cards;
    auto made = std::make_shared<std::shared_ptr<Actor>>();
    wa::Props p([folder, system, o, made] {
      *made = std::make_shared<Actor>(folder, system, o);
      return *made;
    });
    ASSERT_TRUE(booted_->app->Spawn(p.WithID(*wendrel::id::Parse(id)).WithPlanner(), std::string(id)));
    ASSERT_TRUE(wt::Eventually([&] { return wt::ActorStarted(booted_->app, *wendrel::id::Parse(id)); }));
    slot = *made;
  }

  std::string Data() const { return dir_.path() + "/qdata"; }

  zb::Result<zs::Any> Invoke(std::string_view target, std::string_view role, std::string_view call,
                             const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
    wa::RefPtr ref = booted_->app->RemoteRef(*wendrel::id::Parse(target));
    return booted_->app->InvokeAsCaller(nullptr, ref, call, payload, headers)
        ->Final(wendrel::concurrency::Background());
  }
  // "ok" or the error text.
  std::string Err(std::string_view target, std::string_view role, std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(target, role, call, payload);
    return v ? "ok" : wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  template <class Resp>
  Resp Call(std::string_view target, std::string_view role, std::string_view call, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(target, role, call, payload);
    Resp out{};
    EXPECT_TRUE(v) << call << ": " << (v ? "" : v.error().Text());
    if (!v) return out;
    if (const Resp* direct = v->Get<Resp>()) return *direct;
    const std::string json = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
    return out;
  }

  void Put(const std::weak_ptr<Actor>& project, std::string_view id, std::string_view text) {
    cards::CardRecord c = cards::DecodeCard(id, text);
    c.Raw = std::string(text);
    ASSERT_TRUE(project.lock()->CardStore()->Save(c));
  }

  std::vector<std::string> Mounted() {
    std::vector<std::string> out;
    const auto list =
        Call<domain::ProjectCardListResp>(kSystemID, "viewer", "project.card_list", domain::ProjectCardListReq{});
    for (const domain::CardRef& r : list.Refs) {
      out.push_back(fmt::format("{}/{}/{}/{}", r.ID, r.Scope, r.Order, r.Disabled));
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Workspace> ws_ = std::make_shared<Workspace>();
  std::unique_ptr<wt::Booted> booted_;
  std::weak_ptr<Actor> system_, plain_;
};

domain::ProjectCardMountReq Mount(std::string id, std::string scope = {}, std::int32_t order = 0,
                                  bool disabled = false) {
  return {domain::CardRef{.ID = std::move(id), .Scope = std::move(scope), .Order = order, .Disabled = disabled}};
}

TEST_F(CardHandlersTest, MountsCheckRoleScopeExistenceAndDependencies) {
  Put(system_, "loop", "---\nid: loop\ntype: skill\ntags: [component]\ndata:\n  requires: [loop]\n---\n\nx");
  Put(system_, "plain", "---\nid: plain\ntype: wiki\ndata:\n  requires: [missing]\n---\n\nx");
  const std::string forbidden = R"(forbidden: requires developer role or higher, got "agent")";
  struct Case {
    std::string role;
    domain::ProjectCardMountReq req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agent", Mount("plain"), "project.card.mount: " + forbidden},
      {"developer", Mount(""), "card ref: card id is required"},
      {"developer", Mount("plain", "user"), R"(card ref "plain" has invalid project scope "user")"},
      {"developer", Mount("nope"), R"(card "nope" not found)"},
      {"developer", Mount("loop"), R"(card dependency cycle at "loop")"},
      {"developer", Mount("agent:nobody"), "agent external card: agent not found"},
      // A card that is no component has no dependencies to check.
      {"developer", Mount("plain", "", 2), "ok"},
      {"admin", Mount("plain", "project", 5, true), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err(kSystemID, c.role, "project.card_mount", c.req), c.want) << c.req.Ref.ID << " " << c.role;
  }
  // The second mount answered the stored reference and changed nothing.
  auto again = Call<domain::ProjectCardMountResp>(kSystemID, "admin", "project.card_mount", Mount("plain", "", 9));
  EXPECT_EQ(again.Ref.Order, 2);
  EXPECT_EQ(again.Ref.Scope, "project");
  EXPECT_EQ(Mounted(), std::vector<std::string>{"plain/project/2/false"});
  EXPECT_TRUE(*system_.lock()->CardMounted("plain"));

  EXPECT_EQ(Err(kSystemID, "agent", "project.card_unmount", domain::ProjectCardUnmountReq{"plain"}),
            "project.card.unmount: " + forbidden);
  EXPECT_EQ(Err(kSystemID, "developer", "project.card_unmount", domain::ProjectCardUnmountReq{"other"}),
            R"(card ref "other" is not mounted)");
  EXPECT_EQ(Mounted(), std::vector<std::string>{"plain/project/2/false"});
  EXPECT_EQ(Err(kSystemID, "developer", "project.card_unmount", domain::ProjectCardUnmountReq{"plain"}), "ok");
  EXPECT_TRUE(Mounted().empty());
  EXPECT_FALSE(*system_.lock()->CardMounted("plain"));
}

TEST_F(CardHandlersTest, ConcurrentMountsOfDifferentCardsAllStay) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(fmt::format("c{}", i));
    Put(system_, ids.back(), fmt::format("---\nid: {}\ntype: wiki\n---\n\nx", ids.back()));
  }
  const std::vector<wendrel::message::Headers> dev{{{std::string(wendrel::message::kHeaderCallerRole), "developer"}}};
  wa::RefPtr ref = booted_->app->RemoteRef(*wendrel::id::Parse(kSystemID));
  std::vector<wa::CallPtr> calls;
  for (const std::string& id : ids) {
    calls.push_back(booted_->app->InvokeAsCaller(nullptr, ref, "project.card_mount", Mount(id), dev));
  }
  for (const wa::CallPtr& c : calls) EXPECT_TRUE(c->Final(wendrel::concurrency::Background()));
  std::vector<std::string> mounted = Mounted();
  std::sort(mounted.begin(), mounted.end());
  std::vector<std::string> want;
  for (const std::string& id : ids) want.push_back(id + "/project/0/false");
  EXPECT_EQ(mounted, want);
}

TEST_F(CardHandlersTest, CatalogueListsStoredAndBuiltinComponents) {
  Put(system_, "review",
      "---\nid: review\ntype: skill\ntags: [\" Component \"]\ndata:\n  title: Review mode\n---\n\nx");
  Put(system_, "grouping", "---\nid: grouping\ntype: skill\ntags: [component]\ndata:\n  builtinRole: mount\n---\n");
  Put(system_, "untagged", "---\nid: untagged\ntype: skill\n---\n\nx");
  Put(system_, "builtin:mode:goal",
      "---\nid: builtin:mode:goal\ntype: skill\ntags: [component]\ndata:\n  title: Mine\n---\n\nmine");
  auto list = Call<domain::ProjectComponentListResp>(kSystemID, "viewer", "project.component_list",
                                                     domain::ProjectComponentListReq{});
  int goals = 0;
  std::vector<std::string> ids;
  for (const auto& d : list.Items) {
    ids.push_back(d.Ref.CardID);
    if (d.Ref.CardID == "builtin:mode:goal") {
      ++goals;
      EXPECT_EQ(d.ShadowedByID, "builtin:mode:goal");
      EXPECT_EQ(d.Title, "Mine");
    }
    if (d.Ref.CardID == "review") {
      EXPECT_EQ(d.Title, "Review mode");
    }
  }
  EXPECT_EQ(goals, 1);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "review"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "grouping"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "builtin:bundle:file-tools"), 1);

  // Asked directly, the source answers for its own ids.
  auto goal = Call<domain::ProjectComponentGetResp>(kSystemID, "viewer", "project.component_get",
                                                    domain::ProjectComponentGetReq{"builtin:mode:goal"});
  EXPECT_TRUE(goal.Component.ShadowedByID.empty());
  EXPECT_NE(goal.Component.Title, "Mine");
  EXPECT_EQ(Err(kSystemID, "viewer", "project.component_get", domain::ProjectComponentGetReq{"untagged"}),
            R"(component card "untagged" not found)");
  // Only the system meta project has the built-in source.
  EXPECT_EQ(Err(kPlainID, "viewer", "project.component_get", domain::ProjectComponentGetReq{"builtin:mode:goal"}),
            R"(component card "builtin:mode:goal" not found)");
}

TEST_F(CardHandlersTest, AgentCardsComeFromTheWorkspace) {
  {
    std::lock_guard lk(ws_->mu);
    ws_->agents = {domain::AgentRef{.ID = "my agent", .AgentKind = "coder"},
                   domain::AgentRef{.ID = "a2", .LastActivity = "2024-05-06T07:08:09.120Z", .Title = "Two"}};
  }
  EXPECT_EQ(Call<std::string>(kProbeID, "", "probe.list", zs::Any()), "agent:my-agent t untitled\nagent:a2 t titled\n");
  EXPECT_EQ(ws_->asked_for.front(), kProbeID);
  EXPECT_EQ(Call<std::string>(kProbeID, "", "probe.get", domain::ProjectComponentGetReq{"agent:my-agent"}),
            "---\nid: my agent\ntype: agent\ntags: [agent]\ndata:\n  agentId: my agent\n  agentKind: coder\n"
            "  agentStatus: \n  agentTitle: \n  agentActorId: \n  agentDisplayName: \n---\n\n# my agent\n");
  // An archive file outlives its agent.
  AgentExternalCardProvider source(Data());
  ASSERT_TRUE(source.Save(nullptr, "agent:a2", "archived"));
  {
    std::lock_guard lk(ws_->mu);
    ws_->agents.clear();
    ws_->fail = true;
  }
  EXPECT_EQ(Call<std::string>(kProbeID, "", "probe.get", domain::ProjectComponentGetReq{"agent:a2"}), "archived");
  // A failed listing shows as no agents.
  EXPECT_EQ(Call<std::string>(kProbeID, "", "probe.list", zs::Any()), "");
}

TEST_F(CardHandlersTest, EveryProjectStartsWithAnInfoCard) {
  for (const auto* p : {&system_, &plain_}) {
    auto card = p->lock()->CardStore()->Get(kProjectInfoCardID);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Body, "Project overview and key information.");
  }
}

}  // namespace
}  // namespace quillnest::project
