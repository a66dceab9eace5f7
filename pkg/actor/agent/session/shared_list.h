// An immutable list held in shared chunks, the owner's changeable form of
// it, and a read-only view of either or of a vector. The session keeps its
// steps in a ChunkedList and the read-only snapshot carries them as the
// SharedList it hands out: one copy of the steps serves both, and a change
// to one step copies only that step's chunk, once per snapshot. The
// session's messages are made from those same chunks (MessageList).
//
// Every chunk but the last holds exactly kListChunk items, so an index finds
// its chunk by division. A chunk may be packed (zarvo::base::ListChunk): the
// owner packs the full chunks of a list that sits unread, and a packed
// chunk makes its items again when it is next read. A SharedList never
// changes once made; copies share the chunks. Not synchronised: a
// ChunkedList belongs to its owner's lock, a shared list is read from any
// thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarvo/base/indexed_iterator.h"
#include "zarvo/base/list_ref.h"

namespace quillnest::agent::session {

// The read-only view that functions reading a step list take.
template <class T>
using ListRef = zarvo::base::ListRef<T>;
template <class T>
using ListChunk = zarvo::base::ListChunk<T>;

template <class T>
class SharedList {
 public:
  static constexpr std::size_t kChunk = zarvo::base::kListChunk;
  using Chunk = std::shared_ptr<const ListChunk<T>>;
  // Chunks to put in place of others, by the address of the one replaced.
  using ChunkMap = std::unordered_map<const ListChunk<T>*, Chunk>;

  using const_iterator = zarvo::base::IndexedIterator<SharedList, T>;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  explicit SharedList(const std::vector<T>& items) {
    for (std::size_t begin = 0; begin < items.size(); begin += kChunk) {
      const std::size_t end = std::min(items.size(), begin + kChunk);
      chunks_.push_back(
          std::make_shared<const ListChunk<T>>(std::vector<T>(items.begin() + begin, items.begin() + end)));
    }
    size_ = items.size();
  }
  // From chunks laid out as the class requires.
  SharedList(std::vector<Chunk> chunks, std::size_t size) : chunks_(std::move(chunks)), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The chunks, for a ListRef.
  const Chunk* ChunkData() const { return chunks_.data(); }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk]->Items()[i % kChunk]; }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("SharedList::at");
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  // This list followed by `tail`: the full chunks are shared, the last
  // partial one is copied together with the tail.
  SharedList WithTail(std::vector<T> tail) const {
    if (tail.empty()) return *this;
    std::vector<Chunk> chunks = chunks_;
    std::vector<T> rest;
    if (size_ % kChunk != 0) {
      rest = chunks.back()->Items();
      chunks.pop_back();
    }
    for (T& item : tail) rest.push_back(std::move(item));
    for (std::size_t begin = 0; begin < rest.size(); begin += kChunk) {
      const std::size_t end = std::min(rest.size(), begin + kChunk);
      chunks.push_back(std::make_shared<const ListChunk<T>>(
          std::vector<T>(std::make_move_iterator(rest.begin() + begin), std::make_move_iterator(rest.begin() + end))));
    }
    const std::size_t size = size_ + (rest.size() - (size_ % kChunk));
    return SharedList(std::move(chunks), size);
  }

  // This list with the chunks `map` names replaced by theirs; the others
  // stay shared. For a holder of a list whose owner packed chunks of it: the
  // items read the same.
  SharedList Remapped(const ChunkMap& map) const {
    std::vector<Chunk> chunks = chunks_;
    for (Chunk& chunk : chunks) {
      if (auto it = map.find(chunk.get()); it != map.end()) chunk = it->second;
    }
    return SharedList(std::move(chunks), size_);
  }

 private:
  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

// The owner's form of a SharedList: a list it changes in place (appends,
// changes of single items, replacement as a whole) that hands out its
// chunks as a SharedList without copying them. A chunk handed out (by
// Share, or by copying the owner) is never written again: the owner's next
// change to it writes to a copy of its own, so a reader of a shared list
// sees the items as they were when it was handed out. Between two shares
// the owner writes its own chunks in place, so a run of changes to one
// chunk copies it once.
//
// Not synchronised: every call, Share and copying included, runs under the
// owner's lock; a shared list is read from any thread without one.
template <class T>
class ChunkedList {
 public:
  static constexpr std::size_t kChunk = SharedList<T>::kChunk;
  using const_iterator = typename ListRef<T>::const_iterator;

