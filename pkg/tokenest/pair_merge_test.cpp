// Tests of the heap-ordered byte-pair merge against the plain scan it
// replaces.
#include "pkg/tokenest/pair_merge.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quillnest::tokenest {
namespace {

using Ranks = std::map<std::string, std::uint32_t>;

// The textbook merge: scan for the lowest-ranked pair (the first of equal
// ones), merge it, repeat.
std::size_t ScanMerge(const std::string& piece, const Ranks& ranks) {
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

std::size_t HeapMerge(PairMerge& merge, const std::string& piece, const Ranks& ranks) {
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
    ASSERT_EQ(HeapMerge(merge, piece, ranks), ScanMerge(piece, ranks)) << piece;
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
  EXPECT_EQ(HeapMerge(merge, piece, ranks), static_cast<std::size_t>(std::popcount(100000u)));
  EXPECT_EQ(HeapMerge(merge, "a", ranks), 1u);
  EXPECT_EQ(HeapMerge(merge, "ab", ranks), 2u);
}

}  // namespace
}  // namespace quillnest::tokenest
