// The medium strings' area: pieces at fixed offsets, free ranges filed by size.
#include "zarvo/internal/script/vm/medium_area.h"

#include <algorithm>
#include <bit>

#include "zarvo/internal/script/vm/fault.h"

namespace zarvo::internal::script::vm {

MediumArea::MediumArea() { bytes_.reserve(4096); }

// The first word masks off the buckets below b: for b = 70 the scan starts at word 1 and clears
// its low 6 bits, which stand for buckets 64 to 69.
std::size_t MediumArea::FilledFrom(std::size_t b) const {
  for (std::size_t w = b / 64; w < kMaskWords; ++w) {
    std::uint64_t bits = filled_[w];
    if (w == b / 64) bits &= ~std::uint64_t{0} << (b % 64);
    if (bits != 0) return std::min(kBuckets, w * 64 + std::size_t(std::countr_zero(bits)));
  }
  return kBuckets;
}

void MediumArea::File(Range r) {
  // An exact fit in Store leaves a rest of length 0, which also ends here.
  if (r.length < kMinPiece) return;
  std::size_t b = BucketOf(r.length);
  free_[b].push_back(r);
  filled_[b / 64] |= std::uint64_t{1} << (b % 64);
}

MediumArea::Range MediumArea::Take(std::size_t bucket) {
  auto& ranges = free_[bucket];
  Range r = ranges.back();
  ranges.pop_back();
  // A bit left set over an empty bucket would lead Store to call back() on an empty vector.
  if (ranges.empty()) filled_[bucket / 64] &= ~(std::uint64_t{1} << (bucket % 64));
  return r;
}

std::size_t MediumArea::GrowthFor(std::size_t n) const { return FilledFrom(BucketOf(n)) < kBuckets ? 0 : n; }

std::uint32_t MediumArea::Store(std::string_view s) {
  if (s.size() < kMinPiece || s.size() > kMaxPiece) Panicf("medium piece of {} bytes", s.size());
  const auto n = std::uint32_t(s.size());
  std::uint32_t offset;
  // No length check is needed after this: bucket b holds ranges of at least n bytes, and those in
  // the last bucket are longer than any piece. Storing 40 bytes in a 50-byte range at 26 files the
  // rest as 10 bytes at 66.
  if (std::size_t b = FilledFrom(BucketOf(n)); b < kBuckets) {
    Range r = Take(b);
    offset = r.offset;
    File(Range{r.offset + n, r.length - n});
    std::copy(s.begin(), s.end(), bytes_.begin() + offset);
  } else {
    offset = std::uint32_t(bytes_.size());
    bytes_.append(s);
  }
  pieces_.push_back(Piece{offset, n});
  stored_bytes_ += n;
  fresh_bytes_ += n;
  return offset;
}

void MediumArea::Release(const std::function<bool(std::uint32_t)>& live,
                         const std::function<void(std::uint32_t, std::string_view)>& dropped) {
  std::vector<Piece> kept;
  kept.reserve(pieces_.size());
  for (const Piece& p : pieces_) {
    if (live(p.offset)) {
      kept.push_back(p);
    } else {
      // The callback must not call Store, which would append to pieces_ while this loop walks it.
      dropped(p.offset, std::string_view(bytes_.data() + p.offset, p.length));
    }
  }
  // Reused ranges leave pieces_ in order of storing, not of offset, and the sweep below needs
  // ascending offsets.
  std::sort(kept.begin(), kept.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  for (auto& ranges : free_) ranges.clear();
  filled_.fill(0);
  // Every gap between live pieces is free, whatever it held before.
  std::uint32_t cursor = 0;
  stored_bytes_ = 0;
  for (const Piece& p : kept) {
    // With live pieces at 0..8 and 18..26 this files 10 bytes at offset 8, and the cursor ends at
    // 26.
    if (p.offset > cursor) File(Range{cursor, p.offset - cursor});
    cursor = std::max(cursor, p.offset + p.length);
    stored_bytes_ += p.length;
  }
  bytes_.resize(cursor);
  if (bytes_.capacity() > 2 * std::max<std::size_t>(cursor, 4096)) bytes_.shrink_to_fit();
  pieces_ = std::move(kept);
  fresh_bytes_ = 0;
}

}  // namespace zarvo::internal::script::vm
