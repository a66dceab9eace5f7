#include "zarvo/internal/script/vm/intern_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zarvo::internal::script::vm {
namespace {

// Texts laid end to end in one buffer, as the medium area keeps them; the
// index is checked against a plain map of offset to text.
struct Fixture {
  std::string bytes;
  InternIndex index;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> filed;  // offset -> (hash, text)

  std::uint32_t Add(const std::string& text, std::uint32_t hash) {
    auto offset = std::uint32_t(bytes.size());
    bytes += text;
    index.Insert(hash, offset, std::uint32_t(text.size()));
    filed[offset] = {hash, text};
    return offset;
  }
  const InternIndex::Entry* Find(const std::string& text, std::uint32_t hash) const {
    return index.Find(hash, std::uint32_t(text.size()),
                      [&](std::uint32_t offset) { return bytes.compare(offset, text.size(), text) == 0; });
  }
  // Every filed text is found at its own offset.
  void ExpectAllFound() const {
    ASSERT_EQ(index.Size(), filed.size());
    for (const auto& [offset, entry] : filed) {
      const InternIndex::Entry* e = Find(entry.second, entry.first);
      ASSERT_NE(e, nullptr) << entry.second;
      EXPECT_EQ(e->offset, offset);
      EXPECT_EQ(e->length, entry.second.size());
    }
  }
};

TEST(InternIndexTest, FindsWhatWasFiledAndNothingElse) {
  Fixture f;
  f.Add("alpha-one", 7);
  f.Add("beta-two!", 9);
  f.ExpectAllFound();
  EXPECT_EQ(f.Find("gamma-333", 11), nullptr);
  // The same hash and length but other bytes is another text.
  EXPECT_EQ(f.Find("alpha-two", 7), nullptr);
  // The same bytes filed under another hash are not found by this one.
  EXPECT_EQ(f.Find("alpha-one", 8), nullptr);
}

// Hashes drawn from a handful of values, so that long runs of colliding
// entries form, wrap around the table's end and are cut by erasures in
// every position; the table grows, and shrinks once most are gone.
TEST(InternIndexTest, CollidingHashesSurviveInsertsErasesAndRehashes) {
  for (std::uint32_t distinct_hashes : {1u, 3u, 1000u}) {
    SCOPED_TRACE(distinct_hashes);
    Fixture f;
    std::mt19937 rng(distinct_hashes);
    std::vector<std::uint32_t> offsets;
    for (int i = 0; i < 600; ++i) {
      offsets.push_back(f.Add("text-" + std::to_string(i) + "-xyz", rng() % distinct_hashes));
    }
    f.ExpectAllFound();
    const std::size_t grown = f.index.Capacity();
    EXPECT_GE(grown, 800u);
    // Drop nine in ten, in random order, checking the rest as we go.
    std::shuffle(offsets.begin(), offsets.end(), rng);
    for (std::size_t k = 0; k < 540; ++k) {
      const std::uint32_t offset = offsets[k];
      const auto [hash, text] = f.filed.at(offset);
      EXPECT_TRUE(f.index.Erase(hash, offset));
      EXPECT_FALSE(f.index.Erase(hash, offset));
      f.filed.erase(offset);
      EXPECT_EQ(f.Find(text, hash), nullptr);
      if (k % 60 == 0) f.ExpectAllFound();
    }
    f.ExpectAllFound();
    EXPECT_LT(f.index.Capacity(), grown);
    // The freed room takes new texts again.
    for (int i = 0; i < 100; ++i) f.Add("again-" + std::to_string(i) + "-abc", rng() % distinct_hashes);
    f.ExpectAllFound();
  }
}

TEST(InternIndexTest, EraseOfAnUnfiledOffsetChangesNothing) {
  Fixture f;
  const std::uint32_t a = f.Add("first-text", 5);
  f.Add("other-text", 5);
  EXPECT_FALSE(f.index.Erase(5, a + 1));
  EXPECT_FALSE(f.index.Erase(6, a));
  f.ExpectAllFound();
}

}  // namespace
}  // namespace zarvo::internal::script::vm
