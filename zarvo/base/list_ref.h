// ListRef<T>: a read-only view of a list that is held either in one piece
// or in chunks behind shared pointers (the form a list shared between an
// owner and the snapshots it hands out takes), so that a reader takes both
// without copying and without a template of its own. ListChunk<T>: one such
// chunk, its items held as they are or packed.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

#include "zarvo/base/indexed_iterator.h"

namespace zarvo::base {

// The number of items in every chunk of a chunked list but its last. A
// change to an item of a chunk already handed out copies that chunk with
// every item in it, and an agent hands its step list to a snapshot after
// nearly every step event: with 128 items a turn copied a few hundred steps,
// texts and all, only to drop them at the next snapshot. 32 keeps that copy
// small while a list of thousands still takes only a few hundred pointers.
inline constexpr std::size_t kListChunk = 32;

// One chunk of a chunked list. A plain chunk holds its items as they are. A
// packed chunk (a class derived from this one) holds them in a smaller form
// of its own and makes them from it when they are first read, once, keeping
// them from then on: a list of thousands of items that sits unread costs
// only its packed form, and a reader's reference stays valid while the
// chunk lives.
//
// Items() may be called from any thread at once: the first call of a packed
// chunk unpacks under once_, and `ready_` publishes the items made. A plain
// chunk is ready from the start.
template <class T>
class ListChunk {
 public:
  explicit ListChunk(std::vector<T> items = {}) : items_(std::move(items)), ready_(true) {}
  virtual ~ListChunk() = default;
  ListChunk(const ListChunk&) = delete;
  ListChunk& operator=(const ListChunk&) = delete;

  const std::vector<T>& Items() const {
    if (!ready_.load(std::memory_order_acquire)) Fill();
    return items_;
  }
  // The items for a change in place: only the owner of a plain chunk it
  // never handed out calls it.
  std::vector<T>& MutableItems() { return items_; }
  // Whether the items are held packed (made when read).
  virtual bool Packed() const { return false; }
  // Whether the items are made: always for a plain chunk, once read for a
  // packed one.
  bool Unpacked() const { return ready_.load(std::memory_order_acquire); }
  // For a packed chunk, a chunk of the same packed form whose items are not
  // made yet: what an owner puts in place of one that was read, to give
  // back its items. Null for a plain chunk.
  virtual std::shared_ptr<const ListChunk> Repacked() const { return nullptr; }

 protected:
  // A packed chunk: its items are made by Unpack when first read.
  struct PackedTag {};
  explicit ListChunk(PackedTag) : ready_(false) {}
  // The items from the packed form; called at most once.
  virtual std::vector<T> Unpack() const { return {}; }

 private:
  void Fill() const {
    std::call_once(once_, [this] {
      items_ = Unpack();
      ready_.store(true, std::memory_order_release);
    });
  }

  mutable std::vector<T> items_;  // written only before `ready_` is set
  mutable std::atomic<bool> ready_;
  mutable std::once_flag once_;
};

// A read-only view of a list held in one piece (a vector, a span) or in
// chunks of kListChunk items behind shared pointers: what a function that
// only reads a list takes, so that it reads either form without a copy.
// Like std::span it owns nothing: valid while the list it shows lives
// unchanged.
template <class T>
class ListRef {
 public:
  // Holds its view by value: the iterators of a temporary view stay valid.
  using const_iterator = IndexedIterator<ListRef, T, ListRef>;

  ListRef() = default;
  // Implicit, as std::span's: any list converts to its view.
  ListRef(const std::vector<T>& items) : data_(items.data()), size_(items.size()) {}  // NOLINT
  ListRef(std::span<const T> items) : data_(items.data()), size_(items.size()) {}     // NOLINT
  ListRef(std::span<T> items) : data_(items.data()), size_(items.size()) {}           // NOLINT
  // A chunked list: every chunk but the last holds kListChunk items.
  template <class List>
  requires requires(const List& l) {
    { l.ChunkData() } -> std::convertible_to<const std::shared_ptr<const ListChunk<T>>*>;
    { l.size() } -> std::convertible_to<std::size_t>;
  }
  ListRef(const List& list) : chunks_(list.ChunkData()), size_(list.size()) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    return data_ != nullptr ? data_[i] : chunks_[i / kListChunk]->Items()[i % kListChunk];
  }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("ListRef::at");
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(*this, 0); }
  const_iterator end() const { return const_iterator(*this, size_); }
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

 private:
  const T* data_ = nullptr;                                      // a vector's items, or
  const std::shared_ptr<const ListChunk<T>>* chunks_ = nullptr;  // the chunks of a chunked list
  std::size_t size_ = 0;
};

}  // namespace zarvo::base
