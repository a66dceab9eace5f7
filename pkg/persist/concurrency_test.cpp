// The stores' guarantees under concurrent use from several threads: appends
// through stores that share one key-value handle number their records
// without gaps or repeats, and readers of a document saved over and over
// always see one whole version, never a torn file.
#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/leveldb_persist.h"
#include "pkg/persist/testing/test_support.h"

namespace quillnest::persist {
namespace {

using testing::Note;
using testing::TempDir;

TEST(Concurrency, AppendsThroughSharedHandlesNumberWithoutGaps) {
  TempDir dir;
  const std::string folder = dir / "db";
  auto a = OpenLevelDBPersist(folder).value();
  auto b = OpenLevelDBPersist(folder).value();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      LevelDBPersist& store = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(store.Append("stream", std::to_string(t)));
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());

  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), folder, &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::set<std::uint64_t> seqs;
  const std::string prefix = std::string("a:stream") + '\0';
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    std::uint64_t seq = 0;
    for (std::size_t i = prefix.size(); i < it->key().size(); ++i)
      seq = (seq << 8) | static_cast<unsigned char>(it->key()[i]);
    seqs.insert(seq);
  }
  ASSERT_EQ(seqs.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), std::uint64_t{kThreads * kEach});
}

TEST(Concurrency, ReadersNeverSeeATornDocument) {
  TempDir dir;
  FSPersist store(dir.path());
  const Note small{"s", 1};
  const Note large{std::string(64 * 1024, 'L'), 2};
  ASSERT_TRUE(store.Save("doc", small));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(store.Save("doc", i % 2 == 0 ? large : small));
    stop = true;
  });
  int loads = 0;
  while (!stop) {
    Note n;
    ASSERT_TRUE(store.Load("doc", n));
    ASSERT_TRUE(n == small || n == large);
    ++loads;
  }
  writer.join();
  EXPECT_GT(loads, 0);
}

}  // namespace
}  // namespace quillnest::persist
