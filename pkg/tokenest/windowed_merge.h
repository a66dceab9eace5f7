// The byte-pair merge of a long piece, one window at a time.
//
// PairMerge pops the pairs of a piece in (rank, start) order, so in a piece
// of a megabyte each pop lands on a part far from the last one, in a part
// array twelve times the piece's size: nearly every pop misses the cache,
// and the cost per byte grows with the piece (1 MB of letters or ideographs
// as one piece cost about twice per KB what the same text as 1 KB pieces
// did, in bench_agentkit's "Pieces" table). Here a long piece is merged a
// window at a time, each window cut at a boundary that the merge of the
// whole piece keeps too, so the parts counted are the whole merge's parts.
//
// Why a cut is exact. Split a piece at p. Until some merge crosses p, the
// two sides merge as each would alone: a side's pairs pop among themselves
// in the same order. So the whole merge is the two lone merges exactly when
// no merge crosses p. Alone, the left side's last part L grows leftwards
// and the right side's first part R rightwards, each change at a known key.
// With the keys popping in rising order, the pair (L, R) merges iff, while
// it stands (from the later of its parts' changes to the next one), it is
// ranked with a key below the next change's key, or ranked at all once
// neither changes again. Walking that history decides the cut from the two
// lone merges. With several cuts, the first crossing merge of the whole
// piece finds both its sides merged as alone so far, so checking every cut
// this way decides them all.
//
// The windows: from a cut a, merge [a, a + window) alone and take as the
// next cut p the last boundary of the result at most `margin` bytes before
// the window's end. No merge of the window crossed p, so its parts and
// histories before p are the lone merge of [a, p); the cut a is checked
// with L's history from the window before and R's from this one. A failed
// check, a window with no boundary, or a window whose keys did not pop in
// rising order (a table not built by merges) sends the whole piece to one
// PairMerge instead, so the count never depends on the windows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "pkg/tokenest/pair_merge.h"

namespace quillnest::tokenest {

class WindowedMerge {
 public:
  // Bytes merged at once, and how far before a window's end its cut may
  // fall at the latest. A window's part array then fits in the second-level
  // cache, and a window's edge seldom sways the merge that far from it.
  static constexpr std::size_t kWindow = 4096;
  static constexpr std::size_t kMargin = 256;

  // REQUIRES: margin < window.
  explicit WindowedMerge(std::size_t window = kWindow, std::size_t margin = kMargin)
      : window_(window), margin_(margin) {}

  // What PairMerge::CountParts gives for the same piece, with the same
  // rank_of. REQUIRES: 0 < size <= PairMerge::kMaxSize.
  template <class RankOf>
  std::size_t CountParts(std::size_t size, RankOf&& rank_of);

  // After a call: whether the piece was merged whole (it fitted one window,
  // or its windows could not be cut exactly).
  bool MergedWhole() const { return whole_; }

 private:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  struct Merge {
    std::uint32_t rank, begin, end;  // offsets within the window
  };
  // A change of the part at a cut: the key of its merge and its new far end.
  struct Change {
    std::uint64_t key;
    std::uint32_t edge;
  };

  static std::uint64_t Key(std::uint32_t rank, std::uint32_t start) { return std::uint64_t{rank} << 32 | start; }

  // Whether no merge of the whole piece crosses `cut`, given how the part
  // ending there grew (left_) and the part starting there (right_).
  template <class RankOf>
  bool Holds(std::uint32_t cut, RankOf& rank_of) const;

  PairMerge merge_;
  std::vector<Merge> log_;     // the current window's merges, in order
  std::vector<Change> left_;   // changes of the last part before the cut
  std::vector<Change> right_;  // changes of the first part after it
  std::size_t window_;
  std::size_t margin_;
  bool whole_ = false;
};

template <class RankOf>
std::size_t WindowedMerge::CountParts(std::size_t size, RankOf&& rank_of) {
  whole_ = true;
  if (size <= window_) return merge_.CountParts(size, rank_of);
  std::size_t parts = 0;
  std::uint32_t cut = 0;  // parts before it are counted
  left_.clear();
  while (cut < size) {
    const std::size_t end = std::min(size, std::size_t{cut} + window_);
    const auto length = static_cast<std::uint32_t>(end - cut);
    log_.clear();
    const std::size_t window_parts = merge_.CountParts(
        length, [&](std::size_t begin, std::size_t stop) { return rank_of(cut + begin, cut + stop); },
        [&](std::uint32_t rank, std::uint32_t begin, std::uint32_t stop) {
          log_.push_back({rank, begin, stop});
        });
    if (!merge_.MergedInOrder()) return merge_.CountParts(size, rank_of);
    std::uint32_t next = length;  // the next cut, within the window
    std::size_t counted = window_parts;
    if (end < size) {
      const auto latest = static_cast<std::uint32_t>(length - margin_);
      next = 0;
      counted = 0;
      while (next < length) {
        const std::uint32_t after = merge_.PartAfter(next);
        if (after > latest) break;
        next = after;
        ++counted;
      }
      if (next == 0) return merge_.CountParts(size, rank_of);
    }
    right_.clear();
    for (const Merge& m : log_) {
      if (m.begin == 0) right_.push_back({Key(m.rank, cut), cut + m.end});
    }
    if (cut > 0 && !Holds(cut, rank_of)) return merge_.CountParts(size, rank_of);
    left_.clear();
    for (const Merge& m : log_) {
      if (m.end == next) left_.push_back({Key(m.rank, cut + m.begin), cut + m.begin});
    }
    parts += counted;
    cut += next;
  }
  whole_ = false;
  return parts;
}

template <class RankOf>
bool WindowedMerge::Holds(std::uint32_t cut, RankOf& rank_of) const {
  std::uint32_t begin = cut - 1;  // of L
  std::uint32_t end = cut + 1;    // of R
  std::size_t l = 0;
  std::size_t r = 0;
  for (;;) {
    const std::uint64_t left = l < left_.size() ? left_[l].key : kNever;
    const std::uint64_t right = r < right_.size() ? right_[r].key : kNever;
    const std::uint64_t next = std::min(left, right);
    const std::uint32_t rank = rank_of(std::size_t{begin}, std::size_t{end});
    if (rank != PairMerge::kNoRank && Key(rank, begin) < next) return false;
    if (next == kNever) return true;
    if (left < right) {
      begin = left_[l++].edge;
    } else {
      end = right_[r++].edge;
    }
  }
}

}  // namespace quillnest::tokenest
