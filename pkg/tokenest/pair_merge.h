// The merge loop of byte-pair encoding over one piece, in O(n log n).
//
// A piece starts as one part per byte. Repeatedly the adjacent pair with the
// lowest rank (the leftmost of equal ones) becomes one part, until no
// adjacent pair has a rank. Scanning the whole piece for that pair at every
// merge costs O(n²), and one piece of the pre-tokeniser can be a whole text
// (a long run of CJK letters, or of replaced bad bytes). Here the parts are
// a linked list over their start offsets and the pairs wait in a min-heap
// keyed by (rank, start); a heap entry whose parts have merged since it was
// pushed is recognised by its end offset and dropped when it surfaces.
// The order of merges, and so the result, is the scan's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace quillnest::tokenest {

class PairMerge {
 public:
  static constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
  // The longest piece one call takes.
  static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max() - 1;

  // The number of parts left once every ranked pair of a piece of `size`
  // bytes has merged. rank_of(begin, end) gives the rank of the bytes
  // [begin, end) of the piece, or kNoRank when they are not a token.
  // REQUIRES: 0 < size <= kMaxSize.
  template <class RankOf>
  std::size_t CountParts(std::size_t size, RankOf&& rank_of);

 private:
  static constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();

  struct Pair {
    std::uint32_t rank;
    std::uint32_t start;  // the first part's start
    std::uint32_t end;    // the second part's end when the pair was pushed
    // The heap's top is the lowest rank, then the leftmost start.
    friend bool operator>(const Pair& a, const Pair& b) {
      return a.rank != b.rank ? a.rank > b.rank : a.start > b.start;
    }
  };

  // Kept between calls, so that counting many pieces allocates only for
  // the longest one.
  std::vector<std::uint32_t> next_;  // start of the following part; `size` for the last; kGone once merged away
  std::vector<std::uint32_t> prev_;  // start of the preceding part
  std::vector<Pair> heap_;
};

template <class RankOf>
std::size_t PairMerge::CountParts(std::size_t size, RankOf&& rank_of) {
  const auto n = static_cast<std::uint32_t>(size);
  next_.resize(n);
  prev_.resize(n);
  heap_.clear();
  // The pair of the part at `start` with the part after it, if it is ranked.
  const auto push = [&](std::uint32_t start) {
    const std::uint32_t second = next_[start];
    if (second >= n) return;
    const std::uint32_t end = next_[second];
    const std::uint32_t rank = rank_of(std::size_t{start}, std::size_t{end});
    if (rank == kNoRank) return;
    heap_.push_back({rank, start, end});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    next_[i] = i + 1;
    prev_[i] = i - 1;  // unused for the first part
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) push(i);
  std::size_t parts = n;
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    const Pair top = heap_.back();
    heap_.pop_back();
    const std::uint32_t second = next_[top.start];
    if (second == kGone || second >= n || next_[second] != top.end) continue;  // stale
    next_[top.start] = top.end;
    if (top.end < n) prev_[top.end] = top.start;
    next_[second] = kGone;
    --parts;
    push(top.start);
    if (top.start > 0) push(prev_[top.start]);
  }
  return parts;
}

}  // namespace quillnest::tokenest
