// The ranks of the long tokens of a rank table (those ShortTokens leaves
// out), in two flat arrays.
//
// The table lives as long as the process once the first estimate built it.
// As a node-based hash map of strings it took about 65 bytes a token, in a
// hundred thousand small allocations; here the tokens' bytes lie back to
// back in one pool and an open-addressed array of (offset, size, rank)
// slots, at most half full, finds them: for cl100k_base, 1.1 MB in two
// allocations where the map took 6.5 MB.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quillnest::tokenest {

class LongTokens {
 public:
  static constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();

  LongTokens() = default;

  // The tokens of `ranks` (pairs of bytes and rank) longer than
  // `min_length` bytes; the shorter ones are left out.
  template <class Table>
  LongTokens(const Table& ranks, std::size_t min_length) {
    std::size_t count = 0;
    std::size_t bytes_total = 0;
    for (const auto& [bytes, rank] : ranks) {
      if (bytes.size() <= min_length) continue;
      ++count;
      bytes_total += bytes.size();
    }
    if (count == 0) return;
    const std::size_t size = std::bit_ceil(count * 2);
    shift_ = 64 - std::countr_zero(size);
    slots_.assign(size, Slot{0, 0, kNoRank});
    pool_.reserve(bytes_total);
    for (const auto& [bytes, rank] : ranks) {
      if (bytes.size() <= min_length) continue;
      std::size_t i = Home(bytes);
      while (slots_[i].size != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = {static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(bytes.size()), rank};
      pool_.append(bytes);
    }
  }

  // The rank of `bytes`, or kNoRank when they are not a token kept here.
  std::uint32_t Find(std::string_view bytes) const {
    if (slots_.empty() || bytes.empty()) return kNoRank;
    for (std::size_t i = Home(bytes);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.size == 0) return kNoRank;
      if (s.size == bytes.size() && std::string_view(pool_).substr(s.offset, s.size) == bytes) return s.rank;
    }
  }

 private:
  struct Slot {
    std::uint32_t offset;  // of the token's bytes in pool_
    std::uint32_t size;    // 0 for a free slot: no token is empty
    std::uint32_t rank;
  };

  std::size_t Home(std::string_view bytes) const {
    return static_cast<std::size_t>((std::hash<std::string_view>{}(bytes)*0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::string pool_;         // every token's bytes, back to back
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  int shift_ = 64;
};

}  // namespace quillnest::tokenest
