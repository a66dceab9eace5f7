// The bytes of the pool's medium strings (7-256 bytes). Value words carry a
// medium string's offset and length, so its bytes never move while a value
// may name it; space comes back instead by releasing the pieces no value
// reaches. A release keeps the live pieces where they are, gives the free
// space at the end back, and files every free range between live pieces by
// its size, so a later piece takes the smallest range that holds it.
//
// The area knows nothing of values: its owner tells a release which pieces
// are live (by their offsets) and hears of each piece it drops.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::internal::script::vm {

class MediumArea {
 public:
  // The longest piece the area holds and the shortest a free range is
  // filed for (shorter ranges wait to merge with a neighbour at the next
  // release).
  static constexpr std::size_t kMaxPiece = 256;
  static constexpr std::size_t kMinPiece = 7;

  MediumArea();

  // The extent of the area: every offset handed out lies below it.
  std::size_t Size() const { return bytes_.size(); }
  const char* Data() const { return bytes_.data(); }
  // How many bytes the area would grow by to store n bytes: 0 when a free
  // range holds them.
  std::size_t GrowthFor(std::size_t n) const;
  // Stores the bytes (kMinPiece..kMaxPiece of them) and answers their
  // offset. May move Data(): callers copy views into the area first.
  std::uint32_t Store(std::string_view s);
  // Bytes of the pieces stored (live or not yet released) and of the
  // pieces stored since the last release.
  std::size_t StoredBytes() const { return stored_bytes_; }
  std::size_t FreshBytes() const { return fresh_bytes_; }
  std::size_t Pieces() const { return pieces_.size(); }
  // Keeps the pieces whose offset `live` answers true for and drops the
  // others, calling `dropped(offset, bytes)` for each while its bytes are
  // still there.
  void Release(const std::function<bool(std::uint32_t)>& live,
               const std::function<void(std::uint32_t, std::string_view)>& dropped);

 private:
  struct Piece {
    std::uint32_t offset;
    std::uint32_t length;
  };
  struct Range {
    std::uint32_t offset;
    std::uint32_t length;
  };
  // Free ranges of kMinPiece..kMaxPiece bytes by their exact length; longer
  // ones in the last bucket. `filled_` has bit b set when bucket b holds a
  // range, so the smallest fitting bucket is found with a few bit scans.
  static constexpr std::size_t kBuckets = kMaxPiece + 2;
  static constexpr std::size_t kLongBucket = kMaxPiece + 1;
  static constexpr std::size_t kMaskWords = (kBuckets + 63) / 64;
  static std::size_t BucketOf(std::size_t length) { return length > kMaxPiece ? kLongBucket : length; }
  // The smallest bucket at or above b that holds a range, or kBuckets.
  std::size_t FilledFrom(std::size_t b) const;
  void File(Range r);
  Range Take(std::size_t bucket);

  std::string bytes_;
  std::vector<Piece> pieces_;
  std::array<std::vector<Range>, kBuckets> free_;
  std::array<std::uint64_t, kMaskWords> filled_{};
  std::size_t stored_bytes_ = 0;
  std::size_t fresh_bytes_ = 0;
};

}  // namespace zarvo::internal::script::vm
