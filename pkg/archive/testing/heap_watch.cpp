// The replaced global operator new and delete behind HeapWatch. The
// over-aligned forms keep the library's own pairs and are not counted.
#include "pkg/archive/testing/heap_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quillnest::archive::testing {
namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void Took(void* p) {
  const std::size_t size = ::malloc_usable_size(p);
  const std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
}

void Gave(void* p) { held.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed); }

}  // namespace

HeapWatch::HeapWatch() : base_(held.load(std::memory_order_relaxed)) { peak.store(base_, std::memory_order_relaxed); }

std::size_t HeapWatch::PeakBytes() const {
  const std::size_t top = peak.load(std::memory_order_relaxed);
  return top > base_ ? top - base_ : 0;
}

}  // namespace quillnest::archive::testing

// Every non-aligned form is replaced, not only the two the others reach by
// default: a sanitizer's run-time library defines all of them, and a form
// left to it would pair its allocation with our release.
namespace {

void* Take(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) quillnest::archive::testing::Took(p);
  return p;
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  quillnest::archive::testing::Gave(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Take(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Take(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
