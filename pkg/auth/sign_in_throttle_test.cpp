// Waits after failed sign-ins: growing, capped, forgotten on success, and
// kept in a bounded table.
#include "pkg/auth/sign_in_throttle.h"

#include <gtest/gtest.h>

namespace quillnest::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
const zarvo::base::Time kStart = zarvo::base::Time::Unix(1'800'000'000, 0);

TEST(SignInThrottle, EachFailureInARowDoublesTheWaitUpToTheCap) {
  SignInThrottle t({.delay = seconds(1), .max_delay = seconds(10), .max_keys = 100});
  EXPECT_EQ(t.Wait("ann", kStart), milliseconds(0));
  struct Step {
    int at;     // seconds after kStart the failure happens
    int waits;  // what the key must wait right after it
  };
  const Step steps[] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}, {15, 10}, {25, 10}};
  for (const Step& s : steps) {
    t.Failed("ann", kStart.Add(seconds(s.at)));
    EXPECT_EQ(t.Wait("ann", kStart.Add(seconds(s.at))), seconds(s.waits)) << "after the failure at " << s.at;
  }
  EXPECT_EQ(t.Wait("ann", kStart.Add(seconds(30))), milliseconds(5000));
  EXPECT_EQ(t.Wait("ann", kStart.Add(seconds(35))), milliseconds(0));
  EXPECT_EQ(t.Wait("bob", kStart), milliseconds(0)) << "keys apart";
  t.Succeeded("ann");
  t.Failed("ann", kStart.Add(seconds(40)));
  EXPECT_EQ(t.Wait("ann", kStart.Add(seconds(40))), seconds(1)) << "a success starts over";

  const zarvo::base::Error refusal = SignInThrottle::Refusal(milliseconds(1500));
  EXPECT_EQ(refusal.Text(), "too many failed sign-ins: try again in 2s");
  EXPECT_TRUE(refusal.Is(kErrTooManySignIns));
}

TEST(SignInThrottle, TheTableStaysBounded) {
  SignInThrottle t({.delay = seconds(1), .max_delay = seconds(4), .max_keys = 2});
  t.Failed("a", kStart);
  t.Failed("b", kStart);
  t.Failed("c", kStart);
  EXPECT_EQ(t.Wait("c", kStart), milliseconds(0)) << "no room while the others still wait";
  // Once the others' waits are long over, they make room.
  t.Failed("c", kStart.Add(seconds(10)));
  EXPECT_EQ(t.Wait("c", kStart.Add(seconds(10))), seconds(1));
}

}  // namespace
}  // namespace quillnest::auth
