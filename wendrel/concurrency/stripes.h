// Keyed state split into a fixed number of parts, each behind a lock of its
// own and on cache lines of its own, so that threads working on different
// keys at once neither wait for one lock nor pass one cache line between
// them. A key always maps to the same part: the low bits of the key choose
// it, which spreads keys that count up (correlation ids) evenly.
//
// Whatever spans every part (a total, a search for the smallest key) takes
// the parts' locks one after another, never two at once, so no order among
// them is needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace wendrel::concurrency {

template <class T, std::size_t N>
class Stripes {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the number of parts is a power of two");

 public:
  struct alignas(64) Part {
    mutable std::mutex mu;
    T value{};  // guarded by mu
  };

  static constexpr std::size_t kParts = N;

  static constexpr std::size_t IndexOf(std::uint64_t key) { return static_cast<std::size_t>(key & (N - 1)); }

  Part& Of(std::uint64_t key) { return parts_[IndexOf(key)]; }
  const Part& Of(std::uint64_t key) const { return parts_[IndexOf(key)]; }
  Part& At(std::size_t index) { return parts_[index]; }
  const Part& At(std::size_t index) const { return parts_[index]; }

  auto begin() { return parts_.begin(); }
  auto end() { return parts_.end(); }
  auto begin() const { return parts_.begin(); }
  auto end() const { return parts_.end(); }

 private:
  std::array<Part, N> parts_;
};

}  // namespace wendrel::concurrency
