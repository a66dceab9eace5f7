// Chat messages shared instead of copied, and a read-only view over a list
// of messages held either way.
//
// A long session's history is the largest data a turn handles. Compiled
// once from the session's steps, its messages are held by the compilation's
// memo, the turn's history and each request that carries them; a shared
// message is never changed once made, so all of them hold the one copy. A
// holder that must change a message (a recognised image, a tool result set
// late) makes a changed copy of that one message and puts it in its own
// place: no other holder sees the change.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "zarvo/base/indexed_iterator.h"

namespace quillnest::domain {

using SharedMessage = std::shared_ptr<const ChatMessage>;
using SharedMessages = std::vector<SharedMessage>;

// A read-only view of messages held as values (a vector) or as shared
// messages: what a function that only reads a conversation takes, so that
// it reads either form without a copy. Like std::span it owns nothing: it
// is valid while the list it shows lives unchanged.
class MessageView {
 public:
  using const_iterator = zarvo::base::IndexedIterator<MessageView, ChatMessage>;

  // Implicit, as std::span's: a caller hands either list as it holds it.
  MessageView() = default;
  MessageView(const std::vector<ChatMessage>& values) : values_(values.data()), size_(values.size()) {}
  MessageView(std::span<const SharedMessage> shared) : shared_(shared.data()), size_(shared.size()) {}
  MessageView(const SharedMessages& shared) : shared_(shared.data()), size_(shared.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ChatMessage& operator[](std::size_t i) const { return values_ != nullptr ? values_[i] : *shared_[i]; }
  const ChatMessage& front() const { return (*this)[0]; }
  const ChatMessage& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  // Whether the view shows shared messages, which SharedAt then gives.
  bool shared() const { return shared_ != nullptr; }
  const SharedMessage& SharedAt(std::size_t i) const { return shared_[i]; }

 private:
  const ChatMessage* values_ = nullptr;    // set when the view shows values
  const SharedMessage* shared_ = nullptr;  // else: the shared messages
  std::size_t size_ = 0;
};

// The messages made shared, each moved: no text is copied.
inline SharedMessages Share(std::vector<ChatMessage> messages) {
  SharedMessages out;
  out.reserve(messages.size());
  for (ChatMessage& m : messages) out.push_back(std::make_shared<const ChatMessage>(std::move(m)));
  return out;
}

// Copies of the messages, for a holder that needs values of its own.
inline std::vector<ChatMessage> Copies(MessageView messages) {
  return std::vector<ChatMessage>(messages.begin(), messages.end());
}

}  // namespace quillnest::domain
