// Keyed state split into a fixed number of parts, each behind a lock of its
// own and on cache lines of its own, so that threads working on different
// keys at once neither wait for one lock nor pass one cache line between
// them. A key always maps to the same part: the low bits of the key choose
// it, which spreads keys that count up (correlation ids) evenly.
//
// Whatever spans every part (a total, a search for the smallest key) takes
// the parts' locks one after another, never two at once, so no order among
// them is needed.
//
// The parts are made on the first write access (a non-const Of or At), in
// one block: most owners (an actor's open calls, its call registrations)
// never hold a key, and the parts, a cache line or more each, were most of
// what such an owner cost. Until then a read (a const Of or At) sees a
// shared empty part and a walk over the parts visits none, which is what
// empty parts would give.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "wendrel/concurrency/small_mutex.h"

namespace wendrel::concurrency {

template <class T, std::size_t N>
class Stripes {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the number of parts is a power of two");

 public:
  struct alignas(64) Part {
    // Taken for every call of its share of the keys, nearly always alone.
    mutable SmallMutex mu;
    T value{};  // guarded by mu
  };

  static constexpr std::size_t kParts = N;

  Stripes() = default;
  ~Stripes() { delete parts_.load(std::memory_order_acquire); }
  Stripes(const Stripes&) = delete;
  Stripes& operator=(const Stripes&) = delete;

  static constexpr std::size_t IndexOf(std::uint64_t key) { return static_cast<std::size_t>(key & (N - 1)); }

  Part& Of(std::uint64_t key) { return At(IndexOf(key)); }
  const Part& Of(std::uint64_t key) const { return At(IndexOf(key)); }
  Part& At(std::size_t index) { return (*Made())[index]; }
  const Part& At(std::size_t index) const {
    const Block* block = parts_.load(std::memory_order_acquire);
    return block != nullptr ? (*block)[index] : Empty();
  }
  // True once the parts have been made.
  bool HasParts() const { return parts_.load(std::memory_order_acquire) != nullptr; }

  // A walk over every part, or over none before they are made. The parts
  // are looked for once, as the walk begins.
  struct End {};
  template <class P>
  class Iterator {
   public:
    Iterator(P* first, std::size_t index) : first_(first), index_(index) {}
    P& operator*() const { return first_[index_]; }
    P* operator->() const { return first_ + index_; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(End) const { return first_ == nullptr || index_ == N; }

   private:
    P* first_;
    std::size_t index_;
  };
  Iterator<Part> begin() { return {First(), 0}; }
  Iterator<const Part> begin() const { return {First(), 0}; }
  End end() const { return {}; }

 private:
  using Block = std::array<Part, N>;

  Part* First() const {
    Block* block = parts_.load(std::memory_order_acquire);
    return block != nullptr ? block->data() : nullptr;
  }

  // The parts, made now when absent; of two threads making them at once,
  // the one that comes second uses the first one's.
  Block* Made() {
    Block* block = parts_.load(std::memory_order_acquire);
    if (block != nullptr) [[likely]]
      return block;
    Block* fresh = new Block();
    if (parts_.compare_exchange_strong(block, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return fresh;
    }
    delete fresh;
    return block;
  }

  static const Part& Empty() {
    static const Part empty{};
    return empty;
  }

  std::atomic<Block*> parts_{nullptr};
};

}  // namespace wendrel::concurrency
