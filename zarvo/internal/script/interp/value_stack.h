// A stack of script values that keeps its memory: growing within what it
// already holds only writes the new slots, shrinking only moves the top.
// The interpreter keeps the locals of all active calls in one, so entering
// and leaving a call costs no allocation and no library call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "zarvo/internal/script/vm/value.h"

namespace zarvo::internal::script::interp {

class ValueStack {
 public:
  using Value = vm::Value;

  std::size_t size() const { return top_; }
  bool empty() const { return top_ == 0; }
  Value* data() { return buf_.data(); }
  const Value* data() const { return buf_.data(); }
  Value* begin() { return buf_.data(); }
  Value* end() { return buf_.data() + top_; }
  const Value* begin() const { return buf_.data(); }
  const Value* end() const { return buf_.data() + top_; }
  Value& operator[](std::size_t i) { return buf_[i]; }
  Value operator[](std::size_t i) const { return buf_[i]; }

  // Makes room for n values without changing the size.
  void reserve(std::size_t n) {
    if (n > buf_.size()) buf_.resize(std::max(n, buf_.size() * 2));
  }
  // New slots (when growing) hold `fill`. Pointers into the stack stay
  // valid unless the size passes the room already held.
  void resize(std::size_t n, Value fill = 0) {
    reserve(n);
    for (std::size_t i = top_; i < n; ++i) buf_[i] = fill;
    top_ = n;
  }
  template <class It>
  void append(It first, It last) {
    std::size_t n = std::size_t(last - first);
    reserve(top_ + n);
    std::copy(first, last, buf_.data() + top_);
    top_ += n;
  }
  void clear() { top_ = 0; }

 private:
  std::vector<Value> buf_;
  std::size_t top_ = 0;
};

}  // namespace zarvo::internal::script::interp
