/*
 * Checks the retry budget, the health ordering and the idle watchdog without any real waiting. The
 * budget gets errors classified by the llmclient code rather than hand-made classifications. The
 * health cases use a fixed time and the watchdog a fake clock that the test advances, so limits
 * can be checked to the second.
 */
#include "pkg/actor/aiaggregator/strategy/selection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/actor/aiaggregator/core/idle_watchdog.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/health.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::aiaggregator {
namespace {

namespace zb = zarvo::base;
using wendrel::concurrency::testing::FakeClock;

// The ID has the form provider::m, the same text that keys the health rows below, so a provider
// name is enough to tie a unit to its row.
CallableUnit HealthUnit(std::string provider) {
  CallableUnit u;
  u.ProviderName = std::move(provider);
  u.Model = "m";
  u.ID = u.ProviderName + "::m";
  return u;
}

std::vector<std::string> UnitIDs(const std::vector<CallableUnit>& units) {
  std::vector<std::string> out;
  for (const CallableUnit& u : units) out.push_back(u.ID);
  return out;
}

TEST(StopRetryBudgetTest, MovesOnUntilAStatusRepeats) {
  const auto fail = [](int status) {
    llmclient::UpstreamError up;
    up.status_code = status;
    return up.ToError();
  };
  struct Case {
    std::vector<int> statuses;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {{404, 400, 404}, {true, true, false}},
      {{400, 400}, {true, false}},
      {{400, 404, 422}, {true, true, true}},
  };
  for (const Case& c : cases) {
    // Each case needs a new budget, as a budget remembers its first status for good.
    StopRetryBudget budget;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const zb::Error err = fail(c.statuses[i]);
      EXPECT_EQ(budget.Consume(llmclient::ClassifyStreamOpenError(&err), err), c.want[i])
          << "failure " << i << " status " << c.statuses[i];
    }
  }
  auto [ctx, cancel] = wendrel::concurrency::WithCancel(wendrel::concurrency::Background());
  cancel();
  const zb::Error cancelled = *ctx->Err();
  // An unused budget lets a first failure move on unless it is a cancellation, so the refusal here
  // cannot come from an earlier status.
  StopRetryBudget fresh;
  EXPECT_FALSE(fresh.Consume(llmclient::ClassifyStreamOpenError(&cancelled), cancelled));
}

TEST(PreferHealthyTest, HealthyFirstElseByRecovery) {
  const zb::Time now = zb::Time::Unix(1700000000);
  const auto cooling = [&](int seconds) {
    return llmclient::UnitHealthSnapshot{.state = "cooling_down",
                                         .cooldown_until = now.Add(std::chrono::seconds(seconds))};
  };
  const std::vector<CallableUnit> units = {HealthUnit("late"), HealthUnit("ok"), HealthUnit("soon"), HealthUnit("off"),
                                           HealthUnit("over")};
  HealthTable health = {{"late::m", cooling(300)},
                        {"soon::m", cooling(10)},
                        {"off::m", llmclient::UnitHealthSnapshot{.state = "disabled"}},
                        {"over::m", cooling(-5)}};
  // The unit ok has no row and the cooldown of over ended 5 s ago, so both rank 0. They keep their
  // list order and the other three are dropped.
  EXPECT_EQ(UnitIDs(PreferHealthy(units, health, now)), (std::vector<std::string>{"ok::m", "over::m"}))
      << "a cooldown that has run out counts as healthy";
  health.erase("over::m");
  // With no healthy unit left, all three must come back: off has no cooldown to wait for, soon has
  // 10 s and late has 300 s.
  const std::vector<CallableUnit> rest = {HealthUnit("late"), HealthUnit("soon"), HealthUnit("off")};
  EXPECT_EQ(UnitIDs(PreferHealthy(rest, health, now)), (std::vector<std::string>{"off::m", "soon::m", "late::m"}));
  EXPECT_EQ(HealthRankSnapshot(health, now, HealthUnit("late")), 1);
  EXPECT_EQ(HealthRankSnapshot(health, now, HealthUnit("off")), 2);
  EXPECT_EQ(HealthRankSnapshot(health, now, HealthUnit("new")), 0);
}

TEST(IdleWatchdogTest, FirstWindowThenAWindowAfterEveryEvent) {
  FakeClock clock;
  std::atomic<int> fired{0};
  const auto make = [&] {
    auto w =
        std::make_shared<IdleWatchdog>(clock, std::chrono::seconds(180), std::chrono::seconds(90), [&] { ++fired; });
    w->Start();
    return w;
  };
  auto quiet = make();
  // One second short of the 180 s first window; the next second completes it.
  clock.Advance(std::chrono::seconds(179));
  EXPECT_EQ(fired, 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(quiet->TakeFired());
  EXPECT_FALSE(quiet->TakeFired()) << "the mark is taken once";

  auto busy = make();
  clock.Advance(std::chrono::seconds(10));
  busy->Activity();  // from here on 90 s windows, also though 170 s of the first are left
  clock.Advance(std::chrono::seconds(60));
  busy->Activity();
  // The second event came at 70 s and moved the end of the window to 160 s. These 89 s lead to 159
  // s, well past the 100 s at which the first event's window would have ended.
  clock.Advance(std::chrono::seconds(89));
  EXPECT_EQ(fired, 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(busy->TakeFired());

  auto stopped = make();
  stopped->Stop();
  // Far longer than the 180 s window, so an unchanged count shows that Stop ended the wait.
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(stopped->TakeFired());
}

}  // namespace
}  // namespace quillnest::aiaggregator
