/*
 * Drives Ring through its public calls and checks what it holds, who answers its reads and where
 * appended entries go. Entry builds numbered entries whose message and timestamp both follow from
 * the number, and Messages reduces a result to those names for comparison. Without a store the
 * ring reads its own contents; once SetPersist has attached one, the markers of RecordingStore
 * show that the store answers. Store writes and stream delivery run behind Append, so tests that
 * check their outcome first call WaitPersisted or Close. The last test covers the hook that
 * filters and cleans entries on their way into a ring.
 */
#include "pkg/logging/ring.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/logging/hook.h"
#include "pkg/logging/streamer.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/concurrency/testing/sync.h"
#include "zarvo/transport/json.h"

namespace quillnest::logging {
namespace {

using wendrel::concurrency::testing::Eventually;

LogEntry Entry(int i, std::string level = "info", std::string caller = "") {
  LogEntry e;
  // Zero padding makes text order follow i: 4 gives 10:00:00.000004Z, which sorts after 3 and
  // before 5. The QueryBefore checks rely on this.
  e.Timestamp = fmt::format("2024-05-01T10:00:{:02}.{:06}Z", i / 1000000 % 60, i % 1000000);
  e.Level = std::move(level);
  e.Caller = std::move(caller);
  e.Message = fmt::format("m{}", i);
  return e;
}

std::vector<std::string> Messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Message);
  return out;
}

// Records writes; answers reads with fixed markers so a test sees who answered.
class RecordingStore : public LogStore {
 public:
  Status Cleanup(std::chrono::nanoseconds) override { return {}; }
  Status Close() override { return {}; }
  Status Write(const LogEntry& entry) override {
    // The ring writes to its store behind Append, so a write can arrive while the test's thread is
    // reading.
    std::lock_guard lk(mu);
    written.push_back(entry.Message);
    return {};
  }
  Result<std::vector<LogEntry>> Tail(int n) override {
    // Differs on purpose from a ring without a store, where Tail(0) answers with everything, so
    // the result tells which of the two replied.
    if (n <= 0) return std::vector<LogEntry>{};
    // The message becomes "m-1", which no test appends; QueryBefore uses "m-2" the same way.
    return std::vector<LogEntry>{Entry(-1)};
  }
  Result<std::vector<LogEntry>> QueryBefore(std::string_view, int) override { return std::vector<LogEntry>{Entry(-2)}; }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu);
    return written;
  }
  std::mutex mu;  // guards written
  std::vector<std::string> written;
};

TEST(Ring, KeepsTheNewestMaxEntries) {
  Ring ring(2000);
  // One more than fits, so exactly m1 is pushed out.
  for (int i = 1; i <= 2001; ++i) ring.Append(Entry(i));
  auto all = ring.All();
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Message, "m2");
  EXPECT_EQ(all.back().Message, "m2001");

  std::vector<LogEntry> restored;
  for (int i = 1; i <= 2500; ++i) restored.push_back(Entry(i));
  // Restoring more than fits keeps the newest part: 2500 - 2000 = 500 entries are left out and
  // m501 comes first.
  ring.Restore(restored);
  all = ring.All();
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Message, "m501");
  EXPECT_EQ(all.back().Message, "m2500");
}

TEST(Ring, QueryLogsFiltersAndLimitsNewestFirstButAnswersOldestFirst) {
  Ring ring(2000);
  ring.Append(Entry(1, "error", "pkg/agent/run.go:1"));
  ring.Append(Entry(2, "info", "pkg/agent/run.go:2"));
  ring.Append(Entry(3, "ERROR", "pkg/Agent/x.go:3"));
  ring.Append(Entry(4, "warn", "pool"));

  struct Case {
    LogQuery query;
    std::vector<std::string> want;
  };
  // Level matches whatever its case, so "ERROR" finds m1 and m3. Caller matches as a
  // case-sensitive part of the text, so "agent" misses pkg/Agent. A limit of 2 picks the newest
  // two, m3 and m4, yet lists the older one first.
  const std::vector<Case> cases = {
      {{"ERROR", "", 0}, {"m1", "m3"}}, {{"", "agent", 0}, {"m1", "m2"}}, {{"", "Agent", 0}, {"m3"}},
      {{"error", "agent", 0}, {"m1"}},  {{"", "", 2}, {"m3", "m4"}},
  };
  for (const Case& c : cases) {
    auto got = ring.QueryLogs(c.query);
    ASSERT_TRUE(got.has_value()) << c.query.Level << "/" << c.query.Caller;
    EXPECT_EQ(Messages(*got), c.want) << c.query.Level << "/" << c.query.Caller;
  }
  // A query that matches nothing gives a result without a value, not an empty list, so callers
  // must check before they dereference.
  EXPECT_FALSE(ring.QueryLogs({"debug", "", 0}).has_value());
}