  ChunkedList() = default;
  explicit ChunkedList(std::vector<T> items) {
    for (std::size_t begin = 0; begin < items.size(); begin += kChunk) {
      const std::size_t end = std::min(items.size(), begin + kChunk);
      chunks_.push_back(std::make_shared<ListChunk<T>>(std::vector<T>(std::make_move_iterator(items.begin() + begin),
                                                                      std::make_move_iterator(items.begin() + end))));
    }
    size_ = items.size();
    shared_.assign(chunks_.size(), false);
  }
  // A copy shares the chunks: from then on neither side writes them.
  ChunkedList(const ChunkedList& other) : chunks_(other.chunks_), size_(other.size_) {
    other.MarkAllShared();
    shared_.assign(chunks_.size(), true);
  }
  ChunkedList& operator=(const ChunkedList& other) {
    if (this == &other) return *this;
    other.MarkAllShared();
    chunks_ = other.chunks_;
    size_ = other.size_;
    shared_.assign(chunks_.size(), true);
    return *this;
  }
  // Replaces the whole list.
  ChunkedList& operator=(std::vector<T> items) { return *this = ChunkedList(std::move(items)); }
  ChunkedList(ChunkedList&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)), shared_(std::move(other.shared_)) {
    other.chunks_.clear();
    other.shared_.clear();
  }
  ChunkedList& operator=(ChunkedList&& other) noexcept {
    if (this == &other) return *this;
    chunks_ = std::move(other.chunks_);
    size_ = std::exchange(other.size_, 0);
    shared_ = std::move(other.shared_);
    other.chunks_.clear();
    other.shared_.clear();
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The chunks, for a ListRef.
  const std::shared_ptr<const ListChunk<T>>* ChunkData() const { return chunks_.data(); }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk]->Items()[i % kChunk]; }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("ChunkedList::at");
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return ListRef<T>(*this).begin(); }
  const_iterator end() const { return ListRef<T>(*this).end(); }
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  // A chunk's storage grows by doubling but never past kChunk items: left
  // to the vector, a chunk copied with 31 items would double to 62 places
  // for the 32 it can ever hold, and a full chunk lives as long as the list.
  void push_back(T item) {
    if (size_ % kChunk == 0) {
      chunks_.push_back(std::make_shared<ListChunk<T>>());
      shared_.push_back(false);
    }
    std::vector<T>& chunk = Own(chunks_.size() - 1);
    if (chunk.size() == chunk.capacity()) chunk.reserve(std::min(kChunk, std::max<std::size_t>(1, 2 * chunk.size())));
    chunk.push_back(std::move(item));
    ++size_;
  }
  // The item at `i` for a change in place. REQUIRES: i < size().
  T& Mutable(std::size_t i) { return Own(i / kChunk)[i % kChunk]; }
  // The last item for a change in place. REQUIRES: !empty().
  T& MutableBack() { return Mutable(size_ - 1); }
  void clear() {
    chunks_.clear();
    shared_.clear();
    size_ = 0;
  }
  // Removes the items [first, last). The chunks before the one holding
  // `first` stay as they are (shared ones too); the rest are made again, so
  // cutting the tail copies at most one chunk and cutting the head makes the
  // whole list again. The items kept are moved out of the chunks this list
  // owns and copied only out of those handed out. REQUIRES: first <= last
  // <= size().
  void Erase(std::size_t first, std::size_t last) {
    if (first >= last) return;
    const std::size_t kept_chunks = first / kChunk;
    std::vector<T> rest;
    rest.reserve(size_ - kept_chunks * kChunk - (last - first));
    for (std::size_t i = kept_chunks * kChunk; i < size_; ++i) {
      if (i >= first && i < last) continue;
      const std::size_t c = i / kChunk;
      if (shared_[c]) {
        rest.push_back((*this)[i]);
      } else {
        rest.push_back(std::move(const_cast<ListChunk<T>&>(*chunks_[c]).MutableItems()[i % kChunk]));
      }
    }
    chunks_.resize(kept_chunks);
    shared_.resize(kept_chunks);
    size_ = kept_chunks * kChunk;
    for (T& item : rest) push_back(std::move(item));
  }

  // Packs the full chunks: `pack` gives a chunk holding the same items in
  // a packed form, or null to leave one as it is; a packed chunk read since
  // it was packed gives way to an unread one of the same form. A packed
  // chunk is never written: the next change to one of its items copies the
  // items into a plain chunk of the list's own. What was replaced, by the
  // address of the chunk replaced, so that a holder of a shared list swaps
  // the same chunks (SharedList::Remapped); the chunks replaced are freed
  // once no holder shares them.
  template <class Pack>
  typename SharedList<T>::ChunkMap PackFull(Pack&& pack) {
    return ReplaceFull([&pack](const ListChunk<T>& chunk) -> Chunk {
      if (chunk.Packed()) return chunk.Unpacked() ? chunk.Repacked() : nullptr;
      return pack(chunk.Items());
    });
  }

  // Puts `replace(chunk)` in place of each full chunk it gives one for
  // (holding the same items; null leaves the chunk). What was replaced, as
  // PackFull gives it.
  template <class Replace>
  typename SharedList<T>::ChunkMap ReplaceFull(Replace&& replace) {
    typename SharedList<T>::ChunkMap replaced;
    for (std::size_t c = 0; c < size_ / kChunk; ++c) {
      Chunk next = replace(*chunks_[c]);
      if (!next) continue;
      replaced.emplace(chunks_[c].get(), next);
      chunks_[c] = std::move(next);
      shared_[c] = true;
    }
    return replaced;
  }

  // The list as it is now, sharing the chunks.
  SharedList<T> Share() const {
    MarkAllShared();
    return SharedList<T>(chunks_, size_);
  }
  // Whether chunk `c` is written in place by the next change to it (for
  // tests).
  bool OwnsChunk(std::size_t c) const { return c < shared_.size() && !shared_[c]; }

 private:
  using Chunk = typename SharedList<T>::Chunk;

  void MarkAllShared() const { shared_.assign(chunks_.size(), true); }
  // Chunk `c` for writing: copied first when it was handed out or packed.
  // Every plain chunk here was made as a changeable one and is held as a
  // constant one only so that Share hands the pointers out as they are;
  // writing one that was never handed out is the owner's right.
  std::vector<T>& Own(std::size_t c) {
    if (shared_[c]) {
      const std::vector<T>& items = chunks_[c]->Items();
      std::vector<T> copy;
      copy.reserve(std::min(items.size() + 1, kChunk));
      copy.insert(copy.end(), items.begin(), items.end());
      chunks_[c] = std::make_shared<ListChunk<T>>(std::move(copy));
      shared_[c] = false;
    }
    return const_cast<ListChunk<T>&>(*chunks_[c]).MutableItems();
  }

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
  // Per chunk: handed out since it was made, or packed, so no longer written.
  mutable std::vector<bool> shared_;
};

}  // namespace quillnest::agent::session
