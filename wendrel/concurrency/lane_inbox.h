// The inbox of a serial lane: a bounded queue that any number of threads
// push to without a lock, and that one consumer at a time empties in
// batches.
//
// Shape. Pushed items sit in heap nodes on a stack whose top is one atomic
// pointer: a push links its node on top with one compare-and-swap, and the
// consumer takes the whole stack with one exchange and turns it into
// arrival order (TakeAll). Items of one producer stay in that producer's
// order; items of different producers are ordered by their successful swap.
//
// Besides a node (or nothing), the top can hold one of two markers:
//   blocked  the consumer found the inbox empty and stopped (TryBlock). The
//            push that replaces this marker learns so (kWoke) and must see
//            to it that the consumer runs again. Exactly one push wakes the
//            consumer per block: whoever swaps the marker away.
//   closed   Close swapped it in and took what was left; every later push
//            is refused (kClosed). A push either lands before the swap (and
//            is in what Close returns) or after it (and is refused, its item
//            handed back): none is lost between the two.
//
// Bound. A push reserves its place in an atomic count before it links its
// node, and the consumer gives places back (Release) as items leave for
// good. So the count never passes the capacity, counts items waiting
// (taken ones not included), and a push past it is refused (kFull) without
// touching the stack. A forced push may go past the capacity. The consumer
// gives places back a few at a time: it notes them in a count of its own
// and moves them into the shared count every few items, since that count
// sits on the line every push writes and taking that line from the
// senders for every item made each push wait for it. Nothing reads the
// difference: Count subtracts what is noted, and a push that finds the
// inbox full takes what is noted first and looks again.
//
// Depth. A push reports the items waiting with its own, which may include
// places noted but not yet moved (a few at most); Exact gives the number
// without them, at the cost of reading the consumer's line.
//
// Nodes. A node the consumer is done with goes back to the producers
// (Recycle, through SpareNodes) rather than to the allocator, so that a
// steady stream allocates nothing per item and no thread frees memory
// another one allocated (spare_nodes.h says why that matters).
//
// Nodes of a busy inbox come from one block, in turn (NodeBlock below). The
// consumer reads every node a producer wrote, most of them straight from the
// producer's cache; nodes from the allocator and the spares lie anywhere, so
// each one was a separate wait, taken one after the other while the stack
// was reversed. Nodes that lie one after another in the order they were
// pushed are fetched ahead by the processor. Measured on the cell
// benchmark's one-way messages: 1.20 to 1.22 times as many per second (16
// alternated pairs). A push that finds its turn's node still out takes a
// spare or a new one instead.
//
// Threads. Push, Count and the readers are safe from any thread; TakeAll,
// TryBlock, Close, Release, Recycle and TrimSpares belong to the consumer:
// one thread at a time (the owner's lock serialises them). Nodes handed out
// are the consumer's to delete or recycle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "wendrel/concurrency/spare_nodes.h"

namespace wendrel::concurrency {

// A block of queue nodes handed out in turn, each only while it is back: the
// node whose turn it is goes out when the consumer has given it back, and
// otherwise the push takes a node from elsewhere. `Node` needs a `bool
// in_block` (set for the block's nodes when the block is made) and a
// `std::atomic<bool> out`. Take is safe from any thread; Make, Adopt and
// Give belong to the consumer. The block's nodes, made here or adopted,
// must outlast every node of it handed out.
template <class Node, std::size_t kNodes>
class NodeBlock {
  static_assert((kNodes & (kNodes - 1)) == 0, "a power of two: the turn wraps with a mask");

 public:
  NodeBlock() = default;
  ~NodeBlock() {
    if (owned_) delete[] nodes_.load(std::memory_order_acquire);
  }
  NodeBlock(const NodeBlock&) = delete;
  NodeBlock& operator=(const NodeBlock&) = delete;

