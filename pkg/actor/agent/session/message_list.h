// The session's chat messages as a read-only list made from the steps they
// stand for, one message per step at the step's index, followed by messages
// held as they are (the running turn's that are not steps yet).
//
// The list keeps no copy of a step's content: it shares the step list's
// chunks and makes a message when one is read. A long session's content is
// then held once, in its steps, however many snapshots and prompt sources
// show it as messages. Never changes once made; copies share everything. Read
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::session {

class MessageList {
 public:
  MessageList() = default;
  // The messages of `steps`, message i made from step i and numbered i.
  explicit MessageList(SharedList<domain::Step> steps);
  // Messages held as they are, each with its own number.
  explicit MessageList(std::vector<domain::ChatMessage> messages);

  std::size_t size() const { return steps_.size() + (tail_ ? tail_->size() : 0); }
  bool empty() const { return size() == 0; }
  // Message i, made from its step or copied. REQUIRES: i < size().
  domain::ChatMessage operator[](std::size_t i) const;
  // The same, or std::out_of_range past the end.
  domain::ChatMessage at(std::size_t i) const;
  // Whether message i has content blocks, without making it.
  bool HasContent(std::size_t i) const;
  // The number (Idx) of message i, without making it.
  std::int32_t Idx(std::size_t i) const;

  // This list followed by `tail`; the steps stay shared.
  MessageList WithTail(std::vector<domain::ChatMessage> tail) const;
  // This list with the steps' chunks `map` names replaced by theirs
  // (SharedList::Remapped): the same messages.
  MessageList Remapped(const SharedList<domain::Step>::ChunkMap& map) const;

 private:
  SharedList<domain::Step> steps_;
  std::shared_ptr<const std::vector<domain::ChatMessage>> tail_;  // null: none
};

}  // namespace quillnest::agent::session
