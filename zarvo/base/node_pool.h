// An allocator that gives a node container's nodes from blocks of its own.
//
// A map that lives as long as the program and gains an entry now and then
// (a running total per name, say) has its nodes made one at a time among
// whatever else is being made then. Once that passing data is freed, each
// node keeps its page of the heap resident: a few thousand such nodes hold
// as many pages the allocator cannot give back. From a pool, the nodes sit
// side by side in blocks that hold only them.
//
// Guarantees: single objects of one size (a node container's nodes) come
// from the pool, in blocks that start at eight nodes and double up to
// kMaxBlockBytes; an erased node's place is used again by the next one;
// the blocks go when the last allocator sharing the pool does. Arrays and
// objects of another size come from operator new, so any container may use
// it. A copied container gets a pool of its own
// (select_on_container_copy_construction); a moved or swapped one takes
// its pool with it.
//
// Thread-safe: a pool's mutex guards its free list and blocks, so two
// containers that share one (a moved-from container used again) stay
// sound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace zarvo::base {

class NodePool {
 public:
  static constexpr std::size_t kMaxBlockBytes = 16 * 1024;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (void* block : blocks_) ::operator delete (block, std::align_val_t{kAlign});
  }

  // Storage for one object of `size` bytes, or null when the pool serves
  // another size (the caller then uses operator new). The first size
  // asked for is the pool's.
  void* Allocate(std::size_t size) {
    std::lock_guard lock(mu_);
    if (slot_ == 0) slot_ = RoundUp(size < sizeof(Free) ? sizeof(Free) : size);
    if (!ServesLocked(size)) return nullptr;
    if (free_ == nullptr) Grow();
    Free* slot = free_;
    free_ = slot->next;
    return slot;
  }
  // Gives back what Allocate gave.
  void Deallocate(void* p) noexcept {
    std::lock_guard lock(mu_);
    auto* slot = static_cast<Free*>(p);
    slot->next = free_;
    free_ = slot;
  }
  // Whether `size` is served by the pool (once it has its size).
  bool Serves(std::size_t size) const {
    std::lock_guard lock(mu_);
    return ServesLocked(size);
  }
  // How many blocks it holds (for tests).
  std::size_t Blocks() const {
    std::lock_guard lock(mu_);
    return blocks_.size();
  }

 private:
  struct Free {
    Free* next;
  };
  static std::size_t RoundUp(std::size_t size) { return (size + kAlign - 1) / kAlign * kAlign; }
  // REQUIRES: mu_ held.
  bool ServesLocked(std::size_t size) const {
    return slot_ != 0 && RoundUp(size) == slot_ && slot_ * 8 <= kMaxBlockBytes;
  }
  // A new block as large as all before it (eight slots at first, at most
  // kMaxBlockBytes), its slots threaded onto the free list, so that a
  // small map takes little and a large one few blocks. REQUIRES: mu_ held.
  void Grow() {
    const std::size_t slots = std::min(std::max<std::size_t>(8, slots_), kMaxBlockBytes / slot_);
    const std::size_t bytes_in_block = slots * slot_;
    void* block = ::operator new (bytes_in_block, std::align_val_t{kAlign});
    blocks_.push_back(block);
    slots_ += slots;
    auto* bytes = static_cast<std::byte*>(block);
    for (std::size_t i = slots; i > 0; --i) {
      auto* slot = reinterpret_cast<Free*>(bytes + (i - 1) * slot_);
      slot->next = free_;
      free_ = slot;
    }
  }

  mutable std::mutex mu_;
  std::size_t slot_ = 0;       // guarded by mu_; 0 until the first Allocate
  std::size_t slots_ = 0;      // guarded by mu_: in all blocks
  Free* free_ = nullptr;       // guarded by mu_
  std::vector<void*> blocks_;  // guarded by mu_
};

template <typename T>
class NodePoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  NodePoolAllocator() : pool_(std::make_shared<NodePool>()) {}
  // Copied, never moved: a container moved from keeps the pool, so that it
  // can still be used.
  NodePoolAllocator(const NodePoolAllocator&) noexcept = default;
  NodePoolAllocator& operator=(const NodePoolAllocator&) noexcept = default;
  template <typename U>
  NodePoolAllocator(const NodePoolAllocator<U>& other) noexcept : pool_(other.pool_) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n == 1 && alignof(T) <= NodePool::kAlign) {
      if (void* p = pool_->Allocate(sizeof(T))) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && alignof(T) <= NodePool::kAlign && pool_->Serves(sizeof(T))) {
      pool_->Deallocate(p);
      return;
    }
    ::operator delete (p, std::align_val_t{alignof(T)});
  }

  NodePoolAllocator select_on_container_copy_construction() const { return NodePoolAllocator(); }

  template <typename U>
  bool operator==(const NodePoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool_;
  }

  // The pool (for tests).
  const NodePool& Pool() const { return *pool_; }

 private:
  template <typename U>
  friend class NodePoolAllocator;
  std::shared_ptr<NodePool> pool_;
};

}  // namespace zarvo::base
