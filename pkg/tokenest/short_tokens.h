// The ranks of the short tokens of a rank table, in one flat array.
//
// The merge looks up the bytes of every adjacent pair, and in a long piece
// those look-ups reach all over the table: a node-based hash map costs a
// cache miss for its bucket, one for its node and one for the node's text.
// Tokens of up to seven bytes (most pairs a merge looks up) fit, with their
// length, in one 64-bit word, so here a look-up hashes that word and probes
// an open-addressed array of (word, rank) slots, usually one cache line.
// Most look-ups find no token; a WordFilter in front answers most of those
// without reaching the array.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "pkg/tokenest/word_filter.h"

namespace quillnest::tokenest {

class ShortTokens {
 public:
  static constexpr std::size_t kMaxLength = 7;
  static constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

  ShortTokens() = default;

  // The tokens of `ranks` (pairs of bytes and rank) that are at most
  // kMaxLength bytes long; the longer ones are left out.
  template <class Table>
  explicit ShortTokens(const Table& ranks) {
    std::size_t count = 0;
    for (const auto& [bytes, rank] : ranks) count += bytes.size() <= kMaxLength ? 1 : 0;
    const std::size_t size = std::bit_ceil(count * 2 + 2);
    shift_ = 64 - std::countr_zero(size);
    slots_.assign(size, Slot{0, kNoRank});
    for (const auto& [bytes, rank] : ranks) {
      if (bytes.size() > kMaxLength) continue;
      const std::uint64_t word = Word(bytes);
      std::size_t i = Home(word);
      while (slots_[i].word != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = {word, rank};
      filter_.Add(word);
    }
  }

  // The rank of `bytes`, or kNoRank when they are not a token.
  // REQUIRES: 0 < bytes.size() <= kMaxLength.
  std::uint32_t Find(std::string_view bytes) const {
    if (slots_.empty()) return kNoRank;
    const std::uint64_t word = Word(bytes);
    if (!filter_.MayHold(word)) return kNoRank;
    for (std::size_t i = Home(word);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].word == word) return slots_[i].rank;
      if (slots_[i].word == 0) return kNoRank;
    }
  }

 private:
  struct Slot {
    std::uint64_t word;  // 0 for a free slot: no token is empty
    std::uint32_t rank;
  };

  // The bytes in the low seven bytes and the length in the top one.
  static std::uint64_t Word(std::string_view bytes) {
    std::uint64_t word = std::uint64_t{bytes.size()} << 56;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    return word;
  }

  std::size_t Home(std::uint64_t word) const {
    return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  WordFilter filter_;        // holds the word of every slot
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  int shift_ = 64;
};

}  // namespace quillnest::tokenest
