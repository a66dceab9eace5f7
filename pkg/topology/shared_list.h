// A list that copies by pointer: the per-type lists of the actor list
// (callables, components, events), which every actor of a type repeats.
//
// With a thousand agents the actor list held a thousand copies of the
// agent type's callables, rebuilt at every spawn; a SharedList holds one
// immutable vector that every node of the type points to, so a new list
// costs one pointer per node.
//
// Guarantees. The vector a list points to never changes once a second
// holder can see it: a mutation (push_back, assignment, the codec's resize,
// clear and append, and an element reached through a non-const list) first
// gives the list storage of its own unless it already owns its vector alone. Reads never copy and never write, so any
// number of threads may read lists that share storage. As with any value,
// one list object is not written from two threads at once.
//
// It reads as a const std::vector<T> (range-for, size, empty, operator[],
// an implicit conversion), and the codecs see it as a list of T: a record
// field of this type writes and reads exactly as a std::vector<T> field.
// Decoding into a list whose storage is shared is not supported (the JSON
// reader overwrites elements in place): decode into a fresh value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace quillnest::topology {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): reads as the vector it holds.
  SharedList(std::vector<T> items) { Own(std::move(items)); }
  SharedList(std::initializer_list<T> items) { Own(std::vector<T>(items)); }
  // Points to `shared`, which its other holders must never change.
  explicit SharedList(std::shared_ptr<const std::vector<T>> shared) : list_(std::move(shared)) {}

  SharedList& operator=(std::vector<T> items) {
    Own(std::move(items));
    return *this;
  }
  SharedList& operator=(std::initializer_list<T> items) {
    Own(std::vector<T>(items));
    return *this;
  }

  const std::vector<T>& get() const { return list_ ? *list_ : Empty(); }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator const std::vector<T>&() const { return get(); }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  std::size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*list_)[i]; }
  const T& front() const { return list_->front(); }
  const T& back() const { return list_->back(); }

  // True when both lists point to the same storage (and so hold the same
  // items); two empty lists without storage share too.
  bool SharesWith(const SharedList& other) const { return list_ == other.list_; }
  // The storage's address, null for a list without storage: a key for
  // telling lists apart that share nothing.
  const void* Storage() const { return list_.get(); }
  // The storage itself, for a holder that outlives the list (null without
  // storage). It is never changed from here on: a later change of this list
  // first gives the list storage of its own.
  std::shared_ptr<const std::vector<T>> Shared() const { return list_; }

  // An element to change: the list first gets storage of its own, as for
  // every change.
  T& operator[](std::size_t i) { return Mutable()[i]; }
  void push_back(T item) { Mutable().push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return Mutable().emplace_back(std::forward<Args>(args)...);
  }
  void clear() {
    list_.reset();
    owned_ = false;
  }

  // The vector to change: the list's own when it holds it alone, else a
  // copy that becomes its own. For the codec's operations too.
  std::vector<T>& Mutable() {
    if (!list_ || !owned_ || list_.use_count() != 1) Own(list_ ? *list_ : std::vector<T>());
    // Made by Own as a non-const vector, held by this list alone.
    return const_cast<std::vector<T>&>(*list_);
  }

 private:
  static const std::vector<T>& Empty() {
    static const std::vector<T> empty;
    return empty;
  }
  void Own(std::vector<T> items) {
    list_ = std::make_shared<std::vector<T>>(std::move(items));
    owned_ = true;
  }

  std::shared_ptr<const std::vector<T>> list_;
  // Set when list_ was made here, as a non-const vector: only then may a
  // sole holder change it in place.
  bool owned_ = false;
};

}  // namespace quillnest::topology

// The codecs' description: a list of T, like std::vector<T>. Reads go
// straight to the shared storage; every operation that changes the length
// first gives the list storage of its own.
namespace zarvo::schema::detail {

template <class T>
struct Traits<quillnest::topology::SharedList<T>> {
  static constexpr bool kDescribable = Describable<T>;
  using L = quillnest::topology::SharedList<T>;
  static NativeType Make() {
    NativeType t = Base<L>(Kind::kList);
    t.elem = TypeOf<T>();
    t.written_name = "[]" + t.elem->written_name;
    t.list.size = [](const void* l) { return static_cast<const L*>(l)->size(); };
    t.list.data = [](void* l) -> void* { return const_cast<T*>(static_cast<const L*>(l)->get().data()); };
    t.list.resize = [](void* l, std::size_t n) { static_cast<L*>(l)->Mutable().resize(n); };
    t.list.clear = [](void* l) { static_cast<L*>(l)->clear(); };
    t.list.append = [](void* l) -> void* { return &static_cast<L*>(l)->Mutable().emplace_back(); };
    return t;
  }
};

}  // namespace zarvo::schema::detail
