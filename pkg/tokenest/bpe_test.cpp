// Tests of the rank-file parser and the byte-pair encoder.
#include "pkg/tokenest/bpe.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/tokenest/long_tokens.h"
#include "pkg/tokenest/tokenest.h"

namespace quillnest::tokenest {
namespace {

TEST(ParseRankFile, ReadsLinesAndSkipsEmptyOnes) {
  // "YQ==" is "a", "YWI=" is "ab", "AAE=" the bytes 0 and 1.
  const auto ranks = ParseRankFile("YQ== 0\n\nYWI= 7\nAAE= 100255\n");
  ASSERT_TRUE(ranks.has_value()) << ranks.error().Text();
  EXPECT_EQ(*ranks, (RankTable{{"a", 0}, {"ab", 7}, {std::string("\0\1", 2), 100255}}));
}

TEST(ParseRankFile, StopsAtTheFirstBadLine) {
  struct Case {
    std::string block;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"YQ== 0\nYWI=7\n", "malformed BPE line: \"YWI=7\""},
      {"Y!== 0\n", "decode BPE token: "},
      {"YQ= 0\n", "decode BPE token: "},
      {"YQ== x1\n", "decode BPE rank: "},
      {"YQ== \n", "decode BPE rank: "},
      {"YQ== -1\n", "decode BPE rank: "},
  };
  for (const auto& c : cases) {
    const auto ranks = ParseRankFile(c.block);
    ASSERT_FALSE(ranks.has_value()) << c.block;
    EXPECT_EQ(ranks.error().Text().rfind(c.want_prefix, 0), 0u) << ranks.error().Text();
  }
}

TEST(Encoding, MergesLowestRankedPairsFirst) {
  // "abcd" is one pre-tokenised piece. With "bc" ranked before "ab" the merge
  // gives a|bc|d, then "abc" (rank 4) joins a and bc: abc|d.
  RankTable ranks = {{"a", 10}, {"b", 11}, {"c", 12}, {"d", 13}, {"bc", 1}, {"ab", 2}, {"abc", 4}};
  const auto encoding = Encoding::Build(std::move(ranks));
  ASSERT_TRUE(encoding.has_value());
  EXPECT_EQ((*encoding)->CountTokens("abcd"), 2);
  EXPECT_EQ((*encoding)->CountTokens("abc"), 1);     // a whole piece in the table
  EXPECT_EQ((*encoding)->CountTokens("dd"), 2);      // no pair: one token per byte
  EXPECT_EQ((*encoding)->CountTokens("abc 12"), 4);  // pieces "abc", " ", "12" (2 bytes)
  EXPECT_FALSE(Encoding::Build({}).has_value());
}

#ifdef QN_TOKENEST_HAS_RANK_TABLE
TEST(Cl100kBase, EmbeddedTableHasEveryRank) {
  const std::string_view block = EmbeddedRankFile();
  EXPECT_EQ(block.size(), 1681126u);
  const auto ranks = ParseRankFile(block);
  ASSERT_TRUE(ranks.has_value());
  EXPECT_EQ(ranks->size(), 100256u);
}

TEST(Cl100kBase, CountsAsTheReferenceEncoder) {
  // Counts from the npm tiktoken package's encode_ordinary.
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"hello world", 2},
      {"The quick brown fox jumps over the lazy dog.", 10},
      {"我喜欢吃苹果，你呢？", 15},
      {"こんにちは、世界！", 6},
      {"int main() {\n    return 0;\n}\n", 10},
      {"12345678 and 3.14159", 9},
      {"I'm sure they'LL say DON'T", 9},
      {"  \n\n   x  \t y   ", 6},
      {"🙂🙃 emoji <|endoftext|>", 12},  // special tokens count as plain text
      {"Ünïcödé façade naïve", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;
  // A bad byte reads as U+FFFD, as the same text with the character would.
  EXPECT_EQ(EstimateTokens("ab\xFF"
                           "cd"),
            EstimateTokens("ab\xEF\xBF\xBD"
                           "cd"));
}

TEST(Cl100kBase, CountsOneVeryLongPiece) {
  // 80,000 ideographs without a break (240 KB) are one piece of the
  // pre-tokeniser, which a merge that rescans the piece takes minutes over.
  // The count is the npm tiktoken package's for the same text.
  std::string text;
  for (char32_t i = 0; i < 80000; ++i) {
    const char32_t cp = 0x4E00 + (i * 7919) % 0x1000;
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  ASSERT_EQ(text.size(), 240000u);
  EXPECT_EQ(EstimateTokens(text), 178006);
}
#endif

// The long tokens' table finds every token past the length with its rank,
// and nothing else: not the short ones, nor a token's prefixes and
// extensions that are not tokens themselves, bytes of every value included.
TEST(LongTokens, FindsExactlyTheLongTokens) {
  std::mt19937 rng(7);
  RankTable ranks;
  for (std::uint32_t rank = 0; ranks.size() < 5000; ++rank) {
    std::string bytes(1 + rng() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 256);
    ranks.emplace(std::move(bytes), rank);
  }
  const LongTokens table(ranks, 7);
  for (const auto& [bytes, rank] : ranks) {
    EXPECT_EQ(table.Find(bytes), bytes.size() > 7 ? rank : LongTokens::kNoRank);
    for (const std::string& other : {bytes + "x", bytes.substr(0, bytes.size() - 1)}) {
      const auto it = ranks.find(other);
      const std::uint32_t want = it != ranks.end() && other.size() > 7 ? it->second : LongTokens::kNoRank;
      EXPECT_EQ(table.Find(other), want);
    }
  }
  EXPECT_EQ(table.Find(""), LongTokens::kNoRank);
  EXPECT_EQ(LongTokens().Find("abcdefghij"), LongTokens::kNoRank);
}

}  // namespace
}  // namespace quillnest::tokenest
