#include "pkg/actor/workspace/core/counted_mutex.h"

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::workspace {
namespace {

// Exclusive locks count, shared ones do not: a reader that compares the
// count tells a written value from an untouched one.
TEST(CountedSharedMutexTest, CountsExclusiveLocksOnly) {
  CountedSharedMutex mu;
  EXPECT_EQ(mu.ExclusiveLocks(), 0u);
  { std::shared_lock lk(mu); }
  EXPECT_EQ(mu.ExclusiveLocks(), 0u);
  { std::unique_lock lk(mu); }
  EXPECT_EQ(mu.ExclusiveLocks(), 1u);
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
  EXPECT_EQ(mu.ExclusiveLocks(), 2u);
  { std::shared_lock lk(mu); }
  EXPECT_EQ(mu.ExclusiveLocks(), 2u);
}

// A reader that takes the count and then the lock shared sees at least
// every write the count stands for.
TEST(CountedSharedMutexTest, AReaderSeesTheWritesItsCountStandsFor) {
  CountedSharedMutex mu;
  std::uint64_t value = 0;  // guarded by mu; each write sets it to the write's number
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 2000; ++i) {
      std::unique_lock lk(mu);
      value = i;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t count = mu.ExclusiveLocks();
        std::shared_lock lk(mu);
        EXPECT_GE(value, count);
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mu.ExclusiveLocks(), 2000u);
}

// An uncounted lock counts only the writes it notes, and a reader that
// takes the count and then the lock still sees every write counted: a
// writer that skips most notes (a report that changes nothing) neither
// hides a noted write nor makes readers read again for nothing.
TEST(CountedSharedMutexTest, AnUncountedLockCountsTheWritesItNotes) {
  CountedSharedMutex mu;
  { UncountedLock lk(mu); }
  EXPECT_EQ(mu.ExclusiveLocks(), 0u);
  std::uint64_t value = 0;  // guarded by mu; the number of the last noted write
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 4000; ++i) {
      UncountedLock lk(mu);
      if (i % 2 == 0) continue;  // nothing written, nothing noted
      value = (i + 1) / 2;
      mu.NoteWrite();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t count = mu.ExclusiveLocks();
      std::shared_lock lk(mu);
      EXPECT_GE(value, count);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(mu.ExclusiveLocks(), 2000u);
}

}  // namespace
}  // namespace quillnest::workspace
