// Tests of the queue-ordered byte-pair merge against the plain scan it
// replaces, and of the queue against a sorted list.
#include "pkg/tokenest/pair_merge.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tokenest/bpe.h"
#include "pkg/tokenest/rank_queue.h"
#include "pkg/tokenest/short_tokens.h"

namespace quillnest::tokenest {
namespace {

using Ranks = std::map<std::string, std::uint32_t>;

// The textbook merge: scan for the lowest-ranked pair (the first of equal
// ones), merge it, repeat.
template <class Table>
std::size_t ScanMerge(const std::string& piece, const Table& ranks) {
  std::vector<std::string> parts;
  for (const char c : piece) parts.emplace_back(1, c);
  for (;;) {
    std::uint32_t best = PairMerge::kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto it = ranks.find(parts[i] + parts[i + 1]);
      if (it != ranks.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (best == PairMerge::kNoRank) return parts.size();
    parts[at] += parts[at + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
}

template <class Table>
std::size_t QueueMerge(PairMerge& merge, const std::string& piece, const Table& ranks) {
  return merge.CountParts(piece.size(), [&](std::size_t begin, std::size_t end) {
    const auto it = ranks.find(piece.substr(begin, end - begin));
    return it == ranks.end() ? PairMerge::kNoRank : it->second;
  });
}

TEST(PairMerge, MergesAsTheScanDoes) {
  // Small alphabets and tables with repeated ranks, so that ties between
  // equal pairs and merges next to fresh merges happen often. One merge
  // object serves every case, as one thread's does in the encoder.
  PairMerge merge;
  std::mt19937 rng(20261227);
  for (int round = 0; round < 400; ++round) {
    const std::string alphabet = std::string("abcd").substr(0, 2 + rng() % 3);
    Ranks ranks;
    const int tokens = 1 + static_cast<int>(rng() % 40);
    for (int t = 0; t < tokens; ++t) {
      std::string token;
      const std::size_t length = 2 + rng() % 4;
      for (std::size_t i = 0; i < length; ++i) token += alphabet[rng() % alphabet.size()];
      ranks.emplace(token, static_cast<std::uint32_t>(rng() % 8));
    }
    std::string piece;
    const std::size_t length = 1 + rng() % 60;
    for (std::size_t i = 0; i < length; ++i) piece += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(QueueMerge(merge, piece, ranks), ScanMerge(piece, ranks)) << piece;
  }
}

TEST(PairMerge, MergesAPieceOfAHundredThousandBytes) {
  // Runs of 2^k "a"s rank k: equal neighbours merge leftmost first, so a
  // run of n "a"s ends as one part per set bit of n. The scan would take
  // about n² steps here.
  std::string piece = "aa";
  Ranks ranks;
  for (std::uint32_t k = 1; piece.size() <= 200000; ++k, piece += piece) ranks.emplace(piece, k);
  piece.assign(100000, 'a');
  PairMerge merge;
  EXPECT_EQ(QueueMerge(merge, piece, ranks), static_cast<std::size_t>(std::popcount(100000u)));
  EXPECT_EQ(QueueMerge(merge, "a", ranks), 1u);
  EXPECT_EQ(QueueMerge(merge, "ab", ranks), 2u);
}

TEST(PairMerge, ReportsItsMergesAndWhetherTheyRose) {
  struct Merge {
    std::uint32_t rank, begin, end;
    bool operator==(const Merge&) const = default;
  };
  struct Case {
    std::string name;
    Ranks ranks;
    std::string piece;
    std::vector<Merge> want;
    bool rising;
    std::vector<std::uint32_t> starts;  // of the parts left
  };
  const std::vector<Case> cases = {
      {"runs of a", {{"aa", 0}, {"aaaa", 1}}, "aaaaa", {{0, 0, 2}, {0, 2, 4}, {1, 0, 4}}, true, {0, 4}},
      {"falling key", {{"ab", 1}, {"xab", 0}}, "xabx", {{1, 1, 3}, {0, 0, 3}}, false, {0, 3}},
      {"no pair", {{"zz", 0}}, "ab", {}, true, {0, 1}},
  };
  PairMerge merge;
  for (const Case& c : cases) {
    std::vector<Merge> got;
    const std::size_t parts = merge.CountParts(
        c.piece.size(),
        [&](std::size_t begin, std::size_t end) {
          const auto it = c.ranks.find(c.piece.substr(begin, end - begin));
          return it == c.ranks.end() ? PairMerge::kNoRank : it->second;
        },
        [&](std::uint32_t rank, std::uint32_t begin, std::uint32_t end) {
          got.push_back({rank, begin, end});
        });
    EXPECT_TRUE(got == c.want) << c.name;
    EXPECT_EQ(merge.MergedInOrder(), c.rising) << c.name;
    std::vector<std::uint32_t> starts;
    for (std::uint32_t at = 0; at < c.piece.size(); at = merge.PartAfter(at)) starts.push_back(at);
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(parts, c.starts.size()) << c.name;
  }
}

#ifdef QN_TOKENEST_HAS_RANK_TABLE
TEST(PairMerge, MergesAsTheScanDoesWithTheRealTable) {
  // Pieces of the shapes that make long runs: ideographs, lower-case
  // letters, replaced bad bytes, and a mixture with digits and spaces.
  const auto ranks = ParseRankFile(EmbeddedRankFile());
  ASSERT_TRUE(ranks.has_value());
  const auto utf8 = [](std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  PairMerge merge;
  std::mt19937 rng(1227);
  for (int round = 0; round < 80; ++round) {
    std::string piece;
    const std::size_t chars = 1 + rng() % 60;
    for (std::size_t i = 0; i < chars; ++i) {
      switch (round % 4) {
        case 0: utf8(piece, 0x4E00 + rng() % 0x1000); break;
        case 1: utf8(piece, 'a' + rng() % 26); break;
        case 2: utf8(piece, 0xFFFD); break;
        default: utf8(piece, std::u32string_view(U"ab z09é中 ")[rng() % 9]); break;
      }
    }
    ASSERT_EQ(QueueMerge(merge, piece, *ranks), ScanMerge(piece, *ranks)) << piece;
  }
}
#endif

TEST(RankQueue, PopsInTheOrderOfASortedList) {
  // Rising runs, as the real table pushes, broken by keys below the last
  // one popped, as a random table does; with repeated keys.
  RankQueue queue;
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    queue.Clear();
    std::multiset<std::uint64_t> want;
    std::uint64_t floor = 0;
    const bool rising = round % 2 == 0;
    for (int step = 0; step < 300; ++step) {
      if (want.empty() || rng() % 3 != 0) {
        const std::uint64_t spread = (std::uint64_t{1} << (rng() % 64)) | 1;
        const std::uint64_t key = rising ? floor + rng() % spread : rng() % spread;
        queue.Push(key);
        want.insert(key);
      } else {
        ASSERT_FALSE(queue.Empty());
        floor = queue.Pop();
        ASSERT_EQ(floor, *want.begin());
        want.erase(want.begin());
      }
    }
    while (!want.empty()) {
      ASSERT_EQ(queue.Pop(), *want.begin());
      want.erase(want.begin());
    }
    EXPECT_TRUE(queue.Empty());
    if (rising) {
      EXPECT_TRUE(queue.Rising());
    }
  }
}

TEST(RankQueue, TellsWhetherAKeyFellBelowTheLastPopped) {
  RankQueue queue;
  queue.Push(5);
  queue.Push(9);
  EXPECT_EQ(queue.Pop(), 5u);
  queue.Push(5);  // equal to the last popped: still rising
  EXPECT_TRUE(queue.Rising());
  queue.Push(4);
  EXPECT_FALSE(queue.Rising());
  EXPECT_EQ(queue.Pop(), 4u);
  queue.Clear();
  EXPECT_TRUE(queue.Rising());
}

TEST(ShortTokens, FindsWhatTheMapFinds) {
  // Every token of up to seven bytes, and random byte strings most of
  // which are none; bytes of every value, the zero byte among them.
  std::vector<RankTable> tables;
#ifdef QN_TOKENEST_HAS_RANK_TABLE
  auto real = ParseRankFile(EmbeddedRankFile());
  ASSERT_TRUE(real.has_value());
  tables.push_back(std::move(*real));
#endif
  std::mt19937 rng(7);
  RankTable random;
  for (std::uint32_t rank = 0; rank < 5000; ++rank) {
    std::string token(1 + rng() % 9, '\0');
    for (char& c : token) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256);
    random.emplace(std::move(token), rank);
  }
  tables.push_back(std::move(random));
  for (const RankTable& ranks : tables) {
    const ShortTokens index(ranks);
    for (const auto& [bytes, rank] : ranks) {
      if (bytes.size() > ShortTokens::kMaxLength) continue;
      ASSERT_EQ(index.Find(bytes), rank) << bytes;
    }
    for (int probe = 0; probe < 20000; ++probe) {
      std::string bytes(1 + rng() % ShortTokens::kMaxLength, '\0');
      for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256);
      const auto it = ranks.find(bytes);
      ASSERT_EQ(index.Find(bytes), it == ranks.end() ? ShortTokens::kNoRank : it->second);
    }
  }
  EXPECT_EQ(ShortTokens().Find("a"), ShortTokens::kNoRank);
}

}  // namespace
}  // namespace quillnest::tokenest
