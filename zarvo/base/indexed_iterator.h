// IndexedIterator: the read-only random-access iterator of a list view that
// finds its items by index (a view over values or over shared pointers, a
// chunked list), so that each view writes only its operator[].
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

namespace zarvo::base {

// `List` gives `const T& operator[](std::size_t) const`. By default the
// iterator holds a pointer to the list: valid while the list (or view) it
// came from lives. A view small enough to copy, whose iterators may outlive
// it (those of a temporary view), is held by value: `Held` = List.
template <class List, class T, class Held = const List*>
class IndexedIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  IndexedIterator() = default;
  IndexedIterator(Held list, std::size_t index) : list_(list), index_(index) {}

  reference operator*() const { return List_()[index_]; }
  pointer operator->() const { return &List_()[index_]; }
  reference operator[](difference_type n) const { return List_()[index_ + n]; }
  IndexedIterator& operator++() {
    ++index_;
    return *this;
  }
  IndexedIterator operator++(int) {
    IndexedIterator old = *this;
    ++index_;
    return old;
  }
  IndexedIterator& operator--() {
    --index_;
    return *this;
  }
  IndexedIterator operator--(int) {
    IndexedIterator old = *this;
    --index_;
    return old;
  }
  IndexedIterator& operator+=(difference_type n) {
    index_ += n;
    return *this;
  }
  IndexedIterator& operator-=(difference_type n) {
    index_ -= n;
    return *this;
  }
  friend IndexedIterator operator+(IndexedIterator it, difference_type n) { return it += n; }
  friend IndexedIterator operator+(difference_type n, IndexedIterator it) { return it += n; }
  friend IndexedIterator operator-(IndexedIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const IndexedIterator& a, const IndexedIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const IndexedIterator& a, const IndexedIterator& b) { return a.index_ == b.index_; }
  friend auto operator<=>(const IndexedIterator& a, const IndexedIterator& b) { return a.index_ <=> b.index_; }

 private:
  const List& List_() const {
    if constexpr (std::is_pointer_v<Held>) {
      return *list_;
    } else {
      return list_;
    }
  }

  Held list_{};
  std::size_t index_ = 0;
};

}  // namespace zarvo::base
