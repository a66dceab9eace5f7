#include "wendrel/concurrency/over_aligned.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace wendrel::concurrency {
namespace {

struct alignas(64) Lined : std::enable_shared_from_this<Lined> {
  explicit Lined(int v, int* destroyed) : value(v), destroyed(destroyed) {}
  ~Lined() { ++*destroyed; }
  int value;
  int* destroyed;
};

// Every object starts a cache line, whatever the sizes allocated between
// them; it is constructed with its arguments, knows its own shared pointer,
// and is destroyed with the last one while a weak pointer may keep the
// block a little longer.
TEST(OverAligned, ObjectsStartALineAndLiveAsMakeSharedOnes) {
  int destroyed = 0;
  std::vector<std::shared_ptr<Lined>> made;
  std::vector<std::unique_ptr<char[]>> between;
  for (int i = 0; i < 64; ++i) {
    made.push_back(MakeOverAligned<Lined>(i, &destroyed));
    between.push_back(std::make_unique<char[]>(static_cast<std::size_t>(1 + i * 7)));
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(made[i].get()) % 64, 0u) << i;
    EXPECT_EQ(made[i]->value, i);
    EXPECT_EQ(made[i]->shared_from_this(), made[i]);
  }
  std::weak_ptr<Lined> weak = made[3];
  made.clear();
  EXPECT_EQ(destroyed, 64);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace wendrel::concurrency
