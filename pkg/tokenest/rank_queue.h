// A min-queue of 64-bit keys that is cheap when the keys come in rising:
// a radix heap, with a binary heap beside it for the keys that do not.
//
// The byte-pair merge pops pairs keyed by (rank, start). In a table built by
// merges, as the real ones are, a pair that forms after a merge of rank r
// ranks above r, so the keys pushed are never below the last one popped. A
// radix heap keeps such keys in 65 buckets by the highest bit in which they
// differ from the last key popped; a key only ever moves to a lower bucket,
// and each bucket is a plain array walked front to back, so a piece of a
// megabyte costs per byte what a piece of a kilobyte does, where the binary
// heap's sift-downs miss the cache. A table that is not built by merges (the
// tests' random ones) can push a key below the last one popped; such a key
// waits in the side heap, which pops first: every key in it is below every
// key in the buckets.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillnest::tokenest {

class RankQueue {
 public:
  bool Empty() const { return size_ == 0 && side_.empty(); }

  // Whether no key pushed since the last Clear was below the last one
  // popped, so that the keys came out in rising order.
  bool Rising() const { return rising_; }

  // Empties the queue; the arrays keep their room for the next use.
  void Clear() {
    for (auto& bucket : buckets_) bucket.clear();
    side_.clear();
    last_ = 0;
    size_ = 0;
    rising_ = true;
  }

  void Push(std::uint64_t key) {
    if (key < last_) {
      rising_ = false;
      side_.push_back(key);
      std::push_heap(side_.begin(), side_.end(), std::greater<>{});
      return;
    }
    buckets_[BucketOf(key)].push_back(key);
    ++size_;
  }

  // Removes and returns the lowest key. REQUIRES: !Empty().
  std::uint64_t Pop() {
    if (!side_.empty()) {
      std::pop_heap(side_.begin(), side_.end(), std::greater<>{});
      const std::uint64_t key = side_.back();
      side_.pop_back();
      return key;
    }
    if (buckets_[0].empty()) Refill();
    buckets_[0].pop_back();
    --size_;
    return last_;
  }

 private:
  // Bucket 0 holds keys equal to last_; bucket b > 0 those whose highest
  // bit differing from last_ is bit b - 1.
  std::size_t BucketOf(std::uint64_t key) const {
    return key == last_ ? 0 : static_cast<std::size_t>(64 - std::countl_zero(key ^ last_));
  }

  // Makes the lowest key the new last_ and spreads its bucket, the lowest
  // one not empty, over the buckets below it.
  void Refill() {
    std::size_t b = 1;
    while (buckets_[b].empty()) ++b;
    auto& from = buckets_[b];
    last_ = *std::min_element(from.begin(), from.end());
    for (const std::uint64_t key : from) buckets_[BucketOf(key)].push_back(key);
    from.clear();
  }

  std::array<std::vector<std::uint64_t>, 65> buckets_;
  std::vector<std::uint64_t> side_;  // a min-heap of keys below last_
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;  // keys in the buckets
  bool rising_ = true;
};

}  // namespace quillnest::tokenest
