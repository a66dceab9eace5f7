// What is worked out from a shared message, kept by the message's identity.
//
// A long session sends its whole history at every request, and most of
// the work done on it (counting its tokens, fencing its tool results) gives
// for each message what it gave last time: a shared message never changes
// once made. A memo keyed by the message's address remembers each result
// from one pass over the history to the next.
//
// An entry holds a weak reference to its message. While the message lives
// no other can take its address, so an entry whose reference has not
// expired is the message's own; one that expired is worked out again. A
// pass (Begin, the lookups, End) keeps only the entries it asked for, so
// the memo never holds more than one history's worth.
//
// Not thread-safe: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "pkg/domain/shared_messages.h"

namespace quillnest::domain {

template <typename T>
class SharedMessageMemo {
 public:
  // Starts a pass.
  void Begin() { ++pass_; }

  // The value remembered for `message`, or null; found, it is kept past
  // this pass. The pointer stays valid until End.
  T* Find(const SharedMessage& message) {
    const auto it = entries_.find(message.get());
    if (it == entries_.end() || it->second.message.expired()) return nullptr;
    it->second.pass = pass_;
    return &it->second.value;
  }

  // Remembers `value` for `message` in place of what was.
  T& Put(const SharedMessage& message, T value) {
    Entry& entry = entries_[message.get()];
    entry.message = message;
    entry.value = std::move(value);
    entry.pass = pass_;
    return entry.value;
  }

  // The value of `message`: remembered, or made by `make(*message)` and
  // remembered. The reference stays valid until End.
  template <typename Make>
  const T& Get(const SharedMessage& message, Make&& make) {
    if (T* found = Find(message)) return *found;
    return Put(message, make(*message));
  }

  // Ends a pass: forgets every message it did not ask for.
  void End() {
    std::erase_if(entries_, [this](const auto& item) { return item.second.pass != pass_; });
  }

  // Forgets every message, its table's storage with it.
  void Clear() { entries_ = {}; }

  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::weak_ptr<const ChatMessage> message;
    T value{};
    std::uint64_t pass = 0;
  };
  std::unordered_map<const ChatMessage*, Entry> entries_;
  std::uint64_t pass_ = 0;
};

}  // namespace quillnest::domain