  bool Made() const { return nodes_.load(std::memory_order_acquire) != nullptr; }
  // Consumer: makes the block, once; producers see it from their next take.
  void Make() {
    if (nodes_.load(std::memory_order_relaxed) != nullptr) return;
    Node* nodes = new Node[kNodes];
    for (std::size_t i = 0; i < kNodes; ++i) nodes[i].in_block = true;
    owned_ = true;
    nodes_.store(nodes, std::memory_order_release);
  }
  // Consumer, before the first push: hands out `nodes` (kNodes of them,
  // none out), which stay the caller's and must outlive this block.
  void Adopt(Node* nodes) {
    if (nodes_.load(std::memory_order_relaxed) != nullptr) return;
    for (std::size_t i = 0; i < kNodes; ++i) nodes[i].in_block = true;
    nodes_.store(nodes, std::memory_order_release);
  }
  // The node whose turn it is, when it is back; null before Make or when
  // that node is still out.
  Node* Take() {
    Node* nodes = nodes_.load(std::memory_order_acquire);
    if (nodes == nullptr) return nullptr;
    Node* node = &nodes[turn_.fetch_add(1, std::memory_order_relaxed) % kNodes];
    bool out = false;
    if (!node->out.compare_exchange_strong(out, true, std::memory_order_acquire, std::memory_order_relaxed)) {
      return nullptr;
    }
    node->next = nullptr;
    return node;
  }
  // Gives back a node of the block whose item was let go of: what the next
  // taker of it finds was written before this.
  static void Give(Node* node) { node->out.store(false, std::memory_order_release); }

 private:
  std::atomic<Node*> nodes_{nullptr};
  std::atomic<std::size_t> turn_{0};  // of the next take
  bool owned_ = false;                // made here (Make), not adopted
};

// Aligned to a cache line of its own: its two words move between the
// producers and the consumer on every push, and nothing else should move
// with them.
template <class T>
class alignas(64) LaneInbox {
 public:
  // Spare batches the consumer holds back for a burst (see spare_nodes.h):
  // an inbox keeps at most 272 spare nodes, an idle one at most 128.
  static constexpr std::size_t kHeldSpareBatches = 8;

  struct Node {
    Node* next = nullptr;
    // Nodes of the block only (`in_block`, fixed when the block is made):
    // set while the node is out, from its push until the consumer gives it
    // back.
    bool in_block = false;
    std::atomic<bool> out{false};
    T item;
  };

  // A run of nodes in arrival order, each linked to the next.
  struct Chain {
    Node* front = nullptr;
    Node* back = nullptr;
    std::size_t size = 0;
  };

  enum class Pushed {
    kAccepted,  // queued
    kWoke,      // queued into a blocked inbox: the caller wakes the consumer
    kFull,      // refused: no room
    kClosed,    // refused: closed
  };
  struct PushResult {
    Pushed pushed = Pushed::kClosed;
    std::size_t depth = 0;  // items waiting once queued (when refused: as seen)
  };

  // Nodes in a busy inbox's block, and the take that makes an inbox busy.
  // The block stays while the inbox lives: for a cell's call lane, 256
  // nodes of 360 bytes, 92 KB, made only once a take found 32 items.
  static constexpr std::size_t kBlockNodes = 256;
  static constexpr std::size_t kBusyTake = 32;
  using Block = NodeBlock<Node, kBlockNodes>;
  // Nodes the inbox's owner may lend it for the first items (UseFirstNodes),
  // so that an inbox that sees only a few items in its life allocates none.
  // A lent node serves again once its item was taken, so two carry a cell's
  // whole life (init and start, then destroy); each more made every cell
  // 400 bytes larger, and a spawn builds and ends its item.
  static constexpr std::size_t kFirstNodes = 2;
  using FirstNodes = NodeBlock<Node, kFirstNodes>;

  // `capacity` 0: unbounded. Starts blocked: the first push wakes.
  explicit LaneInbox(std::size_t capacity) : capacity_(capacity) {}
  // Every node of the block is back by now: the consumer's queue is gone,
  // and nothing is served.
  ~LaneInbox() { DeleteChain(TakeAll()); }
  LaneInbox(const LaneInbox&) = delete;
  LaneInbox& operator=(const LaneInbox&) = delete;

  // Consumer, before the first push: `nodes` (kFirstNodes of them) serve
  // the pushes that find the busy block unmade, before spares and the
  // allocator. They stay the caller's and must outlive the inbox.
  void UseFirstNodes(Node* nodes) { first_.Adopt(nodes); }

