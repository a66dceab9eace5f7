// A filter in front of the short-token table: a blocked Bloom filter of
// 64-bit words in 128 KB.
//
// Most pairs a merge looks up are no token (five in six, in a run of
// ideographs), and in a long text they reach all over the table's 4 MB, so
// each such look-up missed the second-level cache. The filter fits in that
// cache and answers most of them there: each word sets three bits in one
// 64-bit block, so a look-up reads one block, and no word that was added is
// ever refused. With the 70,000 short tokens of cl100k_base about one word
// in a hundred that was not added gets through to the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillnest::tokenest {

class WordFilter {
 public:
  static constexpr int kBlockBits = 14;  // 2^14 blocks of 64 bits

  void Add(std::uint64_t word) {
    if (blocks_.empty()) blocks_.assign(std::size_t{1} << kBlockBits, 0);
    const std::uint64_t h = Mix(word);
    blocks_[Block(h)] |= Mask(h);
  }

  // False only for a word never added; a filter with nothing added holds
  // nothing.
  bool MayHold(std::uint64_t word) const {
    if (blocks_.empty()) return false;
    const std::uint64_t h = Mix(word);
    const std::uint64_t mask = Mask(h);
    return (blocks_[Block(h)] & mask) == mask;
  }

 private:
  // A finaliser that spreads every bit of the word over the whole hash.
  static std::uint64_t Mix(std::uint64_t w) {
    w ^= w >> 31;
    w *= 0xD6E8FEB86659FD93ull;
    w ^= w >> 29;
    w *= 0x9E3779B97F4A7C15ull;
    w ^= w >> 32;
    return w;
  }
  static std::size_t Block(std::uint64_t h) { return static_cast<std::size_t>(h >> (64 - kBlockBits)); }
  static std::uint64_t Mask(std::uint64_t h) {
    return std::uint64_t{1} << (h & 63) | std::uint64_t{1} << ((h >> 6) & 63) | std::uint64_t{1} << ((h >> 12) & 63);
  }

  std::vector<std::uint64_t> blocks_;
};

}  // namespace quillnest::tokenest
