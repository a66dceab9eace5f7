/*
 * Checks that upgrades wait only beyond the burst, that each pass leaves the count exactly once,
 * and that random waits stay in range. A fixed jitter of 1234 ms makes a drawn wait easy to tell
 * from none.
 */
#include "wendrel/gateway/upgrade_throttle.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace wendrel::gateway {
namespace {

using std::chrono::milliseconds;

TEST(UpgradeThrottle, OnlyUpgradesBeyondTheBurstWait) {
  auto throttle = std::make_shared<UpgradeThrottle>(kUpgradeBurst, [] { return milliseconds(1234); });
  std::vector<UpgradeThrottle::Pass> passes;
  for (int i = 0; i < kUpgradeBurst; ++i) {
    passes.push_back(UpgradeThrottle::Enter(throttle));
    EXPECT_EQ(passes.back().Delay(), milliseconds(0)) << "upgrade " << i + 1;
  }
  {
    UpgradeThrottle::Pass ninth = UpgradeThrottle::Enter(throttle);
    EXPECT_EQ(ninth.Delay(), milliseconds(1234));
    EXPECT_EQ(throttle->InProgress(), kUpgradeBurst + 1);
  }  // destroyed without Release: still counted out
  EXPECT_EQ(throttle->InProgress(), kUpgradeBurst);
  // The temporary pass is the ninth while it lives and is counted out at the end of this
  // statement.
  EXPECT_EQ(UpgradeThrottle::Enter(throttle).Delay(), milliseconds(1234));
  passes.back().Release();
  passes.back().Release();  // once only
  EXPECT_EQ(throttle->InProgress(), kUpgradeBurst - 1);
  // Seven remain after the release, so this one is the eighth and goes straight on.
  EXPECT_EQ(UpgradeThrottle::Enter(throttle).Delay(), milliseconds(0));
  passes.clear();
  EXPECT_EQ(throttle->InProgress(), 0);
}

TEST(UpgradeThrottle, UniformJitterStaysWithinItsBounds) {
  auto jitter = UpgradeThrottle::UniformJitter(milliseconds(2));
  std::set<milliseconds> seen;
  for (int i = 0; i < 200; ++i) seen.insert(jitter());
  // With 200 draws from three values, missing one is practically impossible.
  EXPECT_EQ(seen, (std::set<milliseconds>{milliseconds(0), milliseconds(1), milliseconds(2)}));
}

}  // namespace
}  // namespace wendrel::gateway