TEST(Ring, QueryWithoutLimitAnswersTheNewest200) {
  Ring ring(2000);
  for (int i = 1; i <= 500; ++i) ring.Append(Entry(i));
  // The gateway's "/logs" route reaches the ring through its provider interface.
  wendrel::gateway::LogProvider& provider = ring;
  // The default query sets no limit, and the ring then applies its own of 200: 500 - 200 = 300 are
  // passed over and m301 is first.
  auto got = provider.QueryLogs({});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front().Message, "m301");
  EXPECT_EQ(got->back().Message, "m500");
}

TEST(Ring, TailAndQueryBeforeReadTheContentsWithoutAStore) {
  Ring ring(2000);
  for (int i = 1; i <= 5; ++i) ring.Append(Entry(i));
  EXPECT_EQ(Messages(*ring.Tail(0)).size(), 5u);
  EXPECT_EQ(Messages(*ring.Tail(2)), (std::vector<std::string>{"m4", "m5"}));
  // Asking for more than is held gives what there is, without an error.
  EXPECT_EQ(Messages(*ring.Tail(9)).size(), 5u);
  // The bound is exclusive: m1 to m3 lie before m4, and a limit of 2 keeps the newest of them.
  // Below, 0 means no limit.
  EXPECT_EQ(Messages(*ring.QueryBefore(Entry(4).Timestamp, 2)), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(Messages(*ring.QueryBefore(Entry(4).Timestamp, 0)), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// The ring keeps entries as text in shared blocks: entries far larger than
// a block, many blocks' worth turned over, and fields of every kind read
// back as a store reads them, in order; an entry with no JSON form is kept
// whole.
TEST(Ring, KeepsEntriesWholeAcrossBlocksAndTurnover) {
  Ring ring(3);
  const std::string big(kRingBlockBytes + 100, 'x');
  for (int i = 1; i <= 40; ++i) {
    LogEntry e = Entry(i);
    // Oversized entries fall both among those pushed out (7, 14, 21, 28, 35) and among the three
    // that stay (39), so both dropping and reading them back are exercised.
    if (i % 7 == 0 || i == 39) e.Message += big;
    e.Fields["n"] = std::int64_t{i};
    e.Fields["text"] = std::string(i % 2 == 0 ? 20000 : 10, 'y');
    e.Fields["obj"] = LogFields{{"k", std::string("v")}};
    ring.Append(std::move(e));
  }
  auto all = ring.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Message, "m38");
  EXPECT_EQ(all[1].Message, "m39" + big);
  EXPECT_EQ(all[2].Message, "m40");
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Timestamp, Entry(38 + static_cast<int>(i)).Timestamp);
    // Compared by JSON form, so the check does not depend on which C++ number type a field holds
    // after it was kept as text.
    auto again = zarvo::transport::MarshalJSON(all[i]);
    LogEntry stored = Entry(38 + static_cast<int>(i));
    if (i == 1) stored.Message += big;
    stored.Fields["n"] = std::int64_t{38 + static_cast<long>(i)};
    // Index 1 is m39, an odd number with the short text; m38 and m40 carry 20000 characters.
    stored.Fields["text"] = std::string(i == 1 ? 10 : 20000, 'y');
    stored.Fields["obj"] = LogFields{{"k", std::string("v")}};
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *zarvo::transport::MarshalJSON(stored));
  }
  ASSERT_TRUE(ring.Tail(2).has_value());
  EXPECT_EQ(Messages(*ring.Tail(2)), (std::vector<std::string>{"m39" + big, "m40"}));
  EXPECT_EQ(Messages(*ring.QueryBefore(Entry(40).Timestamp, 5)), (std::vector<std::string>{"m38", "m39" + big}));

  LogEntry odd = Entry(41);
  // JSON has no NaN, so this entry cannot be kept as text, and its field must still come back as a
  // double.
  odd.Fields["ratio"] = std::nan("");
  ring.Append(odd);
  all = ring.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back().Message, "m41");
  ASSERT_NE(all.back().Fields["ratio"].Get<double>(), nullptr);
  // NaN is unequal even to itself, so an equality check would fail here.
  EXPECT_TRUE(std::isnan(*all.back().Fields["ratio"].Get<double>()));
}

