// The merge loop of byte-pair encoding over one piece.
//
// A piece starts as one part per byte. Repeatedly the adjacent pair with the
// lowest rank (the leftmost of equal ones) becomes one part, until no
// adjacent pair has a rank. Scanning the whole piece for that pair at every
// merge costs O(n²), and one piece of the pre-tokeniser can be a whole text
// (a long run of CJK letters, or of replaced bad bytes). Here the parts are
// a linked list over their start offsets and the pairs wait in a RankQueue
// keyed by (rank, start). Each part keeps the rank of its pair with the part
// after it; a queued pair whose first part has merged away, or whose rank is
// no longer its part's, is stale and dropped when it surfaces. A key names
// one pair at a time, so a key that matches is the pair as it stands.
// The order of merges, and so the result, is the scan's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "pkg/tokenest/rank_queue.h"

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
  std::size_t CountParts(std::size_t size, RankOf&& rank_of) {
    return CountParts(size, rank_of, [](std::uint32_t, std::uint32_t, std::uint32_t) {});
  }

  // The same, calling on_merge(rank, begin, end) as the part [begin, end)
  // forms, in the order of the merges.
  template <class RankOf, class OnMerge>
  std::size_t CountParts(std::size_t size, RankOf&& rank_of, OnMerge&& on_merge);

  // After a call: whether the pairs merged in rising order of (rank,
  // start), as they do when every pair that a merge forms ranks above it.
  bool MergedInOrder() const { return queue_.Rising(); }

  // After a call: the start of the part that follows the part starting at
  // `start`, or the piece's size for the last part.
  // REQUIRES: a part of the last call's result starts at `start`.
  std::uint32_t PartAfter(std::uint32_t start) const { return parts_[start].next; }

 private:
  static constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();

  // Kept between calls, so that counting many pieces allocates only for
  // the longest one.
  // A part by its start offset. The three fields sit together because a
  // pop reaches a part at a random place of a long piece and reads them all.
  struct Part {
    std::uint32_t next;  // start of the following part; `size` for the last; kGone once merged away
    std::uint32_t prev;  // start of the preceding part
    std::uint32_t rank;  // rank of the pair with the following part, or kNoRank
  };
  std::vector<Part> parts_;
  RankQueue queue_;
};

template <class RankOf, class OnMerge>
std::size_t PairMerge::CountParts(std::size_t size, RankOf&& rank_of, OnMerge&& on_merge) {
  const auto n = static_cast<std::uint32_t>(size);
  parts_.resize(n);
  queue_.Clear();
  // The pair of the part at `start` with the part after it, if it is ranked.
  const auto push = [&](std::uint32_t start) {
    const std::uint32_t second = parts_[start].next;
    std::uint32_t rank = kNoRank;
    if (second < n) rank = rank_of(std::size_t{start}, std::size_t{parts_[second].next});
    parts_[start].rank = rank;
    if (rank != kNoRank) queue_.Push(std::uint64_t{rank} << 32 | start);
  };
  for (std::uint32_t i = 0; i < n; ++i) parts_[i] = {i + 1, i - 1, kNoRank};  // prev unused for the first part
  for (std::uint32_t i = 0; i < n; ++i) push(i);
  std::size_t parts = n;
  while (!queue_.Empty()) {
    const std::uint64_t key = queue_.Pop();
    const auto start = static_cast<std::uint32_t>(key);
    Part& first = parts_[start];
    if (first.next == kGone || first.rank != static_cast<std::uint32_t>(key >> 32)) continue;  // stale
    Part& second = parts_[first.next];
    const std::uint32_t end = second.next;
    first.next = end;
    if (end < n) parts_[end].prev = start;
    second.next = kGone;
    --parts;
    on_merge(first.rank, start, end);
    push(start);
    if (start > 0) push(first.prev);
  }
  return parts;
}

}  // namespace quillnest::tokenest
