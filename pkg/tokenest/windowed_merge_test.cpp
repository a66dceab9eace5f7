// Tests of the window-by-window merge against one merge of the whole piece.
#include "pkg/tokenest/windowed_merge.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/tokenest/bpe.h"
#include "pkg/tokenest/pair_merge.h"

namespace quillnest::tokenest {
namespace {

// rank_of over `piece` with `ranks`.
auto RankOf(const RankTable& ranks, std::string_view piece) {
  return [&ranks, piece](std::size_t begin, std::size_t end) {
    const auto it = ranks.find(piece.substr(begin, end - begin));
    return it == ranks.end() ? PairMerge::kNoRank : it->second;
  };
}

std::size_t Whole(std::string_view piece, const RankTable& ranks) {
  PairMerge merge;
  return merge.CountParts(piece.size(), RankOf(ranks, piece));
}

// A table built as real ones are: each token joins two earlier ones (or
// letters), and ranks rise in the order the tokens were made.
RankTable MergeBuiltTable(std::mt19937& rng, std::string_view alphabet, int tokens) {
  std::vector<std::string> made;
  for (const char c : alphabet) made.emplace_back(1, c);
  RankTable ranks;
  for (std::uint32_t rank = 0; ranks.size() < static_cast<std::size_t>(tokens) && rank < 10000; ++rank) {
    std::string token = made[rng() % made.size()] + made[rng() % made.size()];
    if (token.size() > 12 || ranks.contains(token)) continue;
    ranks.emplace(token, rank);
    made.push_back(std::move(token));
  }
  return ranks;
}

TEST(WindowedMerge, CountsAsTheWholeMergeWithTablesBuiltByMerges) {
  // Tiny windows, so that a piece has many cuts and a window's edge often
  // sways the merge near it: every count must still be the whole merge's,
  // and most pieces must have been merged window by window.
  std::mt19937 rng(20261227);
  int windowed = 0;
  constexpr int kRounds = 600;
  for (int round = 0; round < kRounds; ++round) {
    const std::string alphabet = std::string("abcd").substr(0, 2 + rng() % 3);
    const RankTable ranks = MergeBuiltTable(rng, alphabet, 4 + static_cast<int>(rng() % 60));
    std::string piece;
    const std::size_t length = 20 + rng() % 400;
    for (std::size_t i = 0; i < length; ++i) piece += alphabet[rng() % alphabet.size()];
    const std::size_t window = 6 + rng() % 40;
    WindowedMerge merge(window, rng() % (window / 2));
    ASSERT_EQ(merge.CountParts(piece.size(), RankOf(ranks, piece)), Whole(piece, ranks))
        << piece << " window " << window;
    windowed += merge.MergedWhole() ? 0 : 1;
  }
  EXPECT_GT(windowed, kRounds / 4);
}

TEST(WindowedMerge, MergesWholeWhereAWindowCannotBeCutExactly) {
  struct Case {
    std::string name;
    RankTable ranks;
    std::string piece;
    std::size_t window, margin;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      // The window "ab" merges alone, but in the whole piece "bc" ranks
      // first and "abc" then joins a and bc: the cut after "ab" fails.
      {"swayed cut", {{"bc", 0}, {"ab", 1}, {"abc", 2}}, "abc", 2, 0, 1},
      // Runs of 2^k a's rank k: the first window is one part, with no
      // boundary before its last byte.
      {"no boundary", {{"aa", 0}, {"aaaa", 1}, {"aaaaaaaa", 2}}, "aaaaaaaaaaaa", 4, 1, 2},
      // "xab" ranks below "ab", which it joins to x: the keys do not pop
      // in rising order.
      {"falling keys", {{"ab", 1}, {"xab", 0}}, "xabx", 3, 0, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Whole(c.piece, c.ranks), c.want) << c.name;
    WindowedMerge merge(c.window, c.margin);
    EXPECT_EQ(merge.CountParts(c.piece.size(), RankOf(c.ranks, c.piece)), c.want) << c.name;
    EXPECT_TRUE(merge.MergedWhole()) << c.name;
  }
  // A piece that fits one window is merged whole too.
  const RankTable ranks = {{"ab", 0}};
  WindowedMerge merge(8, 2);
  EXPECT_EQ(merge.CountParts(4, RankOf(ranks, "abab")), 2u);
  EXPECT_TRUE(merge.MergedWhole());
}

#ifdef QN_TOKENEST_HAS_RANK_TABLE
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

TEST(WindowedMerge, CountsAsTheWholeMergeOnAMixedCorpus) {
  // The long pieces the pre-tokeniser leaves whole: runs of letters of any
  // script (one run may mix them), of symbols and punctuation (replaced bad
  // bytes and emoji among them) and of white space; each a few windows
  // long, with the real table and the real window.
  const auto ranks = ParseRankFile(EmbeddedRankFile());
  ASSERT_TRUE(ranks.has_value());
  const std::vector<std::string> words = {"the",  "estimate", "token",   "window", "merge", "Quill",
                                          "nest", "context",  "summary", "agent",  "ing",   "tion"};
  struct Shape {
    std::string name;
    bool windowed;  // ordinary text, which must not need the whole merge
    char32_t (*next)(std::mt19937&);
  };
  const std::vector<Shape> shapes = {
      {"ideographs", true, [](std::mt19937& r) -> char32_t { return 0x4E00 + r() % 0x5000; }},
      {"common ideographs", true, [](std::mt19937& r) -> char32_t { return 0x4E00 + r() % 0x200; }},
      {"kana", true, [](std::mt19937& r) -> char32_t { return 0x3041 + r() % 0xB0; }},
      {"hangul", true, [](std::mt19937& r) -> char32_t { return 0xAC00 + r() % 0x2BA4; }},
      {"lower case", true, [](std::mt19937& r) -> char32_t { return 'a' + r() % 26; }},
      {"mixed case", true, [](std::mt19937& r) -> char32_t { return (r() % 2 ? 'a' : 'A') + r() % 26; }},
      {"cyrillic and greek", true,
       [](std::mt19937& r) -> char32_t { return r() % 2 ? 0x430 + r() % 32 : 0x3B1 + r() % 25; }},
      {"accented", true, [](std::mt19937& r) -> char32_t { return r() % 3 ? 'a' + r() % 26 : 0xE0 + r() % 32; }},
      {"scripts mixed", true,
       [](std::mt19937& r) -> char32_t {
         const char32_t base[] = {'a', 0x4E00, 0x3041, 0x430, 0x5D0, 0x627, 0x905};
         return base[r() % 7] + r() % 20;
       }},
      {"replaced bytes", false, [](std::mt19937&) -> char32_t { return 0xFFFD; }},
      {"emoji", false, [](std::mt19937& r) -> char32_t { return 0x1F600 + r() % 80; }},
      {"punctuation", false, [](std::mt19937& r) -> char32_t { return U"=-*#/.,;:!?<>()[]{}"[r() % 19]; }},
      {"white space", false, [](std::mt19937& r) -> char32_t { return U"  \t"[r() % 3]; }},
      {"one letter", false, [](std::mt19937&) -> char32_t { return 'a'; }},
  };
  std::mt19937 rng(62);
  WindowedMerge merge;
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      const std::size_t bytes = WindowedMerge::kWindow + rng() % (6 * WindowedMerge::kWindow);
      std::string piece;
      while (piece.size() < bytes) AppendUTF8(piece, shape.next(rng));
      ASSERT_EQ(merge.CountParts(piece.size(), RankOf(*ranks, piece)), Whole(piece, *ranks))
          << shape.name << " " << piece.size();
      if (shape.windowed) {
        EXPECT_FALSE(merge.MergedWhole()) << shape.name;
      }
    }
  }
  // Words run together, as identifiers and long compounds are.
  for (int round = 0; round < 4; ++round) {
    std::string piece;
    while (piece.size() < 3 * WindowedMerge::kWindow) piece += words[rng() % words.size()];
    ASSERT_EQ(merge.CountParts(piece.size(), RankOf(*ranks, piece)), Whole(piece, *ranks));
    EXPECT_FALSE(merge.MergedWhole());
  }
}
#endif

}  // namespace
}  // namespace quillnest::tokenest
