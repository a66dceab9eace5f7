// The agents wing through the glasses link in a real container: the poll of
// the workspace's agents redraws the idle frame until an explicit render
// takes the display.
#include "pkg/actor/glassinteract/testing/glass_fixture.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/domain/gen/agent.h"

namespace quillnest::glassinteract {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;
using testing::As;
using testing::GlassInteractTest;
using testing::Harness;
using testing::LeftText;
using testing::Simulate;

domain::AgentListItem ListedAgent(std::string id, std::string state, std::string name) {
  domain::AgentListItem it;
  it.ActorID = std::move(id);
  it.DisplayName = std::move(name);
  it.AgentKind = "worker";
  it.Runtime.emplace();
  it.Runtime->State = std::move(state);
  return it;
}

TEST_F(GlassInteractTest, ThePollRedrawsTheIdleFrameUntilAnExplicitRender) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventRender);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().agents = {ListedAgent("a1", "running", "builder")};
  }
  clock_->Advance(5s);
  ASSERT_TRUE(wt::Eventually([&] {
    return LeftText(h.Debug().CurrentFrame.value_or(domain::GlassRenderFrame{})).find("· builder") != std::string::npos;
  }));
  ASSERT_TRUE(wt::Eventually([&] { return !h.seen().Of(kEventRender).empty(); }));
  const auto idle = As<domain::GlassRenderEvent>(h.seen().Of(kEventRender).back().Payload);
  EXPECT_EQ(idle.SessionID, "");
  EXPECT_EQ(idle.Generation, 0);

  ASSERT_EQ(h.Claim("gs_a").second, "");
  domain::GlassRenderReq render;
  render.Frame.Text = "hello";
  auto [resp, err] = h.Call<domain::GlassRenderResp>(kCallRender, render, "agent");
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.SessionID, "gs_a");
  EXPECT_EQ(resp.Generation, 1);
  EXPECT_TRUE(resp.Applied);
  // Events arrive on their own: count from the explicit render's.
  ASSERT_TRUE(wt::Eventually([&] {
    const auto evs = h.seen().Of(kEventRender);
    return !evs.empty() && As<domain::GlassRenderEvent>(evs.back().Payload).SessionID == "gs_a";
  }));
  const std::size_t renders = h.seen().Of(kEventRender).size();
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().agents = {ListedAgent("a1", "idle", "builder")};
  }
  clock_->Advance(5s);
  ASSERT_TRUE(h.Claim("gs_a").second.empty());
  // The apply happened (the finished agent is in the idle frame drawn on
  // request) but published nothing and left the display alone.
  ASSERT_TRUE(wt::Eventually([&] {
    std::string e;
    domain::GlassDebugSimulateReq idle_req;
    idle_req.Command = "render_idle";
    Simulate(h, idle_req, &e);
    const domain::GlassRenderFrame f = h.Debug().CurrentFrame.value_or(domain::GlassRenderFrame{});
    return f.Scene && f.Scene->Elements.size() == 2 && f.Scene->Elements[1].Text.starts_with("[完成] builder");
  }));
  // Nothing was published between the explicit render and the first
  // simulated one (which makes the display idle again). The simulated
  // render's event arrives on its own, after the frame it drew.
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventRender).size() > renders; }));
  const auto evs = h.seen().Of(kEventRender);
  EXPECT_EQ(As<domain::GlassRenderEvent>(evs[renders].Payload).SessionID, "debug");
}

}  // namespace
}  // namespace quillnest::glassinteract
