// Shared objects aligned to a cache line without the allocator's aligned
// path.
//
// Types laid out on cache lines of their own (alignas(64): a cell, a lane)
// are made with std::make_shared, which asks the allocator for aligned
// memory. The C library serves that by taking a larger chunk and giving its
// leading and trailing rest back as free chunks, which later requests have
// to sort and merge: every spawn made three such objects, and their aligned
// allocations were a tenth of its cost. MakeOverAligned takes a plain chunk
// with room to spare and aligns inside it instead, at the cost of at most
// one line and a word per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace wendrel::concurrency {

// An allocator for objects aligned beyond what operator new gives: each
// block is carved out of a plain allocation, with the start of that
// allocation kept in the word just before the block.
template <class T>
class OverAlignedAllocator {
 public:
  using value_type = T;

  OverAlignedAllocator() = default;
  template <class U>
  OverAlignedAllocator(const OverAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    constexpr std::size_t kAlign = alignof(T) > alignof(std::max_align_t) ? alignof(T) : alignof(std::max_align_t);
    constexpr std::size_t kSlack = kAlign + sizeof(void*);
    if (n > (SIZE_MAX - kSlack) / sizeof(T)) throw std::bad_array_new_length();
    void* raw = ::operator new(n * sizeof(T) + kSlack);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    const std::uintptr_t aligned = (start + kAlign - 1) & ~(std::uintptr_t{kAlign} - 1);
    reinterpret_cast<void**>(aligned)[-1] = raw;
    return reinterpret_cast<T*>(aligned);
  }

  void deallocate(T* p, std::size_t) noexcept { ::operator delete(reinterpret_cast<void**>(p)[-1]); }

  template <class U>
  bool operator==(const OverAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared<T>(args...) for an over-aligned T, object and count in
// one block as make_shared makes them.
template <class T, class... Args>
std::shared_ptr<T> MakeOverAligned(Args&&... args) {
  return std::allocate_shared<T>(OverAlignedAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace wendrel::concurrency
