// Stacks that keep their memory: growing within what they already hold only
// writes the new slots, shrinking only moves the top. The interpreter keeps
// the locals of all active calls in one and its call frames in another, so
// entering and leaving a call costs no allocation and no library call: the
// common push is a compare and a store, and only growth past the room held
// leaves the inline path. The hot operations are forced inline because the
// run loop is compiled with its own optimisation settings, which would
// otherwise keep them out of line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "zarvo/internal/script/vm/value.h"

namespace zarvo::internal::script::interp {

// T is plain data (copied with stores, never destroyed one by one).
template <class T>
class DenseStack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  DenseStack() = default;
  // The data pointer refers to the stack's own storage.
  DenseStack(const DenseStack&) = delete;
  DenseStack& operator=(const DenseStack&) = delete;

  std::size_t size() const { return top_; }
  bool empty() const { return top_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + top_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + top_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[top_ - 1]; }
  const T& back() const { return data_[top_ - 1]; }

  // Makes room for n entries without changing the size.
  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (n > room_) Grow(n);
  }
  // New slots (when growing) hold `fill`. Pointers into the stack stay
  // valid unless the size passes the room already held.
  [[gnu::always_inline]] void resize(std::size_t n, T fill = T{}) {
    reserve(n);
    for (std::size_t i = top_; i < n; ++i) data_[i] = fill;
    top_ = n;
  }
  [[gnu::always_inline]] T& push_back(const T& v) {
    if (top_ == room_) Grow(top_ + 1);
    data_[top_] = v;
    return data_[top_++];
  }
  [[gnu::always_inline]] void pop_back() { --top_; }
  // Grows by n entries whose contents the caller writes; returns the first.
  [[gnu::always_inline]] T* extend(std::size_t n) {
    reserve(top_ + n);
    T* first = data_ + top_;
    top_ += n;
    return first;
  }
  // Shrinks to n entries; n is at most the size.
  [[gnu::always_inline]] void truncate(std::size_t n) { top_ = n; }
  template <class It>
  void append(It first, It last) {
    std::size_t n = std::size_t(last - first);
    reserve(top_ + n);
    std::copy(first, last, data_ + top_);
    top_ += n;
  }
  void clear() { top_ = 0; }

 private:
  // Out of line, so that the callers' inline paths stay short.
  [[gnu::noinline]] void Grow(std::size_t n) {
    buf_.resize(std::max({n, buf_.size() * 2, std::size_t(16)}));
    data_ = buf_.data();
    room_ = buf_.size();
  }

  // The storage, and its start and length kept beside it so that the
  // inline paths read one word each.
  std::vector<T> buf_;
  T* data_ = nullptr;
  std::size_t room_ = 0;
  std::size_t top_ = 0;
};

using ValueStack = DenseStack<vm::Value>;

}  // namespace zarvo::internal::script::interp
