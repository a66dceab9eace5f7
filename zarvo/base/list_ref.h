// ListRef<T>: a read-only view of a list that is held either in one piece
// or in chunks behind shared pointers (the form a list shared between an
// owner and the snapshots it hands out takes), so that a reader takes both
// without copying and without a template of its own.
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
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
    { l.ChunkData() } -> std::convertible_to<const std::shared_ptr<const std::vector<T>>*>;
    { l.size() } -> std::convertible_to<std::size_t>;
  }
  ListRef(const List& list) : chunks_(list.ChunkData()), size_(list.size()) {}  // NOLINT

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    return data_ != nullptr ? data_[i] : (*chunks_[i / kListChunk])[i % kListChunk];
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
  const T* data_ = nullptr;                                        // a vector's items, or
  const std::shared_ptr<const std::vector<T>>* chunks_ = nullptr;  // the chunks of a chunked list
  std::size_t size_ = 0;
};

}  // namespace zarvo::base
