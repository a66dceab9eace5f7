#include "wendrel/internal/handler/invoker_cache.h"

#include <memory>

#include <gtest/gtest.h>

namespace wendrel::internal::handler {
namespace {

// The cache answers as the table would at every step, and goes to the table
// only when the call id or the table changed.
TEST(InvokerCacheTest, AnswersAsTheTableAndLooksUpOnlyOnChange) {
  TablePtr table = NewTable();
  auto first = std::make_shared<Invoker>();
  table->Put("t.a", first);
  InvokerCache cache;

  EXPECT_EQ(cache.Find(*table, "t.a"), first);
  EXPECT_EQ(cache.Find(*table, "t.a"), first);
  EXPECT_EQ(cache.Lookups(), 1u) << "the same id at the same version was looked up again";

  EXPECT_EQ(cache.Find(*table, "t.b"), nullptr);
  EXPECT_EQ(cache.Lookups(), 2u);

  // A registration while the cache holds an unknown id: seen at once.
  auto second = std::make_shared<Invoker>();
  table->Put("t.b", second);
  EXPECT_EQ(cache.Find(*table, "t.b"), second);

  // The invoker replaced under the id the cache holds: the new one.
  auto replaced = std::make_shared<Invoker>();
  table->Put("t.b", replaced);
  EXPECT_EQ(cache.Find(*table, "t.b"), replaced);

  // Another table (say a restart's) is never answered from the old one.
  TablePtr fresh = NewTable();
  EXPECT_EQ(cache.Find(*fresh, "t.b"), nullptr);

  cache.Clear();
  const std::uint64_t before = cache.Lookups();
  EXPECT_EQ(cache.Find(*table, "t.a"), first);
  EXPECT_EQ(cache.Lookups(), before + 1) << "a cleared cache answered from memory";
}

}  // namespace
}  // namespace wendrel::internal::handler
