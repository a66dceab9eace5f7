// The packed form of a full chunk of a session's history, for the chunks a
// session packs once the program rests (SessionRecord::PackHistory).
//
// A closed step or turn record is mostly fields left empty, each a string
// or an optional record in place, and its texts and content blocks are
// small blocks of their own: about 13 KB of memory a turn, where its fields
// hold about 2 KB. Packed, a chunk is one string: the items in the binary
// value codec (every field, bytes as they are), gzip-compressed when that
// is shorter. It makes its items again when next read.
#pragma once

#include <memory>
#include <vector>

#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::session {

// A chunk holding `items` packed; null when they do not pack (the codec
// refuses them, or what it gives back is not what it was given).
std::shared_ptr<const ListChunk<domain::Step>> PackStepChunk(const std::vector<domain::Step>& items);
std::shared_ptr<const ListChunk<domain::Turn>> PackTurnChunk(const std::vector<domain::Turn>& items);

}  // namespace quillnest::agent::session
