#include "pkg/persist/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillnest::persist::sql {
namespace {

// Counts how many connections exist; each can be marked lost.
struct Counter {
  std::atomic<int> live{0};
  std::atomic<int> dialled{0};
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Counter* c) : c_(c) { ++c_->live; }
  ~FakeConn() override { --c_->live; }
  Result<std::vector<std::string>> Query(std::string_view, const std::vector<Param>&) override { return {}; }
  Status Exec(std::string_view, const std::vector<Param>&) override { return {}; }
  bool Broken() const override { return broken; }
  bool broken = false;

 private:
  Counter* c_;
};

Pool::Dial DialInto(Counter& c) {
  return [&c]() -> Result<std::unique_ptr<Conn>> {
    ++c.dialled;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&c));
  };
}

TEST(Pool, ReusesIdleConnectionsAndKeepsAtMostMaxIdle) {
  Counter c;
  Pool pool(DialInto(c), PoolLimits{.max_open = 8, .max_idle = 2});
  {
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 5; ++i) leases.push_back(std::move(pool.Acquire().value()));
    EXPECT_EQ(c.live, 5);
  }
  EXPECT_EQ(c.live, 2);  // three closed as they came back
  EXPECT_EQ(pool.idle_count(), 2);
  { auto again = pool.Acquire(); }
  EXPECT_EQ(c.dialled, 5);  // served from the idle ones
}

TEST(Pool, WaitsForAConnectionWhenMaxOpenAreOnLoan) {
  Counter c;
  Pool pool(DialInto(c), PoolLimits{.max_open = 2, .max_idle = 2});
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  ASSERT_TRUE(a && b);
  auto third = std::async(std::launch::async, [&] { return pool.Acquire().has_value(); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  { auto given_back = std::move(*a); }
  EXPECT_TRUE(third.get());
  EXPECT_EQ(c.dialled, 2);
}

TEST(Pool, DropsLostAndExpiredConnections) {
  Counter c;
  Pool pool(DialInto(c), PoolLimits{.max_open = 4, .max_idle = 4, .max_lifetime = std::chrono::seconds(0)});
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
  }
  EXPECT_EQ(c.live, 0);  // retired at once: its lifetime is over
  Pool keeping(DialInto(c));
  {
    auto lease = keeping.Acquire();
    ASSERT_TRUE(lease);
    static_cast<FakeConn&>(**lease).broken = true;
  }
  EXPECT_EQ(keeping.idle_count(), 0);
  EXPECT_EQ(keeping.open_count(), 0);
}

TEST(Pool, ClosedPoolRefusesLoansAndClosesWhatComesBack) {
  Counter c;
  Pool pool(DialInto(c));
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease);
  { auto idle = pool.Acquire(); }
  pool.Close();
  EXPECT_EQ(c.live, 1);
  EXPECT_FALSE(pool.Acquire());
  { auto back = std::move(*lease); }
  EXPECT_EQ(c.live, 0);
}

}  // namespace
}  // namespace quillnest::persist::sql
