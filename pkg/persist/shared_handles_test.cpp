#include "pkg/persist/shared_handles.h"

#include <gtest/gtest.h>

namespace quillnest::persist {
namespace {

struct FakeClient {
  int closes = 0;
  void Close() { ++closes; }
};
struct FakeHandle {
  FakeClient client;
  int refs = 1;
};

TEST(SharedHandles, SharesPerKeyAndClosesWithTheLastReference) {
  SharedHandles<FakeHandle> table;
  int made = 0;
  auto make = [&]() -> zarvo::base::Result<std::shared_ptr<FakeHandle>> {
    ++made;
    return std::make_shared<FakeHandle>();
  };
  auto a = table.Acquire("k", make);
  auto b = table.Acquire("k", make);
  auto other = table.Acquire("k2", make);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(table.size(), 2u);

  table.Release(*a, "k");
  EXPECT_EQ((*b)->client.closes, 0);
  table.Release(*b, "k");
  EXPECT_EQ((*b)->client.closes, 1);
  EXPECT_EQ(table.size(), 1u);

  // The next open with the key gets a fresh client.
  auto fresh = table.Acquire("k", make);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *a);
  EXPECT_EQ(made, 3);
}

TEST(SharedHandles, AFailedOpenLeavesTheTableAsItWas) {
  SharedHandles<FakeHandle> table;
  auto failed = table.Acquire("k", []() -> zarvo::base::Result<std::shared_ptr<FakeHandle>> {
    return zarvo::base::Fail(zarvo::base::Error("unreachable"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "unreachable");
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace quillnest::persist
