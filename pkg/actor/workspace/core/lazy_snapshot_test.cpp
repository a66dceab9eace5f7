// The lazily rebuilt snapshot: a stale mark leaves the published value as
// it is, the first reader after the mark rebuilds it once, and readers
// racing writers always end on the newest value.
#include "pkg/actor/workspace/core/lazy_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::workspace {
namespace {

TEST(LazySnapshotTest, AStaleMarkKeepsThePublishedValueUntilAReaderRebuildsItOnce) {
  LazySnapshot<int> snap;
  std::mutex build;
  int rebuilds = 0;
  int source = 1;
  auto rebuild = [&] {
    ++rebuilds;
    auto v = std::make_shared<const int>(source);
    snap.Put(v);
    return v;
  };
  EXPECT_EQ(snap.Held(), nullptr);
  EXPECT_EQ(snap.Current(build, rebuild), nullptr);  // never built, never marked
  EXPECT_EQ(rebuilds, 0);
  {
    std::lock_guard lk(build);
    (void)rebuild();
  }
  const std::shared_ptr<const int> first = snap.Held();
  source = 2;
  {
    std::lock_guard lk(build);
    snap.MarkStale();
  }
  EXPECT_TRUE(snap.Stale());
  EXPECT_EQ(snap.Held(), first);  // a reader's copy is never changed under it
  EXPECT_EQ(*first, 1);
  const std::shared_ptr<const int> now = snap.Current(build, rebuild);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(*now, 2);
  EXPECT_FALSE(snap.Stale());
  EXPECT_EQ(snap.Current(build, rebuild), now);
  EXPECT_EQ(rebuilds, 2);
  // A Put hands back the value it replaced, for the caller to let go of.
  {
    std::lock_guard lk(build);
    EXPECT_EQ(snap.Put(std::make_shared<const int>(3)), now);
  }
  EXPECT_EQ(*snap.Held(), 3);
}

// Writers change the source and mark under the build lock while readers
// take Current: no reader ever sees an older value than one it saw
// before, and after the writers stop the value is the last one written.
TEST(LazySnapshotTest, ReadersRacingStaleMarksEndOnTheNewestValue) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 300;
  LazySnapshot<int> snap;
  std::mutex build;
  int source = 0;  // guarded by build
  auto rebuild = [&] {
    auto v = std::make_shared<const int>(source);
    snap.Put(v);
    return v;
  };
  {
    std::lock_guard lk(build);
    (void)rebuild();
  }
  std::atomic<bool> writing{true};
  std::atomic<int> backwards{0};
  wendrel::concurrency::WaitGroup done;
  done.Add(kReaders);
  // The readers spin as jobs on the runner, which gives busy jobs no more
  // threads than the machine has cores; the writer runs on this thread, so
  // readers that took every core never keep it from ending them.
  for (int r = 0; r < kReaders; ++r) {
    wendrel::concurrency::DefaultRunner().Go([&] {
      int last = 0;
      while (writing.load()) {
        const std::shared_ptr<const int> v = snap.Current(build, rebuild);
        if (*v < last) backwards.fetch_add(1);
        last = *v;
      }
      done.Done();
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    std::lock_guard lk(build);
    source = i;
    snap.MarkStale();
  }
  writing.store(false);
  done.Wait();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(*snap.Current(build, rebuild), kWrites);
}

}  // namespace
}  // namespace quillnest::workspace
