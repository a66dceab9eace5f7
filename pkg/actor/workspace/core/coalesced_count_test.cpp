#include "pkg/actor/workspace/core/coalesced_count.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::workspace {
namespace {

using namespace std::chrono_literals;
using Duration = CoalescedCount::Duration;

// A burst passes its first change at once, holds the rest back behind one
// wake-up, and passes them together once the interval has ended; a refused
// wake-up passes a change at once rather than losing it.
TEST(CoalescedCountTest, PassesTheFirstChangeAndHoldsTheBurstForOneWakeUp) {
  struct Step {
    const char* what;
    std::uint64_t source;
    Duration at;
    bool woke_before = false;  // Woke() is called before this read
    bool arm_accepts = true;
    std::uint64_t want;
    std::optional<Duration> want_arm;  // the delay asked for, if one is
  };
  const std::vector<Step> steps = {
      {"unchanged source", 0, 0ms, false, true, 0, std::nullopt},
      {"first change passes", 1, 0ms, false, true, 1, std::nullopt},
      {"read again", 1, 10ms, false, true, 1, std::nullopt},
      {"change within the interval waits", 2, 30ms, false, true, 1, 70ms},
      {"more changes ask nothing more", 5, 60ms, false, true, 1, std::nullopt},
      {"early wake-up asks again", 5, 90ms, true, true, 1, 10ms},
      {"the wake-up passes the burst", 5, 100ms, true, true, 5, std::nullopt},
      {"a quiet interval passes at once", 6, 250ms, false, true, 6, std::nullopt},
      {"refused wake-up passes at once", 7, 260ms, false, false, 7, 90ms},
      {"and leaves it free to ask again", 8, 270ms, false, true, 7, 90ms},
      {"a read after the interval passes without the wake-up", 9, 360ms, false, true, 9, std::nullopt},
      {"and the next burst asks again", 10, 370ms, false, true, 9, 90ms},
  };
  CoalescedCount count(100ms);
  const CoalescedCount::MonoTime t0{};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.woke_before) count.Woke();
    std::optional<Duration> asked;
    const std::uint64_t got = count.Follow(s.source, t0 + s.at, [&](Duration d) {
      asked = d;
      return s.arm_accepts;
    });
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(asked, s.want_arm);
  }
}

// A longer interval holds changes back for longer, from the next read on.
TEST(CoalescedCountTest, ANewIntervalTakesEffectAtTheNextRead) {
  CoalescedCount count(100ms);
  const CoalescedCount::MonoTime t0{};
  auto never = [](Duration) { return true; };
  EXPECT_EQ(count.Follow(1, t0, never), 1u);
  count.SetInterval(300ms);
  std::optional<Duration> asked;
  EXPECT_EQ(count.Follow(2, t0 + 150ms,
                         [&](Duration d) {
                           asked = d;
                           return true;
                         }),
            1u);
  EXPECT_EQ(asked, Duration(150ms));
  EXPECT_EQ(count.Follow(2, t0 + 300ms, never), 2u);
}

}  // namespace
}  // namespace quillnest::workspace
