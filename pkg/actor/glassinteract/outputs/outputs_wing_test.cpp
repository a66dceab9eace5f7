// The outputs wing's calls through the glasses link in a real container:
// render and speak to the active session, the glasses' reports, the debug
// state's timeline and the debug simulator's commands.
#include "pkg/actor/glassinteract/testing/glass_fixture.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"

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

// Drives the wing through Harness calls made under a chosen role and subject, then checks both the
// reply and what the call left in the debug state. Each test builds its own Harness, so counters,
// inbox and spoken ids start afresh. Calls to or from the glasses need a claimed session first,
// while the simulator commands run without one. Time passes by moving clock_, and effects that no
// reply announces, such as going offline or an event arriving, are awaited with Eventually.
TEST_F(GlassInteractTest, RenderAndSpeakGoToTheActiveSessionAtMostOncePerMessage) {
  Harness h(dir_.path(), clock_);
  domain::GlassSpeakReq speak;
  speak.MessageID = "m1";
  auto [r0, offline_err] = h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent");
  EXPECT_EQ(offline_err, "glass_interact.speak: no active online glass session");
  // Asking for the capabilities is no error without a session; the reply only says that none is
  // active.
  auto [caps0, e0] =
      h.Call<domain::GlassCapabilitiesResp>(kCallCapabilitiesGet, domain::GlassCapabilitiesReq{}, "agent");
  ASSERT_EQ(e0, "");
  EXPECT_FALSE(caps0.State.Active);

  ASSERT_EQ(h.Claim("gs_a").second, "");
  speak.Text = "你好";
  speak.SessionID = "gs_other";
  EXPECT_NE(h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent").second.find("does not match active session"),
            std::string::npos);
  // An empty session id matches whichever session is active.
  speak.SessionID = "";
  // The waits add up from the first speech: 0 s speaks, 60 s is a duplicate, 310 s speaks again
  // because the five minutes are over. The last step comes only 250 s after the duplicate, so it
  // also proves that a suppressed repeat does not renew the window. The first step shows that the
  // two refused calls did not use up "m1".
  const struct {
    std::chrono::seconds wait;
    bool duplicate;
  } steps[] = {{0s, false}, {60s, true}, {250s, false}};
  for (const auto& step : steps) {
    clock_->Advance(step.wait);
    // The longer waits exceed the 30 s grace, so the session must be claimed again before each
    // call or it could be offline by then.
    ASSERT_EQ(h.Claim("gs_a").second, "");
    auto [resp, err] = h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent");
    ASSERT_EQ(err, "");
    EXPECT_EQ(resp.Duplicate, step.duplicate) << step.wait.count();
    EXPECT_EQ(resp.SessionID, "gs_a");
  }
  // The first of 257 ids is forgotten.
  for (int i = 0; i < 257; ++i) {
    // The clock stands still in this loop, so "n0" can only be pushed out by the number of later
    // ids, not by age.
    speak.MessageID = "n" + std::to_string(i);
    ASSERT_FALSE(h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent").first.Duplicate);
  }
  speak.MessageID = "n0";
  EXPECT_FALSE(h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent").first.Duplicate);
  const domain::GlassDebugStats stats = h.Debug().Stats;
  // The 260 are two speeches of "m1", 257 of the loop and the repeated "n0". The one duplicate is
  // the 60 s step, and the two errors are the call without a session and the one naming
  // "gs_other".
  EXPECT_EQ(stats.Speaks, 260);
  EXPECT_EQ(stats.SpeakDeduped, 1);
  EXPECT_EQ(stats.Errors, 2);

  // Exactly the grace is enough, since a session counts as expired once 30 s have passed, not only
  // after them.
  clock_->Advance(30s);  // offline now
  ASSERT_TRUE(wt::Eventually([&] { return !h.State().Session->Online; }));
  auto [caps, e1] =
      h.Call<domain::GlassCapabilitiesResp>(kCallCapabilitiesGet, domain::GlassCapabilitiesReq{}, "agent");
  ASSERT_EQ(e1, "");
  // Active means that a session is held, even an offline one; it is not the same as Online.
  EXPECT_TRUE(caps.State.Active);
  EXPECT_EQ(caps.State.SessionID, "gs_a");
}

// Reports come from the glasses' own session; the diagnostics and the
// simulator are for administrators.
TEST_F(GlassInteractTest, ReportsNeedTheGlassesAndTheDebugSurfaceAnAdministrator) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  domain::GlassInteractionReportReq tap;
  tap.ElementID = "ask-right";
  tap.Action = "tap";
  // An empty id and generation 0 would pass the target check.
  EXPECT_NE(h.Call<domain::GlassInteractionReportResp>(kCallInteractionReport, tap, "viewer", "").second, "");
  tap.SessionID = "gs_a";
  // The first claim of a new container gets generation 1.
  tap.Generation = 1;
  // Subject, session and generation are all right here, so only the role can cause the refusal.
  EXPECT_NE(h.Call<domain::GlassInteractionReportResp>(kCallInteractionReport, tap, "admin", "gs_a").second, "");
  auto [ack, err] = h.Call<domain::GlassInteractionReportResp>(kCallInteractionReport, tap, "glass", "gs_a");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(ack.Acknowledged);
  domain::GlassTelemetryReq battery;
  battery.SessionID = "gs_a";
  battery.BatteryLevel = 55;
  // Generation is still 0, which matches any session for calls aimed at the glasses but is refused
  // in a report from them.
  EXPECT_NE(h.Call<domain::GlassTelemetryResp>(kCallTelemetryReport, battery, "glass", "gs_a").second, "");
  battery.Generation = 1;
  EXPECT_TRUE(h.Call<domain::GlassTelemetryResp>(kCallTelemetryReport, battery, "glass", "gs_a").first.Accepted);

  const domain::GlassDebugState d = h.Debug();
  EXPECT_EQ(d.Stats.Renders, 1);
  ASSERT_TRUE(d.Hud);
  EXPECT_EQ(d.Hud->BatteryLevel, 55);
  for (std::string_view role : {"viewer", "glass", "agent"}) {
    EXPECT_EQ(h.Call<domain::GlassDebugResp>(kCallDebugState, domain::GlassDebugReq{}, role, "gs_a").second,
              fmt::format("glass_interact.debug_state: forbidden: requires admin role, got \"{}\"", role));
    // The text is valid, so the refusal cannot come from the check for blank speech.
    domain::GlassDebugSimulateReq speak;
    speak.Command = "speak";
    speak.Body = "hi";
    EXPECT_NE(h.Call<domain::GlassDebugSimulateResp>(kCallDebugSimulate, speak, role, "gs_a").second, "");
  }
}

TEST_F(GlassInteractTest, TheTimelineKeepsTheLast32WhileTheCountersGoOn) {
  Harness h(dir_.path(), clock_);
  domain::GlassDebugSimulateReq clear;
  clear.Command = "clear";
  // Each clear records one render, though no session was claimed.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Simulate(h, clear).Applied);
  const domain::GlassDebugState d = h.Debug();
  EXPECT_EQ(d.Timeline.size(), 32u);
  EXPECT_EQ(d.Stats.Renders, 40);
}

TEST_F(GlassInteractTest, TheSimulatorRunsEachCommand) {
  Harness h(dir_.path(), clock_);
  auto req = [](std::string command) {
    domain::GlassDebugSimulateReq r;
    r.Command = std::move(command);
    return r;
  };
  domain::GlassDebugSimulateReq ask = req("render_askuser");
  ask.Title = "Deploy?";
  ask.Options = {"yes", "no", "later"};
  domain::GlassDebugSimulateReq battery = req("battery");
  battery.BatteryLevel = 40;
  domain::GlassDebugSimulateReq bad_priority = req("enqueue");
  bad_priority.Priority = "urgent";
  domain::GlassDebugSimulateReq note = req("render_notification");
  note.Body = "built";
  domain::GlassDebugSimulateReq running = req("agent_running");
  running.Source = "Coord";
  // The cases run in order on one harness and the checks after the loop read what they leave
  // together. The clear must stay the last command that draws, agent idle must follow agent
  // running, and the first accepted enqueue gets the id "ge_1".
  const struct {
    const char* name;
    domain::GlassDebugSimulateReq request;
    std::string detail;  // a prefix; empty: fails with `error`
    std::string error;
    std::string mode;  // the display mode afterwards, when it draws
  } cases[] = {
      {"idle with blanks and capitals", req(" Render_IDLE "), "idle frame rendered", "", "idle"},
      {"render alone", req("render"), "", R"(unknown simulate command "render")", ""},
      {"ask-user", ask, "askuser rendered: 3 options", "", "askuser"},
      {"notification", note, "notification rendered: built", "", "notification"},
      {"transcript", req("render_transcript"), "transcript frame rendered", "", "transcript"},
      {"clear", req("clear"), "display cleared", "", "idle"},
      {"speak without a title",
       [&] {
         // Without a title the id is made from the clock, so only its "debug-" prefix can be
         // expected.
         auto r = req("speak");
         r.Body = " hi ";
         return r;
       }(),
       "speak debug-", "", ""},
      {"speak blank",
       [&] {
         auto r = req("speak");
         r.Body = "  ";
         return r;
       }(),
       "", "simulate speak: text is required", ""},
      {"battery", battery, "battery simulated level=40", "", ""},
      {"agent running", running, "agent running: Coord", "", ""},
      {"agent idle", req("agent_idle"), "agent idle: debug", "", ""},
      {"enqueue", req("enqueue"), "enqueue accepted=true id=ge_1 reason=", "", ""},
      {"enqueue bad priority", bad_priority, "", R"(simulate enqueue: priority "urgent" is not one of high|normal|low)",
       ""},
      {"swipe", req("swipe_down"), "swipe down emitted", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const domain::GlassDebugSimulateResp resp = Simulate(h, c.request, &err);
    if (c.detail.empty()) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_TRUE(resp.Applied);
    EXPECT_TRUE(resp.Detail.starts_with(c.detail)) << resp.Detail;
  }
  const domain::GlassDebugState d = h.Debug();
  ASSERT_TRUE(d.Hud);
  // The outcome comes from the step from running to idle.
  EXPECT_EQ(d.Hud->AgentOutcome, "completed");
  ASSERT_TRUE(d.Inbox);
  // One event only: the enqueue with the bad priority left nothing behind.
  ASSERT_EQ(d.Inbox->Events.size(), 1u);
  EXPECT_EQ(d.Inbox->Events[0].Priority, "normal");
  EXPECT_EQ(d.Inbox->Events[0].Payload, "debug event");
  EXPECT_EQ(LeftText(*d.CurrentFrame), "");  // cleared
}

TEST_F(GlassInteractTest, ASimulatedTapIsPublishedAsTheDebugSessionAndRecordsNothing) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventInteraction);
  // Comparing sizes works only while the timeline is below its limit of 32; a full one would keep
  // its size even if the tap were recorded.
  const std::size_t before = h.Debug().Timeline.size();
  domain::GlassDebugSimulateReq tap;
  tap.Command = "button_tap";
  tap.Title = "ask-right";
  ASSERT_EQ(Simulate(h, tap).Detail, "button tap emitted");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventInteraction).size() == 1; }));
  const auto ev = As<domain::GlassInteractionEvent>(h.seen().Of(kEventInteraction)[0].Payload);
  EXPECT_EQ(ev.SessionID, "debug");
  // The simulator sets neither generation nor tick, so both keep their zero.
  EXPECT_EQ(ev.Generation, 0);
  EXPECT_EQ(ev.Tick, 0);
  EXPECT_EQ(ev.ElementID, "ask-right");
  EXPECT_EQ(ev.Action, "tap");
  EXPECT_EQ(h.Debug().Timeline.size(), before);
}

}  // namespace
}  // namespace quillnest::glassinteract
