// The session's chat messages made from its steps when read.
#include "pkg/actor/agent/session/message_list.h"

#include <stdexcept>
#include <utility>

#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/session/session_record.h"
#include "pkg/domain/conversation.h"
#include "pkg/domain/step_fold.h"

namespace quillnest::agent::session {

MessageList::MessageList(SharedList<domain::Step> steps) : steps_(std::move(steps)) {}

// An empty vector leaves tail_ null, so a tail that exists has at least one message.
MessageList::MessageList(std::vector<domain::ChatMessage> messages) {
  if (!messages.empty()) tail_ = std::make_shared<const std::vector<domain::ChatMessage>>(std::move(messages));
}

domain::ChatMessage MessageList::operator[](std::size_t i) const {
  // Made anew on each read, so a caller that needs several fields should keep the result. Steps
  // come first: with 3 steps, index 4 reads tail message 1.
  if (i < steps_.size()) return StepMessage(steps_[i], static_cast<std::int32_t>(i));
  return (*tail_)[i - steps_.size()];
}

domain::ChatMessage MessageList::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("MessageList::at");
  return (*this)[i];
}

bool MessageList::HasContent(std::size_t i) const {
  if (i < steps_.size()) {
    // StepMessage leaves a reasoning step's content out.
    return OutlineAt(steps_, i).has_content;
  }
  return !(*tail_)[i - steps_.size()].Content.empty();
}

// A step's message is numbered by its position, while a tail message carries its own number, which
// need not equal i.
std::int32_t MessageList::Idx(std::size_t i) const {
  if (i < steps_.size()) return static_cast<std::int32_t>(i);
  return (*tail_)[i - steps_.size()].Idx;
}

MessageList MessageList::Remapped(const SharedList<domain::Step>::ChunkMap& map) const {
  MessageList out = *this;
  // Only the steps are remapped; the tail is shared with this list.
  out.steps_ = steps_.Remapped(map);
  return out;
}

MessageList MessageList::WithTail(std::vector<domain::ChatMessage> tail) const {
  if (tail.empty()) return *this;
  MessageList out = *this;
  // The old tail is copied because other lists may share it; the new messages go after it.
  std::vector<domain::ChatMessage> all = tail_ ? *tail_ : std::vector<domain::ChatMessage>{};
  for (domain::ChatMessage& m : tail) all.push_back(std::move(m));
  out.tail_ = std::make_shared<const std::vector<domain::ChatMessage>>(std::move(all));
  return out;
}

}  // namespace quillnest::agent::session