  // Queues `item` (taken from), unless the inbox is closed or, without
  // `force`, full; a refused item is left as it was.
  PushResult Push(T& item, bool force = false) {
    if (top_.load(std::memory_order_acquire) == ClosedMark()) return {Pushed::kClosed, Count()};
    std::size_t count = 0;
    if (!Reserve(force, count)) return {Pushed::kFull, count};
    Node* node = TakeFree();
    if (node != nullptr) {
      node->item = std::move(item);
    } else {
      node = new Node{.next = nullptr, .item = std::move(item)};
    }
    const PushResult r = Publish(node, count);
    if (r.pushed == Pushed::kClosed) {
      // Closed after the reservation: hand the item back.
      item = std::move(node->item);
      Drop(node);
    }
    return r;
  }

  // Producer: a node whose fresh item the caller fills in place and then
  // queues with PushNode, which saves moving a whole item into a node (an
  // item the size of a call's envelope costs a few hundred instructions to
  // move). A node that is not queued goes back with Discard.
  Node* NewNode() {
    Node* node = TakeFree();
    return node != nullptr ? node : new Node{};
  }
  // As Push, for a node from NewNode: on refusal the node and its item stay
  // the caller's, as they were.
  PushResult PushNode(Node* node, bool force = false) {
    if (top_.load(std::memory_order_acquire) == ClosedMark()) return {Pushed::kClosed, Count()};
    std::size_t count = 0;
    if (!Reserve(force, count)) return {Pushed::kFull, count};
    return Publish(node, count);
  }
  // Ends a node from NewNode that was not queued, with its item.
  static void Discard(Node* node) { Drop(node); }

  // Consumer: everything pushed so far, oldest first; empty when blocked or
  // closed. The count is unchanged (Release gives places back).
  Chain TakeAll() {
    if (!IsNode(top_.load(std::memory_order_relaxed))) return {};
    // Only the consumer takes nodes off or puts markers on: the top is still
    // a node, and pushes only put more on it.
    Chain taken = Reverse(top_.exchange(nullptr, std::memory_order_acquire));
    if (taken.size >= kBusyTake) block_.Make();
    return taken;
  }

