// A set of the small integers 0 to 63 in one 64-bit word: the value sets of
// the cron fields (seconds, minutes, hours, days, months, weekdays).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillnest::bitset {

class BitSet {
 public:
  constexpr BitSet() = default;
  constexpr explicit BitSet(std::uint64_t bits) : bits_(bits) {}

  // Whether i is a member; false for i >= 64.
  constexpr bool Get(unsigned i) const { return i < 64 && ((bits_ >> i) & 1U) != 0; }
  // The set with i added (on) or removed; unchanged for i >= 64.
  constexpr BitSet Set(unsigned i, bool on) const {
    if (i >= 64) return *this;
    const std::uint64_t bit = std::uint64_t{1} << i;
    return BitSet(on ? (bits_ | bit) : (bits_ & ~bit));
  }
  // The members below n (n capped at 64), ascending.
  std::vector<unsigned> Values(unsigned n) const {
    std::vector<unsigned> out;
    if (n > 64) n = 64;
    for (unsigned i = 0; i < n; ++i) {
      if (Get(i)) out.push_back(i);
    }
    return out;
  }
  // Base-2 text without leading zeros ("0" for the empty set).
  std::string Print() const {
    if (bits_ == 0) return "0";
    std::string out;
    for (std::uint64_t b = bits_; b != 0; b >>= 1) out.insert(out.begin(), (b & 1U) ? '1' : '0');
    return out;
  }

  constexpr std::uint64_t Bits() const { return bits_; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const BitSet&) const = default;

 private:
  std::uint64_t bits_ = 0;
};

}  // namespace quillnest::bitset
