#include "pkg/actor/dbclient/pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/actor/dbclient/backend/redis_conn.h"
#include "pkg/actor/dbclient/dbclient.h"

namespace quillnest::dbclient {
namespace {

namespace zb = zarvo::base;
using std::chrono::seconds;

// A connection that only counts its closes.
struct CountingConn final : backend::Conn {
  explicit CountingConn(std::atomic<int>* closed) : closed_(closed) {}
  zb::Status Close() override {
    ++*closed_;
    return {};
  }
  zb::Result<std::string> Ping(const backend::Ctx&) override { return std::string("fake"); }
  zb::Result<domain::DbRows> Query(const backend::Ctx&, const std::string&, const std::string&) override {
    return domain::DbRows{};
  }
  zb::Result<domain::DbRows> Read(const backend::Ctx&, const std::string&, int, int) override {
    return domain::DbRows{};
  }
  zb::Result<backend::TreePage> Tree(const backend::Ctx&, const std::string&, const std::string&) override {
    return backend::TreePage{};
  }
  std::atomic<int>* closed_;
};

struct PoolFixture : ::testing::Test {
  Pool::Time now = Pool::Time{} + seconds(1000);
  Pool pool{[this] { return now; }};
  std::atomic<int> dials{0};
  std::atomic<int> closed{0};
  Pool::Dial dial = [this]() -> zb::Result<std::shared_ptr<backend::Conn>> {
    ++dials;
    return std::shared_ptr<backend::Conn>(std::make_shared<CountingConn>(&closed));
  };
};

TEST_F(PoolFixture, OneConnectionPerProfileAndDatabaseKey) {
  auto a3 = pool.Get("a", "3", 1, dial);
  auto a5 = pool.Get("a", "5", 1, dial);
  auto a3_again = pool.Get("a", "3", 1, dial);
  ASSERT_TRUE(a3 && a5 && a3_again);
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(a3->get(), a3_again->get());
  EXPECT_NE(a3->get(), a5->get());
  // "a" with key "b" and "a\0b" without one must not meet.
  ASSERT_TRUE(pool.Get(std::string("a\0b", 3), "", 1, dial));
  ASSERT_TRUE(pool.Get("a", "b", 1, dial));
  EXPECT_EQ(pool.size(), 4u);
}

TEST_F(PoolFixture, IdleConnectionsAreClosedByTheNextCallForAnyProfile) {
  ASSERT_TRUE(pool.Get("old", "", 1, dial));
  ASSERT_TRUE(pool.Get("kept", "", 1, dial));
  now += seconds(2);
  ASSERT_TRUE(pool.Get("kept", "", 1, dial));  // refreshed
  now += seconds(299);                         // old: 301 s idle, kept: 299 s
  ASSERT_TRUE(pool.Get("other", "", 1, dial));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(pool.size(), 2u);
  ASSERT_TRUE(pool.Get("kept", "", 1, dial));
  EXPECT_EQ(dials, 3);  // "kept" was still pooled
}

TEST_F(PoolFixture, ChangedSettingsOrSecretsReplaceTheConnection) {
  ASSERT_TRUE(pool.Get("a", "", 1, dial));
  ASSERT_TRUE(pool.Get("a", "", 2, dial));
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolFixture, AFailedDialKeepsNothingAndCloseProfileClosesEveryKey) {
  auto failing = []() -> zb::Result<std::shared_ptr<backend::Conn>> { return zb::Fail("refused"); };
  auto r = pool.Get("a", "", 1, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused");
  EXPECT_EQ(pool.size(), 0u);
  ASSERT_TRUE(pool.Get("r", "3", 1, dial));
  ASSERT_TRUE(pool.Get("r", "5", 1, dial));
  ASSERT_TRUE(pool.Get("s", "", 1, dial));
  pool.CloseProfile("r");
  pool.CloseProfile("");
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.CloseAll());
  EXPECT_EQ(closed, 3);
}

TEST(DbKeyForTest, RedisByIndexPostgresByDatabaseOthersShareOne) {
  struct Case {
    std::string backend, database, path, want;
  };
  const Case cases[] = {
      {"redis", "", "3/user:1", "3"},
      {"redis", "", "5", "5"},
      {"redis", "7", "", "7"},
      {"redis", "", "", "0"},
      {"postgres", "", "shop.orders", "shop"},
      {"postgres", "", "shop/orders", "shop"},
      {"postgres", "main", "", "main"},
      {"postgres", "", "", "postgres"},
      {"mysql", "shop", "other.t", ""},
      {"mongo", "", "shop.orders", ""},
      {"oss", "bucket", "a/b", ""},
  };
  for (const Case& c : cases) {
    backend::ProfileSummary p;
    p.Backend = c.backend;
    p.Database = c.database;
    EXPECT_EQ(DbKeyFor(p, c.path), c.want) << c.backend << " " << c.path;
  }
}

TEST(FormatTTLTest, WritesTheDurationLikeAClock) {
  const std::pair<long long, std::string> cases[] = {{-1, "no expiry"}, {-2, "missing"},  {0, "0s"},       {45, "45s"},
                                                     {120, "2m0s"},     {3605, "1h0m5s"}, {7322, "2h2m2s"}};
  for (const auto& [seconds, want] : cases) EXPECT_EQ(backend::FormatTTL(seconds), want) << seconds;
}

}  // namespace
}  // namespace quillnest::dbclient
