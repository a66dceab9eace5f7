/*
 * Checks when LogStreamer delivers a batch, what it does when its handler blocks or is absent, and
 * how it numbers entries. Tests push entries, a Sink collects the batches on the streamer's job,
 * and the test thread reads sizes and sequence numbers back under the Sink's mutex. Most use a
 * FakeClock, so a window ends when the test advances time and not by chance. Close is the point
 * after which everything queued has been delivered.
 */
#include "pkg/logging/streamer.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/logging/ring.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::logging {
namespace {

using namespace std::chrono_literals;
using wendrel::concurrency::testing::Eventually;
using wendrel::concurrency::testing::FakeClock;
using wendrel::concurrency::testing::Gate;
using wendrel::concurrency::testing::StrictlyIncreasing;

LogEntry StreamTestEntry(int i) {
  LogEntry e;
  e.Timestamp = "2024-05-01T10:00:00Z";
  e.Level = "info";
  e.Message = std::to_string(i);
  return e;
}

// Collects the batches a streamer delivers.
struct Sink {
  void operator()(std::vector<StreamEntry> batch) {
    std::lock_guard lk(mu);
    batches.push_back(std::move(batch));
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lk(mu);
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
  std::vector<std::int64_t> Seqs() {
    std::lock_guard lk(mu);
    std::vector<std::int64_t> out;
    for (const auto& b : batches)
      for (const auto& e : b) out.push_back(e.Seq);
    return out;
  }
  std::mutex mu;  // guards batches
  std::vector<std::vector<StreamEntry>> batches;
};

StreamHandler To(Sink& sink) {
  // Captures a reference because a Sink holds a mutex and cannot be copied into the handler. The
  // Sink must therefore outlive delivery, which the tests ensure by calling Close.
  return [&sink](std::vector<StreamEntry> batch) { sink(std::move(batch)); };
}

TEST(LogStreamer, AFullBatchGoesAtOnce) {
  // This clock is not advanced here, so the batch can go for its size alone.
  FakeClock clock;
  Sink sink;
  LogStreamer s(64, 100ms, clock);
  s.SetHandler(To(sink));
  for (int i = 1; i <= 64; ++i) s.Push(kSourceBackend, StreamTestEntry(i));
  ASSERT_TRUE(Eventually([&] { return sink.Sizes().size() == 1; }));
  EXPECT_EQ(sink.Sizes(), (std::vector<std::size_t>{64}));
  s.Close();
  // Close finds nothing waiting and must not deliver an empty batch.
  EXPECT_EQ(sink.Sizes(), (std::vector<std::size_t>{64}));
}

TEST(LogStreamer, AStartedBatchWaitsAtMostTheWindow) {
  FakeClock clock;
  Sink sink;
  LogStreamer s(64, 100ms, clock);
  s.SetHandler(To(sink));
  s.Push(kSourceBackend, StreamTestEntry(1));
  // The job must have started its window first. Were the clock moved earlier, the deadline would
  // be counted from 99 ms and the last 1 ms would not reach it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(99ms);
  EXPECT_TRUE(sink.Sizes().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return sink.Sizes().size() == 1; }));
  EXPECT_EQ(sink.Seqs(), (std::vector<std::int64_t>{1}));
  s.Close();
}

TEST(LogStreamer, ABlockedHandlerMakesDropsWithSequenceGapsNeverWaits) {
  FakeClock clock;
  Gate gate;
  gate.Close();
  Sink sink;
  LogStreamer s(64, 100ms, clock);
  s.SetHandler([&](std::vector<StreamEntry> batch) {
    gate.Pass();
    sink(std::move(batch));
  });
  const int n = 10000;
  for (int i = 1; i <= n; ++i) s.Push(kSourceBackend, StreamTestEntry(i));  // returns although the handler is stuck
  // At least 10000 - 8192 - 64 = 1744 entries must have been lost, since the rest is all that the
  // queue and one batch can hold.
  const std::int64_t drops = s.Drops();
  // At most one batch in the handler's hands and a full queue were kept.
  EXPECT_GE(drops, n - static_cast<std::int64_t>(kStreamQueueCapacity) - 64);
  gate.Open();
  // A last partial batch goes when its window is up.
  ASSERT_TRUE(Eventually([&] {
    // Advanced on each try, because the last partial batch may start its window after an earlier
    // advance.
    clock.Advance(100ms);
    return static_cast<std::int64_t>(sink.Seqs().size()) + drops == n;
  }));
  // Pushed when the queue is empty again, so it is accepted and gets number 10001, beyond the
  // numbers used up by the drops.
  s.Push(kSourceBackend, StreamTestEntry(n + 1));  // after the lost ones: the receiver sees the gap
  s.Close();
  const auto seqs = sink.Seqs();
  EXPECT_EQ(s.Drops(), drops);
  EXPECT_EQ(static_cast<std::int64_t>(seqs.size()) + drops, n + 1);
  EXPECT_EQ(seqs.back(), n + 1);
  EXPECT_TRUE(StrictlyIncreasing(seqs));
  ASSERT_FALSE(seqs.empty());
  // The numbers span more places than there are entries received, which proves that something is
  // missing between them.
  EXPECT_GT(seqs.back() - seqs.front() + 1, static_cast<std::int64_t>(seqs.size())) << "no gap";
}

TEST(LogStreamer, CloseDeliversWhatWaitsInOrder) {
  FakeClock clock;
  Sink sink;
  LogStreamer s(64, 100ms, clock);
  s.SetHandler(To(sink));
  for (int i = 1; i <= 100; ++i) s.Push(kSourceBackend, StreamTestEntry(i));
  s.Close();
  // Time stands still, so the first 64 go by size and Close sends the remaining 36.
  EXPECT_EQ(sink.Sizes(), (std::vector<std::size_t>{64, 36}));
  std::vector<std::int64_t> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  EXPECT_EQ(sink.Seqs(), want);
  s.Close();  // a second Close returns at once
  // The closed queue refuses the entry, which counts as a drop.
  s.Push(kSourceBackend, StreamTestEntry(101));
  EXPECT_EQ(s.Drops(), 1);
}

TEST(LogStreamer, RingAndConsoleShareOneSequence) {
  Sink sink;
  auto s = std::make_shared<LogStreamer>(16, 10ms);
  s->SetHandler(To(sink));
  Ring ring(10);
  ring.SetStreamer(s);
  for (int i = 0; i < 50; ++i) {
    ring.Append(StreamTestEntry(i));
    s->Push(kSourceConsole, StreamTestEntry(i));
  }
  s->Close();
  std::set<std::int64_t> seen;
  std::set<std::string> sources;
  {
    std::lock_guard lk(sink.mu);
    for (const auto& b : sink.batches)
      for (const auto& e : b) {
        seen.insert(e.Seq);
        sources.insert(e.Source);
      }
  }
  // A hundred distinct numbers from 1 to 100 leave room for neither a duplicate nor a gap across
  // the two sources.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 100);
  EXPECT_EQ(sources, (std::set<std::string>{"backend", "console"}));
}

TEST(LogStreamer, WithoutAHandlerBatchesAreDiscardedNotCounted) {
  LogStreamer s(8, 5ms);
  for (int i = 0; i < 100; ++i) s.Push(kSourceBackend, StreamTestEntry(i));
  s.Close();
  // Drops counts what the queue refused. The 100 entries fit into its 8192 places even if the job
  // has not started yet, and batches without a handler are let go uncounted.
  EXPECT_EQ(s.Drops(), 0);
}

}  // namespace
}  // namespace quillnest::logging
