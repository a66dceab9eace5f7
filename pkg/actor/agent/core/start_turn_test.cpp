// Tests of scheduling a turn start: the turn is marked starting before its
// start can run, and a schedule that fails leaves the mark as it found it.
#include "pkg/actor/agent/core/start_turn.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "wendrel/actor/forwarding_context.h"

namespace quillnest::agent::start_turn_test {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using session::testing::RecordingContext;

// A context whose scheduling runs `on_after` at once, as a start run on
// another lane may before the scheduler returns, or refuses.
class SchedulingContext final : public wa::ForwardingContext {
 public:
  SchedulingContext() : wa::ForwardingContext(std::make_shared<RecordingContext>()) {}
  zb::Status After(wc::Duration, std::string_view call_id, const zs::Any& payload) override {
    if (refuse) return zb::Fail(std::string("timer gone"));
    const auto* req = payload.Get<StartTurnInternalReq>();
    if (call_id == kCallStartTurnInternal && req && on_after) on_after(*req);
    return {};
  }
  bool refuse = false;
  std::function<void(const StartTurnInternalReq&)> on_after;
};

TEST(ScheduleStartTest, TheMarkIsInPlaceBeforeTheStartCanRun) {
  session::AgentSession s({"a1", "Scout", "coder", false}, nullptr, nullptr);
  auto ctx = std::make_shared<SchedulingContext>();
  std::vector<std::string> seen;
  // The start runs at once: it sees its mark, and its run lifts it once it
  // has published its engine.
  ctx->on_after = [&](const StartTurnInternalReq& req) {
    seen.push_back(s.StartingTurn());
    s.LiftStarting(req.TurnName);
  };
  domain::TurnInput input;
  input.Text = "hello";
  ASSERT_TRUE(ScheduleStart(ctx, s, input, "turn-1"));
  EXPECT_EQ(seen, std::vector<std::string>{"turn-1"});
  // No mark is left behind for a turn whose run is already under way.
  EXPECT_EQ(s.StartingTurn(), "");
}

TEST(ScheduleStartTest, AFailedSchedulePutsBackTheMarkItReplaced) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"no mark before", "", ""},
      {"another turn's mark", "turn-0", "turn-0"},
      {"its own mark, a deferred start", "turn-1", "turn-1"},
  };
  for (const Case& c : cases) {
    session::AgentSession s({"a1", "Scout", "coder", false}, nullptr, nullptr);
    auto ctx = std::make_shared<SchedulingContext>();
    ctx->refuse = true;
    if (!c.before.empty()) s.MarkStarting(c.before);
    zb::Status st = ScheduleStart(ctx, s, {}, "turn-1", 1, std::chrono::milliseconds(200));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), "timer gone") << c.name;
    EXPECT_EQ(s.StartingTurn(), c.after) << c.name;
  }
}

}  // namespace
}  // namespace quillnest::agent::start_turn_test
