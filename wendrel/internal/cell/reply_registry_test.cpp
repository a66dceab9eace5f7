#include "wendrel/internal/cell/reply_registry.h"

#include <vector>

#include <gtest/gtest.h>

#include "wendrel/internal/cell/test_app.h"

namespace wendrel::cell {
namespace {

using testing::MakeID;

TEST(ReplyRegistryTest, CancelRunsOnlyTheLatestRegistrationOfItsCaller) {
  ReplyRegistry reg;
  const id::ActorID caller = MakeID(1), stranger = MakeID(2);
  int first = 0, second = 0;
  EXPECT_FALSE(reg.Cancel(7, caller));  // nothing registered

  reg.Register(7, caller, [&] { ++first; });
  reg.Register(7, caller, [&] { ++second; });
  EXPECT_FALSE(reg.Cancel(7, stranger));  // only the caller that opened the call
  EXPECT_EQ(reg.Len(), 1u);
  EXPECT_TRUE(reg.Cancel(7, caller));
  EXPECT_FALSE(reg.Cancel(7, caller));  // gone after the first cancel
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ReplyRegistryTest, EntriesMadeAfterRemovalsKeepTheirOwnIdCallerAndOperation) {
  // Removed entries are recycled: a later registration must not inherit
  // anything of the entry it reuses.
  ReplyRegistry reg;
  const id::ActorID a = MakeID(1), b = MakeID(2);
  std::vector<id::CorID> ran;
  for (id::CorID cor = 1; cor <= 20; ++cor) reg.Register(cor, a, [&ran, cor] { ran.push_back(cor); });
  for (id::CorID cor = 1; cor <= 20; ++cor) reg.Unregister(cor);
  EXPECT_EQ(reg.Len(), 0u);
  reg.Register(30, b, [&ran] { ran.push_back(30); });
  reg.Register(31, a, [&ran] { ran.push_back(31); });
  reg.Unregister(3);  // long gone: nothing happens
  EXPECT_EQ(reg.Len(), 2u);
  EXPECT_FALSE(reg.Cancel(1, a));   // a recycled id is not registered
  EXPECT_FALSE(reg.Cancel(30, a));  // the caller comes with the new entry
  EXPECT_TRUE(reg.Cancel(30, b));
  EXPECT_TRUE(reg.Cancel(31, a));
  EXPECT_EQ(ran, (std::vector<id::CorID>{30, 31}));
  EXPECT_EQ(reg.Len(), 0u);
}

TEST(ReplyRegistryTest, ClearRunsEveryOperationOnceAndOutsideTheLock) {
  ReplyRegistry reg;
  int runs = 0;
  for (id::CorID cor = 1; cor <= 3; ++cor) {
    // An operation may unregister itself (it runs without the lock).
    reg.Register(cor, MakeID(1), [&reg, &runs, cor] {
      ++runs;
      reg.Unregister(cor);
    });
  }
  reg.Clear();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(reg.Len(), 0u);
  reg.Clear();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace wendrel::cell
