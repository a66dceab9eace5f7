// An allocator for the VM's word heap: storage that starts zeroed without
// the program writing it.
//
// A heap holds millions of words (32 MB by default), and a runtime makes a
// fresh one for every program it loads, while most programs touch a small
// part of it. Zeroing it word by word wrote, and so faulted in, every page
// of it; memory from calloc is known to be zero (a fresh mapping is zero
// from the kernel, and calloc clears only reused memory), so pages nobody
// writes are never touched.
//
// Guarantees: a vector with this allocator that is sized once by
// `resize(n)` holds n zero elements. Value-initialisation (a `resize` or
// `emplace_back` without arguments) leaves the calloc'd bytes as they are,
// so only element types whose all-zero bytes are their zero value may use
// it, and a vector that shrinks and grows again within its capacity would
// keep the old values: such a vector must be sized once.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace zarvo::internal::script::vm {

template <typename T>
class ZeroedAllocator {
  static_assert(std::is_trivial_v<T>, "the zero bytes calloc gives must be a valid T");

 public:
  using value_type = T;

  ZeroedAllocator() noexcept = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }

  // Value-initialisation keeps the zero bytes calloc gave; any other
  // construction is the usual one.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  requires(sizeof...(Args) > 0) void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zarvo::internal::script::vm
