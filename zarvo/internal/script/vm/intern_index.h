// The intern index of the medium string area: for each distinct interned
// text, its hash, offset and length, in one open-addressing table. Lookups
// probe a flat array from a multiplicative hash of the text's hash (no
// modulo, no node to chase); erasing shifts the following entries of the
// run back, so the table never fills with tombstones.
//
// The index knows nothing of the bytes: a lookup is handed the test that
// tells whether the text at an entry's offset is the one sought.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarvo::internal::script::vm {

class InternIndex {
 public:
  struct Entry {
    std::uint32_t hash;
    std::uint32_t offset;
    std::uint32_t length;  // kEmpty marks a free slot
  };

  InternIndex();

  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return slots_.size(); }

  // The entry of the text with this hash and length for which
  // same(offset) answers true, or nullptr.
  template <typename Same>
  const Entry* Find(std::uint32_t hash, std::uint32_t length, Same&& same) const {
    for (std::size_t i = Home(hash);; i = (i + 1) & mask_) {
      const Entry& e = slots_[i];
      if (e.length == kEmpty) return nullptr;
      if (e.hash == hash && e.length == length && same(e.offset)) return &e;
    }
  }

  // Files a text; the caller has checked that it is not filed yet.
  void Insert(std::uint32_t hash, std::uint32_t offset, std::uint32_t length);
  // Drops the entry at this offset (filed with this hash); answers whether
  // one was there.
  bool Erase(std::uint32_t hash, std::uint32_t offset);

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::size_t kMinCapacity = 16;

  std::size_t Home(std::uint32_t hash) const {
    // Fibonacci hashing: the top bits of the product mix every bit of the
    // hash into the slot number.
    return std::size_t((std::uint64_t(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Rehash(std::size_t capacity);

  std::vector<Entry> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zarvo::internal::script::vm
