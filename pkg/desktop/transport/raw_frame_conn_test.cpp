#include "pkg/desktop/transport/raw_frame_conn.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/transport/testing/scripted_window.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::transport {
namespace {

namespace zb = zarvo::base;
namespace gw = wendrel::gateway;
using testing::LogLines;
using testing::ScriptedWindow;

gw::WireFrame Pong(std::uint64_t n) {
  gw::WireFrame f;
  f.type = gw::FrameType::kPong;
  f.cor_id = n;
  return f;
}

// The base64 text length of one Pong frame.
std::int64_t PongTextSize() {
  std::string bytes;
  gw::MarshalWireFrameTo(bytes, Pong(1));
  return static_cast<std::int64_t>(zb::Base64Encode(bytes).size());
}

// How many frames a "quillnest:raw:frame" event carries.
int FramesIn(const testing::SeenEvent& e) {
  int n = 0;
  for (std::size_t at = e.data_json.find(R"({"data":)"); at != std::string::npos;
       at = e.data_json.find(R"({"data":)", at + 1)) {
    ++n;
  }
  return n;
}

// One connection to a scripted window, on the fake clock. The runner goes
// first, waiting for the writer, which the teardown lets end.
struct ConnRig {
  explicit ConnRig(RawConnTuning tuning = {}) {
    conn = RawFrameConn::Make(window, tuning, RawConnEnv{&clock, &runner, log.Sink()});
    unsubscribe = conn->SubscribeRendererSuspension();
  }
  ~ConnRig() {
    window->Unblock();
    conn->SignalClose();
    unsubscribe();
  }
  // The dispatch of one control is under way and held by the window.
  void HoldOneDispatch() {
    window->Block();
    ASSERT_TRUE(conn->EnqueueControl("test:hold", "1"));
    ASSERT_TRUE(window->AwaitEntered(1));
    ASSERT_TRUE(clock.WaitForTimers(1));  // its watchdog
  }

  wendrel::concurrency::testing::FakeClock clock;
  LogLines log;
  std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>("main");
  wendrel::concurrency::Runner runner;
  std::shared_ptr<RawFrameConn> conn;
  std::function<void()> unsubscribe;
};

TEST(RawFrameConnTest, OneFrameAloneLeavesAfterTheFlushInterval) {
  ConnRig rig;
  ASSERT_TRUE(rig.conn->Send(Pong(1)));
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  EXPECT_TRUE(rig.window->Events().empty());
  rig.clock.Advance(kDefaultFlushInterval);
  std::vector<testing::SeenEvent> seen = rig.window->AwaitEvents(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, kEventFrame);
  EXPECT_EQ(FramesIn(seen[0]), 1);
}

TEST(RawFrameConnTest, AControlFollowsTheFramesQueuedBeforeIt) {
  ConnRig rig;
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(rig.conn->Send(Pong(i)));
  ASSERT_TRUE(rig.conn->EnqueueControl(std::string(kEventOpen), R"("")"));
  std::vector<testing::SeenEvent> seen = rig.window->AwaitEvents(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, kEventFrame);
  EXPECT_EQ(FramesIn(seen[0]), 3);
  EXPECT_EQ(seen[1].name, kEventOpen);
  EXPECT_EQ(seen[1].data_json, R"("")");
}

// With the window taking nothing, 64 frames wait in the queue and the rest
// in the overflow: a warning at half and at nine tenths of the budget, the
// budget itself still accepted, one byte more closes the session; once the
// window drains, the peak is logged once.
TEST(RawFrameConnTest, OverflowWarnsClosesOverBudgetAndLogsTheDrain) {
  const std::int64_t size = PongTextSize();
  RawConnTuning tuning;
  tuning.overflow_budget = 10 * size;
  ConnRig rig(tuning);
  rig.HoldOneDispatch();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rig.conn->Send(Pong(1)));
  const std::string budget = std::to_string(10 * size);
  auto warning = [&](int percent, int queued) {
    return fmt::format(
        "overflow queue at {}% of {}-byte budget ({} frames queued); renderer not draining "
        "(suspended or stalled)",
        percent, budget, queued);
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.conn->Send(Pong(1))) << i;
  EXPECT_EQ(rig.log.Count(warning(50, 5)), 1);
  EXPECT_EQ(rig.log.Count(warning(90, 9)), 1);
  EXPECT_EQ(rig.log.Lines().size(), 2u);

