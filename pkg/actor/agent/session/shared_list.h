// An immutable list held in shared chunks, and the publisher that keeps
// them: the read-only snapshot carries the session's steps and messages this
// way, so that a build after one step changed copies that step's chunk and
// shares every other chunk with the previous snapshot, instead of copying
// the whole session each time.
//
// Every chunk but the last holds exactly kChunk items, so an index finds
// its chunk by division. A list never changes once made; copies share the
// chunks. Not synchronised: a publisher belongs to its owner's lock, a
// published list is read from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillnest::agent::session {

template <class T>
class SharedList {
 public:
  static constexpr std::size_t kChunk = 128;
  using Chunk = std::shared_ptr<const std::vector<T>>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const SharedList* list, std::size_t index) : list_(list), index_(index) {}
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    const SharedList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  explicit SharedList(const std::vector<T>& items) {
    for (std::size_t begin = 0; begin < items.size(); begin += kChunk) {
      const std::size_t end = std::min(items.size(), begin + kChunk);
      chunks_.push_back(std::make_shared<const std::vector<T>>(items.begin() + begin, items.begin() + end));
    }
    size_ = items.size();
  }
  // From chunks laid out as the class requires.
  SharedList(std::vector<Chunk> chunks, std::size_t size) : chunks_(std::move(chunks)), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }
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
      rest = *chunks.back();
      chunks.pop_back();
    }
    for (T& item : tail) rest.push_back(std::move(item));
    for (std::size_t begin = 0; begin < rest.size(); begin += kChunk) {
      const std::size_t end = std::min(rest.size(), begin + kChunk);
      chunks.push_back(std::make_shared<const std::vector<T>>(std::make_move_iterator(rest.begin() + begin),
                                                              std::make_move_iterator(rest.begin() + end)));
    }
    const std::size_t size = size_ + (rest.size() - (size_ % kChunk));
    return SharedList(std::move(chunks), size);
  }

 private:
  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

// Keeps the chunks last published from a list that changes in place, and
// copies again only the chunks that changed since.
template <class T>
class ChunkPublisher {
 public:
  static constexpr std::size_t kChunk = SharedList<T>::kChunk;

  // The item at `index` changed.
  void MarkChanged(std::size_t index) {
    const std::size_t c = index / kChunk;
    if (c < dirty_.size()) dirty_[c] = true;
  }
  // The list was replaced as a whole.
  void Reset() {
    chunks_.clear();
    dirty_.clear();
  }
  SharedList<T> Publish(const std::vector<T>& items) {
    const std::size_t n = (items.size() + kChunk - 1) / kChunk;
    chunks_.resize(n);
    dirty_.resize(n, true);
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t begin = c * kChunk;
      const std::size_t end = std::min(items.size(), begin + kChunk);
      if (chunks_[c] && !dirty_[c] && chunks_[c]->size() == end - begin) continue;
      chunks_[c] = std::make_shared<const std::vector<T>>(items.begin() + begin, items.begin() + end);
      dirty_[c] = false;
    }
    return SharedList<T>(chunks_, items.size());
  }

 private:
  std::vector<typename SharedList<T>::Chunk> chunks_;
  std::vector<bool> dirty_;
};

}  // namespace quillnest::agent::session