  // Consumer: marks an empty inbox blocked, so that the next push wakes the
  // consumer. True when the inbox is blocked (or closed: nothing comes any
  // more); false when items wait (take them first).
  bool TryBlock() {
    Node* top = nullptr;
    if (top_.compare_exchange_strong(top, BlockedMark(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
    return !IsNode(top);
  }

  // Consumer: refuses every later push; what was queued, oldest first.
  Chain Close() {
    Node* top = top_.exchange(ClosedMark(), std::memory_order_acq_rel);
    return IsNode(top) ? Reverse(top) : Chain{};
  }

  // Consumer: keeps a node taken out for a later push. Its item must have
  // been let go of already (see LetGo): whatever it held is released on the
  // caller's terms, not whenever a producer reuses the node.
  void Recycle(Node* node) {
    if (node->in_block) {
      Block::Give(node);
      return;
    }
    spares_.Give(node);
  }
  // Consumer, going idle: the spare nodes only the consumer holds go to the
  // producers when they have none, or are freed (SpareNodes::TrimToProducers).
  void TrimSpares() { spares_.TrimToProducers(); }
  // Lets go of what a taken node's item holds, leaving the node reusable.
  // Ended and made afresh in place: cheaper than assigning an empty item,
  // which builds one, moves it over and ends it. A class item is made by
  // its default constructor alone (its members' own initializers), without
  // the zeroing of the whole object that value-initialization adds first:
  // for a lane's call envelope that zeroing was a few hundred bytes per
  // item. A push only ever assigns to the item it finds in a spare node.
  static void LetGo(Node* node) {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    std::destroy_at(&node->item);
    if constexpr (std::is_class_v<T>) {
      ::new (static_cast<void*>(&node->item)) T;
    } else {
      std::construct_at(&node->item);
    }
  }

  // Consumer: `n` taken items left the queue; their places are free again
  // (noted, and moved into the shared count every kReleaseEvery).
  void Release(std::size_t n) {
    if (released_.fetch_add(n, std::memory_order_relaxed) + n >= kReleaseEvery) Settle();
  }
  // Consumer: moves every noted place into the shared count now.
  void Settle() {
    if (const std::size_t noted = released_.exchange(0, std::memory_order_relaxed)) {
      count_.fetch_sub(noted, std::memory_order_relaxed);
    }
  }

  // Items waiting: pushed (or being pushed) and not released.
  std::size_t Count() const {
    const std::size_t noted = released_.load(std::memory_order_relaxed);
    const std::size_t count = count_.load(std::memory_order_relaxed);
    return count > noted ? count - noted : 0;
  }
  // A depth a push reported, without the places noted since (see Depth
  // above).
  std::size_t Exact(std::size_t depth) const {
    const std::size_t noted = released_.load(std::memory_order_relaxed);
    return depth > noted ? depth - noted : 0;
  }
  std::size_t Capacity() const { return capacity_; }
  bool Closed() const { return top_.load(std::memory_order_acquire) == ClosedMark(); }
  // True when nodes wait to be taken, or the inbox was closed: a cheap
  // poll for a consumer that waits awake.
  bool Changed() const {
    Node* top = top_.load(std::memory_order_acquire);
    return top != nullptr && top != BlockedMark();
  }

  // Frees the nodes of `chain` (their items with them); nodes of the block
  // go back to it, emptied.
  static void DeleteChain(Chain chain) {
    while (chain.front != nullptr) Drop(std::exchange(chain.front, chain.front->next));
  }

  // Whether this inbox has made its block of nodes (for tests).
  bool HasBlock() const { return block_.Made(); }

 private:
  // Takes a place for one more item: false when the inbox is full (not
  // forced); `count` is then the depth, and otherwise the count before.
  bool Reserve(bool force, std::size_t& count) {
    count = count_.load(std::memory_order_relaxed);
    do {
      if (!force && capacity_ != 0 && count >= capacity_) {
        // Full unless the consumer noted places it has not moved yet.
        const std::size_t noted = released_.exchange(0, std::memory_order_relaxed);
        if (noted == 0) return false;
        count = count_.fetch_sub(noted, std::memory_order_relaxed) - noted;
        continue;
      }
    } while (!count_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
    return true;
  }

  // A free node with a fresh item, or null: the block's, the owner's first
  // nodes, then the spares.
  Node* TakeFree() {
    Node* node = block_.Take();
    if (node == nullptr) node = first_.Take();
    if (node == nullptr) node = spares_.Take();
    return node;
  }

  // Queues `node`, filled, in the place reserved when the count was
  // `count`. Closed meanwhile: the place is given back and the node stays
  // the caller's.
  PushResult Publish(Node* node, std::size_t count) {
    Node* top = top_.load(std::memory_order_relaxed);
    do {
      if (top == ClosedMark()) {
        count_.fetch_sub(1, std::memory_order_relaxed);
        return {Pushed::kClosed, Count()};
      }
      node->next = top == BlockedMark() ? nullptr : top;
    } while (!top_.compare_exchange_weak(top, node, std::memory_order_release, std::memory_order_relaxed));
    return {top == BlockedMark() ? Pushed::kWoke : Pushed::kAccepted, count + 1};
  }

  static Node* BlockedMark() { return reinterpret_cast<Node*>(std::uintptr_t{1}); }
  static Node* ClosedMark() { return reinterpret_cast<Node*>(std::uintptr_t{2}); }
  static bool IsNode(Node* p) { return p != nullptr && p != BlockedMark() && p != ClosedMark(); }

  // Ends a node and its item: a node of the block goes back to it.
  static void Drop(Node* node) {
    if (!node->in_block) {
      delete node;
      return;
    }
    LetGo(node);
    Block::Give(node);
  }

  static Chain Reverse(Node* top) {
    Chain out;
    out.back = top;
    while (top != nullptr) {
      Node* next = top->next;
      top->next = out.front;
      out.front = top;
      top = next;
      ++out.size;
    }
    return out;
  }

  // A push writes both words and reads the capacity: one line in all.
  std::atomic<Node*> top_{BlockedMark()};
  std::atomic<std::size_t> count_{0};
  const std::size_t capacity_;
  // Made once the inbox is first busy; freed with the inbox, after every
  // node of it came back.
  Block block_;
  // Lent by the owner (UseFirstNodes), or none. Its nodes are marked
  // in_block, so they go back to it as the busy block's do.
  FirstNodes first_;
  // A lane's senders often send a burst while its drain job waits for a
  // thread or the lane's last item.
  SpareNodes<Node, kHeldSpareBatches> spares_;
  // Places the consumer gave back and has not moved into count_ yet: added
  // to by the consumer only, taken by it (Settle) or by a push that found
  // the inbox full. On a line of its own, apart from the pushes' one.
  static constexpr std::size_t kReleaseEvery = 8;
  alignas(64) std::atomic<std::size_t> released_{0};
};

}  // namespace wendrel::concurrency
