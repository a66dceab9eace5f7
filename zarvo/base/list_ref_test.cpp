/*
 * Checks that ListRef shows the same items whether they lie in a vector, a span or chunks, and
 * that a packed ListChunk makes its items once under concurrent reads. Chunked offers the
 * ChunkData() and size() that ListRef's converting constructor asks for. DigitsChunk is the packed
 * form and counts its unpackings in an atomic owned by the test, which has to outlive the chunk's
 * first read.
 */
#include "zarvo/base/list_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::base {
namespace {

// A chunk that keeps its items as one text of digits, each item a run of
// its own, and counts its unpackings.
class DigitsChunk final : public ListChunk<int> {
 public:
  DigitsChunk(const std::vector<int>& items, std::atomic<int>& unpacked) : ListChunk(PackedTag{}), unpacked_(unpacked) {
    // The last item gets its comma too: {0, 7} is held as "0,7,", so Unpack needs no case for a
    // tail without one.
    for (int v : items) packed_ += std::to_string(v) + ",";
  }
  bool Packed() const override { return true; }

 private:
  std::vector<int> Unpack() const override {
    unpacked_.fetch_add(1);
    std::vector<int> out;
    std::size_t at = 0;
    for (std::size_t comma; (comma = packed_.find(',', at)) != std::string::npos; at = comma + 1) {
      out.push_back(std::stoi(packed_.substr(at, comma - at)));
    }
    return out;
  }
  std::string packed_;
  std::atomic<int>& unpacked_;
};

// A list in chunks as a chunked list lays them out; every other chunk is
// packed when `packed` is given.
struct Chunked {
  std::vector<std::shared_ptr<const ListChunk<int>>> chunks;
  std::size_t n = 0;
  explicit Chunked(int count, std::atomic<int>* packed = nullptr) : n(static_cast<std::size_t>(count)) {
    std::vector<int> items;
    auto flush = [&] {
      // chunks.size() is the index of the chunk about to be added, so those at 1, 3 and so on are
      // packed.
      if (packed != nullptr && chunks.size() % 2 == 1) {
        chunks.push_back(std::make_shared<DigitsChunk>(items, *packed));
      } else {
        chunks.push_back(std::make_shared<ListChunk<int>>(items));
      }
      items.clear();
    };
    for (int i = 0; i < count; ++i) {
      items.push_back(i);
      if (items.size() == kListChunk) flush();
    }
    // A count that is a multiple of kListChunk leaves nothing here, so no empty chunk ends the
    // list.
    if (!items.empty()) flush();
  }
  const std::shared_ptr<const ListChunk<int>>* ChunkData() const { return chunks.data(); }
  std::size_t size() const { return n; }
};

int Sum(ListRef<int> list) {
  int sum = 0;
  for (int v : list) sum += v;
  return sum;
}

TEST(ListRefTest, ReadsAListInOnePieceOrInChunksAlike) {
  const int k = static_cast<int>(kListChunk);
  // The sizes sit on both sides of a chunk's end; the last one fills three chunks and leaves five
  // items in a fourth.
  for (int n : {0, 1, k - 1, k, k + 1, 3 * k + 5}) {
    std::vector<int> items(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) items[static_cast<std::size_t>(i)] = i;
    const Chunked chunked(n);
    std::atomic<int> unpacked{0};
    const Chunked some_packed(n, &unpacked);
    // Item i has the value i, so 101 items add up to 101 * 100 / 2 = 5050.
    const int want = n * (n - 1) / 2;
    EXPECT_EQ(Sum(items), want) << n;
    EXPECT_EQ(Sum(std::span<const int>(items)), want) << n;
    EXPECT_EQ(Sum(chunked), want) << n;
    EXPECT_EQ(Sum(some_packed), want) << n;
    EXPECT_EQ(ListRef<int>(some_packed).ToVector(), items) << n;
    const ListRef<int> ref(chunked);
    ASSERT_EQ(ref.size(), items.size());
    EXPECT_EQ(ref.ToVector(), items);
    EXPECT_TRUE(std::equal(ref.rbegin(), ref.rend(), items.rbegin(), items.rend())) << n;
    // back() reads index size() - 1, which wraps round for an empty list.
    if (n == 0) continue;
    EXPECT_EQ(ref.back(), n - 1);
    EXPECT_EQ(ref.at(static_cast<std::size_t>(n - 1)), n - 1);
    EXPECT_EQ(*std::lower_bound(ref.begin(), ref.end(), n / 2), n / 2) << "random access";
    EXPECT_THROW((void)ref.at(static_cast<std::size_t>(n)), std::out_of_range);
  }
}

TEST(ListRefTest, APackedChunkUnpacksOnceHoweverManyThreadsReadIt) {
  std::vector<int> items(kListChunk);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i * 7);
  std::atomic<int> unpacked{0};
  const auto chunk = std::make_shared<DigitsChunk>(items, unpacked);
  EXPECT_EQ(unpacked.load(), 0) << "nothing is made before a read";
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      // Threads only count mismatches; the count is checked once they are joined.
      if (chunk->Items() != items) wrong.fetch_add(1);
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(unpacked.load(), 1);
  EXPECT_EQ(&chunk->Items(), &chunk->Items()) << "the items made are kept";
}

}  // namespace
}  // namespace zarvo::base
