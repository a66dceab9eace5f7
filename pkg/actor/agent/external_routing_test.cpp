// MCP and app calls routed to stand-in "mcp" and "appmanager" actors
// through the routing's call function.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/agent/engine_fixture.h"
#include "pkg/actor/agent/external_routing.h"
#include "pkg/actor/agent/tool_fixture.h"
#include "pkg/actor/agent/tool_routing.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

namespace zs = zarvo::schema;
namespace zb = zarvo::base;
using testing::FakeActors;
using testing::NamedRef;
using testing::SeenCall;

// The stand-in services: an MCP server that answers with a text and an
// image item, and an app manager with one running app.
zb::Result<zs::Any> Serve(const SeenCall& c) {
  if (c.call_id == "mcp.call_tool") {
    domain::McpCallToolResp resp;
    domain::McpToolContent text, image;
    text.Type = "text";
    text.Text = "chart drawn";
    image.Type = "image";
    // "PNGDATA" is 7 bytes, which base64 pads to 12 characters; the MCP test expects both numbers.
    image.Data = zb::Base64Encode("PNGDATA");
    image.MimeType = "image/png";
    resp.Content = {text, image};
    return zs::Any(resp);
  }
  if (c.call_id == "appmanager.list") {
    domain::AppManagerListResp list;
    domain::AppStatus app;
    app.ID = "team.notes";
    app.State = "running";
    list.Items = {app};
    // The list is answered as JSON bytes while the other replies are typed values, so the app
    // cache has to decode this one.
    return zs::Any(zs::Bytes(*zarvo::transport::MarshalJSON(list)));
  }
  if (c.call_id == "appmanager.invoke") {
    domain::AppManagerInvokeReq req;
    if (!zarvo::transport::UnmarshalJSON(c.payload, req)) return zb::Fail(zb::Error("bad invoke"));
    domain::AppManagerInvokeResp resp;
    // The echo joins the callable and the decoded payload, which shows how the app id was split
    // off and that the payload arrived intact.
    resp.Payload = zs::Bytes(req.Callable + " got " + req.Payload.str());
    return zs::Any(resp);
  }
  // A call the tests did not foresee turns into an error instead of passing with an empty reply.
  return zb::Fail(zb::Error("unknown call " + c.call_id));
}

// Wires a route to the fake actors. The route holds raw pointers to the fixture's own members, so
// a test can swap a single dependency by pointing the route at a local one.
class ExternalRoutingTest : public ::testing::Test {
 protected:
  ExternalRoutingTest() {
    // CallTool below takes the planner from the context, so this is what makes the calls land in
    // the fake actors' record.
    agent->planner = actors;
    route.services = &services;
    route.apps = &apps;
    route.hooks = &hooks;
    route.agent_id = "agent-1";
    route.workspace_id = "ws-1";
    route.clock = clock.get();
    route.call_tool = [this](const Ctx& ctx, const wendrel::actor::RefPtr& target, std::string_view callable,
                             std::string_view input) {
      return CallTool(ctx->Lifecycle(), ctx->Planner(), target, callable, input, *clock);
    };
  }
  static PendingToolCall Call(std::string callable, std::string input) {
    PendingToolCall c;
    c.ID = "tu1";
    c.LLMName = callable;
    c.CallableID = std::move(callable);
    c.Input = std::move(input);
    return c;
  }

  // Declared before the context, which is initialised from it; the test keeps this typed pointer
  // to reach the planner field.
  std::shared_ptr<testing::AgentContext> agent = std::make_shared<testing::AgentContext>();
  Ctx ctx = agent;
  std::shared_ptr<FakeActors> actors = std::make_shared<FakeActors>(Serve);
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  ServiceRefs services{{"mcp", std::make_shared<NamedRef>("mcp")},
                       {"appmanager", std::make_shared<NamedRef>("appmanager")}};
  KnownAppIDs apps;
  TurnHooks hooks;
  ExternalRoute route;
};

TEST_F(ExternalRoutingTest, McpCallsReachTheServerAndShowTheImage) {
  // The server id ends at the first dot after "mcp.", so "charts.draw.bar" gives server "charts"
  // and tool "draw.bar". The blank input has to reach the server as an empty JSON object.
  PendingToolCall call = Call("mcp.charts.draw.bar", " ");
  const std::optional<RoutedToolResult> r = RouteExternalCall(ctx, route, call);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_error);
  EXPECT_TRUE(r->out.starts_with("chart drawn\n[image content block: type=image/png, 12 base64 chars, attached"));
  ASSERT_TRUE(r->observation.has_value());
  // The observation counts the decoded bytes, 7, where the text output above counts the 12 encoded
  // characters.
  EXPECT_EQ(r->observation->Content[0].Text, "[mcp tool image: image/png, 7 bytes]");
  const std::vector<SeenCall> seen = actors->Calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].service, "mcp");
  EXPECT_EQ(seen[0].payload, R"({"Id":"charts","Tool":"draw.bar","Arguments":{}})");
}

TEST_F(ExternalRoutingTest, AppCallsAreSplitByTheRunningAppsOnce) {
  // The app id itself has a dot, so the id alone does not tell "team" with "notes.add" from
  // "team.notes" with "add"; the list of running apps decides.
  PendingToolCall call = Call("app.team.notes.add", R"({"text":"hi"})");
  std::optional<RoutedToolResult> r = RouteExternalCall(ctx, route, call);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, R"(add got {"text":"hi"})");
  // The second call finds the apps in the cache, so the record below holds one list call followed
  // by two invokes.
  r = RouteExternalCall(ctx, route, call);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> ids;
  for (const SeenCall& s : actors->Calls()) ids.push_back(s.call_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"appmanager.list", "appmanager.invoke", "appmanager.invoke"}));

  // With no services and an unfilled cache the call is still recognised as an app call and
  // answered with an error result, not handed back as nullopt.
  ServiceRefs none;
  route.services = &none;
  KnownAppIDs fresh;
  route.apps = &fresh;
  r = RouteExternalCall(ctx, route, call);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->out, R"(appmanager service not available for "app.team.notes.add")");
}

TEST_F(ExternalRoutingTest, DirectInvokesAreReencodedOrRefused) {
  PendingToolCall call = Call("appmanager.invoke", R"({"Id":"team.notes","Callable":"add","Payload":{"a":1}})");
  // No result means the call goes on the ordinary way, but its input has been changed in place:
  // the JSON object under "Payload" now decodes as bytes.
  EXPECT_FALSE(RouteExternalCall(ctx, route, call).has_value());
  domain::AppManagerInvokeReq req;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(call.Input, req));
  EXPECT_EQ(req.Payload.str(), R"({"a":1})");

  PendingToolCall bad = Call("appmanager.invoke", "[");
  const std::optional<RoutedToolResult> r = RouteExternalCall(ctx, route, bad);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  EXPECT_TRUE(r->out.starts_with("appmanager.invoke: encode payload: ")) << r->out;
  // Neither the rewritten invoke nor the refused one has reached an actor by this point.
  EXPECT_TRUE(actors->Calls().empty());

  PendingToolCall other = Call("project.read", "{}");
  EXPECT_FALSE(RouteExternalCall(ctx, route, other).has_value());
}

}  // namespace
}  // namespace quillnest::agent
