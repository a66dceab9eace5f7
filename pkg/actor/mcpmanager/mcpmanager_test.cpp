// The registry in a running container with real client instances against
// server-everything from npm, on a store in a temporary folder.
#include "pkg/actor/mcpmanager/mcpmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/actor/mcpinstance/mcpinstance.h"
#include "pkg/mcp/testing/servers.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/props.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpmanager {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace wc = wendrel::concurrency;

constexpr std::string_view kManagerID = "0000000000000000000000000000abcd";

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

class Registry {
 public:
  Registry() {
    Options o;
    o.child_factory = mcpinstance::NewActor;
    o.opened = persist::NewFSPersist(dir_ / "mcpmanager");
    o.key_file = dir_ / "mcpmanager.key";
    auto root = wendrel::app::WithRootActor([o] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kManagerID)), "mcpmanager"); !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    mcp_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(mcp_ != nullptr);
  }

  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, mcp_, call_id, payload, headers)->Final(wc::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::vector<domain::McpServerView> List() {
    return Call<domain::McpListServersResp>(kCallListServers, domain::McpListServersReq{}).first.Items;
  }
  std::string Document() const { return persist::testing::ReadFile(dir_ / ("mcpmanager/" + std::string(kManagerID) + ".json")); }

 private:
  persist::testing::TempDir dir_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr mcp_;
};

domain::McpAddServerReq AddEverything(bool enabled, std::map<std::string, std::string> env = {}) {
  domain::McpServerConfig c = mcp::testing::EverythingStdio("everything");
  c.ID = "x";  // ignored: the registry gives the id
  c.Enabled = enabled;
  c.Stdio->Env = std::move(env);
  return domain::McpAddServerReq{.Config = c};
}

TEST(McpManagerTest, AddConnectDiscoverCallAndRemove) {
  ASSERT_TRUE(std::filesystem::exists(mcp::testing::ServerScript("server-everything"))) << "run scripts/setup.sh";
  Registry r;
  auto [added, aerr] = r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(true, {{"Z_VAR", "zsecret-1"}, {"A_VAR", "asecret-2"}, {"B_VAR", "bsecret-3"}}));
  ASSERT_EQ(aerr, "");
  EXPECT_EQ(added.Server.ID, "srv-0");
  ASSERT_TRUE(added.Server.Stdio);
  std::vector<std::string> keys;
  for (const auto& e : added.Server.Stdio->Env) {
    keys.push_back(e.Key);
    EXPECT_TRUE(e.Configured);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"A_VAR", "B_VAR", "Z_VAR"}));

  // Connected by itself, live in the list.
  ASSERT_TRUE(wt::Eventually([&] {
    auto items = r.List();
    return items.size() == 1 && items[0].Status.Connected && items[0].Status.ToolCount > 0;
  }));
  // No value in the clear: not in the stored document, not in any reply.
  const std::string doc = r.Document();
  ASSERT_FALSE(doc.empty());
  auto list_json = *zarvo::transport::MarshalJSON(r.List());
  for (const char* secret : {"zsecret-1", "asecret-2", "bsecret-3"}) {
    EXPECT_EQ(doc.find(secret), std::string::npos) << secret;
    EXPECT_EQ(list_json.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(doc.find("\"Z_VAR\""), std::string::npos);

  auto [found, derr] = r.Call<domain::McpDiscoverToolsResp>(kCallDiscoverTools, domain::McpDiscoverToolsReq{});
  ASSERT_EQ(derr, "");
  ASSERT_EQ(found.Servers.size(), 1u);
  auto echo = std::find_if(found.Servers[0].Tools.begin(), found.Servers[0].Tools.end(), [](auto& t) { return t.Name == "echo"; });
  ASSERT_NE(echo, found.Servers[0].Tools.end());
  EXPECT_NE(echo->InputSchema.find(R"("properties":{"message":{"description":"Message to echo","type":"string"}})"), std::string::npos)
      << echo->InputSchema;

  domain::McpCallToolReq img{.ID = "srv-0", .Tool = "get-tiny-image", .Arguments = {}};
  auto [resp, cerr] = r.Call<domain::McpCallToolResp>(kCallCallTool, img, "agent");
  ASSERT_EQ(cerr, "");
  auto image = std::find_if(resp.Content.begin(), resp.Content.end(), [](auto& c) { return c.Type == "image"; });
  ASSERT_NE(image, resp.Content.end());
  EXPECT_EQ(image->MimeType, "image/png");
  EXPECT_FALSE(image->Data.empty());

  struct Case {
    std::string label, call_id;
    zs::Any payload;
    std::string role, want;
  };
  const std::vector<Case> refused = {
      {"a name is not an id", std::string(kCallCallTool), domain::McpCallToolReq{.ID = "everything", .Tool = "echo", .Arguments = {}},
       "admin", R"(mcp.call_tool: server "everything" not found)"},
      {"unknown id", std::string(kCallUpdateServer), domain::McpUpdateServerReq{.ID = "srv-9", .Config = AddEverything(false).Config},
       "admin", R"(mcp.update_server: server "srv-9" not found)"},
      {"viewer may not discover", std::string(kCallDiscoverTools), domain::McpDiscoverToolsReq{}, "viewer",
       R"(forbidden: requires agent or manager role, got "viewer")"},
      {"agent may not connect", std::string(kCallConnect), domain::McpConnectReq{.ID = "srv-0"}, "agent",
       R"(forbidden: requires admin role, got "agent")"},
      {"taken name", std::string(kCallAddServer), AddEverything(false), "admin", R"(mcp.add_server: name "everything" already exists)"},
  };
  for (const Case& c : refused) EXPECT_EQ((r.Call<domain::McpRemoveServerResp>(c.call_id, c.payload, c.role).second), c.want) << c.label;

  ASSERT_EQ((r.Call<domain::McpRemoveServerResp>(kCallRemoveServer, domain::McpRemoveServerReq{.ID = "srv-0"}).second), "");
  EXPECT_EQ((r.Call<domain::McpRemoveServerResp>(kCallRemoveServer, domain::McpRemoveServerReq{.ID = "srv-0"}).second),
            R"(mcp.remove_server: server "srv-0" not found)");
  auto [again, gerr] = r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(false));
  ASSERT_EQ(gerr, "");
  EXPECT_EQ(again.Server.ID, "srv-1");
}

TEST(McpManagerTest, ServerAddedByAnAgentIsStoredDisabled) {
  Registry r;
  auto [added, err] = r.Call<domain::McpAddServerResp>(kCallAddServer, AddEverything(true), "agent");
  ASSERT_EQ(err, "");
  EXPECT_FALSE(added.Server.Enabled);
  EXPECT_FALSE(added.Server.Status.Connected);
  auto items = r.List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Enabled);
  // An administrator's add of the same kind is enabled as asked.
  domain::McpAddServerReq mine = AddEverything(true);
  mine.Config.Name = "mine";
  mine.Config.Stdio->Command = "sh";
  mine.Config.Stdio->Args = {"-c", "exit 0"};
  EXPECT_TRUE((r.Call<domain::McpAddServerResp>(kCallAddServer, mine).first.Server.Enabled));
}

}  // namespace
}  // namespace quillnest::mcpmanager
