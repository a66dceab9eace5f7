// The intrusive circular doubly linked list the wheel's slots are made of.
// A list's head and its elements are the same record: an empty list is a
// head linked to itself. A record joins lists by deriving from Head, and
// Entry<T> gets the record back from its link. Only the head keeps a count;
// elements carry no pointer to their list, so whoever unlinks an element
// lowers the count of the list it knows the element is in.
#pragma once

#include <cstdint>
#include <type_traits>

namespace quillnest::timer {

struct Head {
  Head* next = this;
  Head* prev = this;
  std::int64_t len = 0;  // kept in the list head only

  Head() = default;
  Head(const Head&) = delete;
  Head& operator=(const Head&) = delete;

  void Init() {
    next = prev = this;
    len = 0;
  }
  bool Empty() const { return next == this; }
  std::int64_t Len() const { return len; }
  Head* First() const { return next; }
  Head* Last() const { return prev; }

  // Links `e` right after the head (the front) or before it (the tail).
  void AddFront(Head* e) { Link(e, this, next); }
  void AddTail(Head* e) { Link(e, prev, this); }

  // Takes `e` out of whatever list it is in (the caller adjusts that list's
  // count); Del leaves e's links as they were, DelInit points them at e.
  static void Del(Head* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  static void DelInit(Head* e) {
    Del(e);
    e->next = e->prev = e;
  }
  // Moves `e` to the front or the tail of this list (this count grows; the
  // source's count is the caller's).
  void MoveFront(Head* e) {
    Del(e);
    AddFront(e);
  }
  void MoveTail(Head* e) {
    Del(e);
    AddTail(e);
  }
  // `with` takes over `old`'s place and links (and count, for a head); old
  // is left detached.
  static void Replace(Head* old, Head* with) {
    if (old->Empty()) {
      with->Init();
      return;
    }
    with->next = old->next;
    with->prev = old->prev;
    with->next->prev = with;
    with->prev->next = with;
    with->len = old->len;
  }
  // Moves every element of this list onto `to` (emptied first), this list
  // ends empty.
  void SpliceInto(Head& to) {
    Replace(this, &to);
    Init();
  }

  // Calls fn(e) for each element front to back (or back to front), reading
  // the neighbour first so that fn may unlink e.
  template <class Fn>
  void ForEachSafe(Fn&& fn) {
    for (Head *e = next, *n = e->next; e != this; e = n, n = e->next) fn(e);
  }
  template <class Fn>
  void ForEachReverseSafe(Fn&& fn) {
    for (Head *e = prev, *p = e->prev; e != this; e = p, p = e->prev) fn(e);
  }

 private:
  void Link(Head* e, Head* before, Head* after) {
    e->prev = before;
    e->next = after;
    before->next = e;
    after->prev = e;
    ++len;
  }
};

// The record of type T whose link is `e`.
template <class T>
requires std::is_base_of_v<Head, T> T* Entry(Head* e) { return static_cast<T*>(e); }

}  // namespace quillnest::timer
