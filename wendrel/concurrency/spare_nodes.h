// Spare queue nodes handed back from a queue's one consumer to its
// producers, so that a steady stream of items allocates no node per item.
//
// Why. A node that one thread allocates and another frees is the costliest
// way to use the C library's allocator: the freeing thread puts it back
// into the allocating thread's arena under that arena's lock, while the
// allocating thread takes the same lock for its next node, and the two
// threads end up waking each other through the kernel for every item.
// Handing nodes back instead keeps each node's memory moving between the
// same two threads without the allocator.
//
// Shape. Three places hold spares:
//   batch   the consumer's own, guarded by whatever serialises the consumer
//           (a lane's lock): Give adds a node here
//   held    full batches (one, or up to kHeldBatches) the consumer could
//           not hand over yet because the producers still had nodes; handed
//           over together as soon as they have taken them all (looked at
//           every few Gives)
//   shared  a stack the producers take from (Take), filled by the consumer
//           only when it is empty, with a whole batch in one step
// Producers and consumer go through nodes at the same rate, so when a batch
// fills the producers have usually all but used up the last one; freeing
// it then (and allocating in its place a moment later) sent about every
// other node through the allocator. A batch that fills while kHeldBatches
// are held is freed: the producers have enough. So a queue keeps at most
// (2 * kHeldBatches + 1) * kBatch spare nodes (3 * kBatch with one held
// batch), and Trim (called when the consumer goes idle) frees the
// consumer's, leaving at most kHeldBatches * kBatch to an idle queue
// (TrimToProducers hands a partial batch to producers that have none
// instead, within the same bound). A
// queue whose producers send in bursts (many items while the consumer
// waits for a thread) holds more batches back, so that the next burst finds
// nodes instead of the allocator.
//
// Taking without the usual hazards of a lock-free stack. Only one producer
// takes at a time (a flag; a producer that finds it set takes nothing and
// allocates instead of waiting), and the consumer only ever puts nodes onto
// an empty stack. So while a producer holds the top node, nobody else can
// take it, and the top can change under it only from empty to a batch: a
// node it read cannot be taken and put back meanwhile.
//
// Threads. Take is safe from any thread; Give, Trim and the destructor
// belong to the consumer, one thread at a time. `Node` needs a `Node* next`
// member; Give takes nodes whose item the caller has already let go of.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace wendrel::concurrency {

template <class Node, std::size_t kHeldBatches = 1>
class SpareNodes {
  static_assert(kHeldBatches >= 1);

 public:
  // Nodes in a batch (and at most in the shared stack).
  static constexpr std::size_t kBatch = 16;

  SpareNodes() = default;
  ~SpareNodes() {
    Delete(batch_);
    Delete(held_);
    Delete(shared_.load(std::memory_order_acquire));
  }
  SpareNodes(const SpareNodes&) = delete;
  SpareNodes& operator=(const SpareNodes&) = delete;

  // A spare node, or null (none, or another producer is taking one).
  Node* Take() {
    if (shared_.load(std::memory_order_relaxed) == nullptr) return nullptr;
    if (taking_.exchange(true, std::memory_order_acquire)) return nullptr;
    Node* top = shared_.load(std::memory_order_acquire);
    // Only this thread removes nodes, and the consumer adds only to an
    // empty stack: `top` stays on the stack until this swap takes it.
    while (top != nullptr &&
           !shared_.compare_exchange_weak(top, top->next, std::memory_order_acquire, std::memory_order_acquire)) {}
    taking_.store(false, std::memory_order_release);
    if (top != nullptr) top->next = nullptr;
    return top;
  }

  // Consumer: keeps `node` (its item already let go of) for a producer.
  void Give(Node* node) {
    if (batch_ == nullptr) batch_tail_ = node;
    node->next = batch_;
    batch_ = node;
    ++batch_size_;
    // Looking at the producers' stack reads a line they write on every
    // take: every few Gives, not every one.
    if (held_ != nullptr && batch_size_ % kRetryEvery == 0 && Publish(held_)) {
      held_ = nullptr;
      held_batches_ = 0;
    }
    if (batch_size_ < kBatch) return;
    if (held_ == nullptr && Publish(batch_)) {
      // handed over
    } else if (held_batches_ < kHeldBatches) {
      batch_tail_->next = held_;
      held_ = batch_;
      ++held_batches_;
    } else {
      Delete(batch_);  // the producers have nodes and enough more wait
    }
    batch_ = nullptr;
    batch_size_ = 0;
  }

  // Consumer: frees the consumer's batches (the queue is going idle).
  void Trim() {
    Delete(std::exchange(batch_, nullptr));
    Delete(std::exchange(held_, nullptr));
    batch_size_ = 0;
    held_batches_ = 0;
  }
  // Consumer, going idle: as Trim, except that the consumer's batch goes to
  // the producers when they have nothing left. A queue that serves a few
  // items now and then (a cell's lifecycle messages) then reuses its nodes
  // instead of freeing each on the consumer's thread and allocating the
  // next on a producer's: the costly cross-thread path of the allocator.
  // The producers' stack never holds more than a batch, so what an idle
  // queue keeps stays within the bound above.
  void TrimToProducers() {
    Node* batch = std::exchange(batch_, nullptr);
    if (batch != nullptr && !Publish(batch)) Delete(batch);
    Delete(std::exchange(held_, nullptr));
    batch_size_ = 0;
    held_batches_ = 0;
  }

  // Consumer: nodes in its batch, and whether a full one is held (for
  // tests).
  std::size_t BatchSize() const { return batch_size_; }
  bool Holding() const { return held_ != nullptr; }

 private:
  static constexpr std::size_t kRetryEvery = 4;

  // Hands `chain` to the producers when they have nothing left; true when
  // it did.
  bool Publish(Node* chain) {
    Node* expected = nullptr;
    if (shared_.load(std::memory_order_relaxed) != nullptr) return false;
    return shared_.compare_exchange_strong(expected, chain, std::memory_order_release, std::memory_order_relaxed);
  }

  static void Delete(Node* chain) {
    while (chain != nullptr) delete std::exchange(chain, chain->next);
  }

  // Producers take from here; apart from the consumer's side below.
  alignas(64) std::atomic<Node*> shared_{nullptr};
  std::atomic<bool> taking_{false};
  // The consumer's side.
  alignas(64) Node* batch_ = nullptr;
  Node* batch_tail_ = nullptr;  // the oldest node of batch_, when it has one
  std::size_t batch_size_ = 0;
  Node* held_ = nullptr;  // full batches waiting for the producers to run out
  std::size_t held_batches_ = 0;
};

}  // namespace wendrel::concurrency