  zb::Status over = rig.conn->Send(Pong(1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(zb::kEOF));
  EXPECT_EQ(rig.conn->CloseReason(), "overflow budget " + budget + " bytes exceeded after 10 queued frames");
  EXPECT_EQ(rig.log.Count("overflow budget " + budget + " bytes exceeded; force-closing session"), 1);
  EXPECT_TRUE(rig.conn->Recv().error().Is(zb::kEOF));

  rig.window->Unblock();
  const std::string drained = "overflow queue drained after stall episode: peaked at " + std::to_string(10 * size) +
                              " bytes of " + budget + "-byte budget";
  EXPECT_TRUE(rig.log.Await(drained));
  // The hold, then every frame queued before the close, in 64-frame events.
  std::vector<testing::SeenEvent> seen = rig.window->AwaitEvents(3);
  int frames = 0;
  for (const auto& e : seen) frames += e.name == kEventFrame ? FramesIn(e) : 0;
  EXPECT_EQ(frames, 74);
  EXPECT_EQ(rig.log.Count(drained), 1);
}

// Large frames to a window that takes nothing: the queue holds what fits
// its byte budget, not 64 of them, the overflow its own budget, and the
// next frame closes the session.
TEST(RawFrameConnTest, LargeFramesCountAgainstTheQueueBudgetToo) {
  gw::WireFrame big = Pong(1);
  big.payload.assign(std::size_t{2} << 20, 'x');
  std::string bytes;
  gw::MarshalWireFrameTo(bytes, big);
  const auto text = static_cast<std::int64_t>(zb::Base64Encode(bytes).size());
  const std::int64_t fit = kDefaultQueueBudget / text;
  ASSERT_EQ(kDefaultOverflowBudget / text, fit);
  ASSERT_LT(2 * fit, 64);
  ConnRig rig;
  rig.HoldOneDispatch();
  for (std::int64_t i = 0; i < 2 * fit; ++i) ASSERT_TRUE(rig.conn->Send(big)) << i;
  zb::Status over = rig.conn->Send(big);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(zb::kEOF));
  EXPECT_EQ(rig.conn->CloseReason(),
            fmt::format("overflow budget {} bytes exceeded after {} queued frames", kDefaultOverflowBudget, fit));
  // Once the window drains, every frame accepted reaches it.
  rig.window->Unblock();
  std::vector<testing::SeenEvent> seen = rig.window->AwaitEvents(2);
  int frames = 0;
  for (const auto& e : seen) frames += e.name == kEventFrame ? FramesIn(e) : 0;
  EXPECT_EQ(frames, 2 * fit);
}

TEST(RawFrameConnTest, AStalledDispatchIsLoggedThenForceClosed) {
  ConnRig rig;
  rig.HoldOneDispatch();
  rig.clock.Advance(kDefaultDispatchTimeout);
  EXPECT_EQ(rig.log.Count(R"(dispatch stalled for 15s on window "main" (suspended renderer?); buffering frames)"), 1);
  EXPECT_EQ(rig.conn->CloseReason(), "");
  rig.clock.Advance(kDefaultStallForceClose - kDefaultDispatchTimeout);
  EXPECT_EQ(rig.log.Count("dispatch stalled for 10m0s with zero progress; force-closing session"), 1);
  EXPECT_EQ(rig.conn->CloseReason(), "dispatch stalled 10m0s with zero progress (dead renderer)");
  EXPECT_TRUE(rig.conn->Send(Pong(1)).error().Is(zb::kEOF));
}

TEST(RawFrameConnTest, AMinimisedWindowDefersTheForceCloseForever) {
  ConnRig rig;
  rig.window->Fire(WindowEventKind::kMinimise);
  rig.HoldOneDispatch();
  const std::string deferral =
      R"(dispatch stalled 10m0s on window "main" while renderer suspended; deferring force-close)";
  rig.clock.Advance(kDefaultStallForceClose);
  EXPECT_EQ(rig.log.Count(deferral), 1);
  for (int i = 0; i < 5; ++i) rig.clock.Advance(kDefaultStallForceClose);
  EXPECT_EQ(rig.log.Count(deferral), 6);
  EXPECT_EQ(rig.conn->CloseReason(), "");
  EXPECT_TRUE(rig.conn->Send(Pong(1)));
}

TEST(RawFrameConnTest, SuspensionFollowsTheWindowsEvents) {
  using K = WindowEventKind;
  struct Case {
    const char* name;
    std::vector<K> events;
    bool suspended;
  } cases[] = {
      {"minimised", {K::kMinimise}, true},
      {"hidden", {K::kHide}, true},
      {"hidden then shown", {K::kHide, K::kShow}, true},
      {"hidden, shown, restored", {K::kHide, K::kShow, K::kRestore}, false},
      {"minimised then un-minimised", {K::kMinimise, K::kUnminimise}, false},
      {"shown only", {K::kShow}, false},
  };
  for (const Case& tc : cases) {
    ConnRig rig;
    for (K k : tc.events) rig.window->Fire(k);
    EXPECT_EQ(rig.conn->Suspended(), tc.suspended) << tc.name;
  }
}

TEST(RawFrameConnTest, CloseOnABlockedWriterGivesUpAfterTheDrainWait) {
  ConnRig rig;
  rig.HoldOneDispatch();
  for (int round = 1; round <= 2; ++round) {
    wendrel::concurrency::Signal closed;
    rig.runner.Go([&] {
      EXPECT_TRUE(rig.conn->Close());
      closed.Notify();
    });
    ASSERT_TRUE(rig.clock.WaitForTimers(2));  // the watchdog and the drain wait
    EXPECT_FALSE(closed.IsSet());
    rig.clock.Advance(kDefaultCloseDrainWait);
    ASSERT_TRUE(closed.WaitFor(wendrel::concurrency::testing::kSafety));
    EXPECT_EQ(rig.log.Count("close drain abandoned: writeLoop stalled > 5s"), round);
  }
}

}  // namespace
}  // namespace quillnest::desktop::transport