TEST(Ring, WritesEveryEntryToTheStoreInOrderAndLetsTheStoreAnswerReads) {
  // Holds 10 while 300 pass through, so the store check also proves that leaving the ring does not
  // cost an entry its store write.
  Ring ring(10);
  auto store = std::make_shared<RecordingStore>();
  ring.SetPersist(store);
  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    ring.Append(Entry(i));
    want.push_back(fmt::format("m{}", i));
  }
  // Without this wait the store could be inspected while writes are still queued.
  ring.WaitPersisted();
  EXPECT_EQ(store->Written(), want);
  EXPECT_EQ(ring.PersistDrops(), 0);

  EXPECT_TRUE(ring.Tail(0)->empty());
  EXPECT_EQ(Messages(*ring.Tail(5)), (std::vector<std::string>{"m-1"}));
  EXPECT_EQ(Messages(*ring.QueryBefore("z", 5)), (std::vector<std::string>{"m-2"}));
}

// A store that never finishes a write must not hold up Append: the lane
// fills, and what does not fit is counted.
TEST(Ring, AStuckStoreCostsDropsNotWaits) {
  class StuckStore : public RecordingStore {
   public:
    Status Write(const LogEntry&) override {
      gate.Pass();
      return {};
    }
    wendrel::concurrency::testing::Gate gate;
  };
  auto store = std::make_shared<StuckStore>();
  // Closed before the ring gets the store, so that the very first write gets stuck.
  store->gate.Close();
  {
    Ring ring(10);
    ring.SetPersist(store);
    ring.Append(Entry(0));
    // Entry 0 must have left the lane before the loop starts. If it still took a place there, 101
    // entries would be dropped instead of 100.
    ASSERT_TRUE(store->gate.AwaitEntered(1));
    // One write is stuck; the lane takes its capacity, the rest is counted.
    const int more = static_cast<int>(kPersistQueueCapacity) + 100;
    for (int i = 1; i <= more; ++i) ring.Append(Entry(i));
    EXPECT_EQ(ring.PersistDrops(), 100);
    // Drops concern the store alone; the ring still holds its newest ten.
    EXPECT_EQ(ring.All().size(), 10u);
    // Must come before the end of the scope, so the stuck write can return when the ring is torn
    // down.
    store->gate.Open();
  }
}

TEST(Ring, OffersEveryEntryToTheStreamAsBackend) {
  Ring ring(10);
  auto streamer = std::make_shared<LogStreamer>(4, std::chrono::milliseconds(5));
  std::mutex mu;
  std::vector<StreamEntry> got;
  streamer->SetHandler([&](std::vector<StreamEntry> batch) {
    std::lock_guard lk(mu);
    for (auto& e : batch) got.push_back(std::move(e));
  });
  ring.SetStreamer(streamer);
  for (int i = 1; i <= 10; ++i) ring.Append(Entry(i));
  // Close returns after the last batch was delivered, which is why got can be read below without
  // the mutex.
  streamer->Close();
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Source, kSourceBackend);
    EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].Entry().Message, fmt::format("m{}", i + 1));
  }
}

TEST(RingLogHook, KeepsInfoAndAboveSanitised) {
  auto ring = std::make_shared<Ring>(10);
  auto hook = NewRingLogHook(ring);
  // Below info, so the hook leaves it out and one entry remains.
  hook("debug", "hidden", "a.cpp:1", {});
  hook("WARN", "bad \xff\xfe text", "a.cpp:2", {{"text", std::string("e\xff")}, {"n", int64_t{1}}});
  auto all = ring->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Level, "WARN");
  EXPECT_EQ(all[0].Caller, "a.cpp:2");
  // The two adjacent bad bytes become a single U+FFFD, and string fields are cleaned like the
  // message.
  EXPECT_EQ(all[0].Message, "bad \xEF\xBF\xBD text");
  EXPECT_EQ(*all[0].Fields["text"].Get<std::string>(), "e\xEF\xBF\xBD");
  // The hook is given no time, so it stamps the entry itself; the date part has the ten characters
  // of YYYY-MM-DD.
  EXPECT_EQ(DateOf(all[0].Timestamp).size(), 10u);
}

}  // namespace
}  // namespace quillnest::logging
