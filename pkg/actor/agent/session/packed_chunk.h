// The packed form of a full chunk of a session's history, for the chunks a
// session packs once they have settled while it works
// (SessionRecord::PackSettled) and once the program rests
// (SessionRecord::PackHistory).
//
// A closed step or turn record is mostly fields left empty, each a string
// or an optional record in place, and its texts and content blocks are
// small blocks of their own: about 13 KB of memory a turn, where its fields
// hold about 2 KB. Packed, a chunk is one string: the items in the binary
// value codec (every field, bytes as they are), gzip-compressed when that
// is shorter. It makes its items again when next read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/session/shared_list.h"
#include "pkg/domain/gen/agent_chat.h"

namespace quillnest::agent::session {

// A chunk holding `items` packed; null when they do not pack (the codec
// refuses them, or what it gives back is not what it was given).
std::shared_ptr<const ListChunk<domain::Step>> PackStepChunk(const std::vector<domain::Step>& items);
std::shared_ptr<const ListChunk<domain::Turn>> PackTurnChunk(const std::vector<domain::Turn>& items);
// The same, packed while the session works (see PackAtRest).
std::shared_ptr<const ListChunk<domain::Step>> PackWorkingStepChunk(const std::vector<domain::Step>& items);
std::shared_ptr<const ListChunk<domain::Turn>> PackWorkingTurnChunk(const std::vector<domain::Turn>& items);

// What a session at rest puts in place of a full chunk: a plain one packed;
// one packed while the session worked copied into storage made now (its
// small blocks were made among the turns' passing data, and would keep
// their pages from going back to the system once that data goes); one
// packed at rest and read since, unread again. Null to leave it: one
// packed at rest and not read, or one that does not pack.
std::shared_ptr<const ListChunk<domain::Step>> PackAtRest(const ListChunk<domain::Step>& chunk);
std::shared_ptr<const ListChunk<domain::Turn>> PackAtRest(const ListChunk<domain::Turn>& chunk);

// What a walk over the whole history reads of one step. `turn_id` is a view
// into the step or into its packed chunk, valid while the chunk lives.
struct StepOutline {
  std::string_view turn_id;
  bool discarded = false;
  bool has_content = false;      // not a reasoning step, and some content block
  bool turn_start = false;       // Type "turn_start"
  bool user_inject = false;      // Type "user_inject"
  bool user_role = false;        // Role "user"
  bool goal_submit = false;      // Meta "goal_submit"
  bool workflow_submit = false;  // Meta "workflow_submit"
  bool screenshot = false;       // Meta "screenshot"
};

StepOutline OutlineOf(const domain::Step& step);
// The outline of item `k` of `chunk`: kept by a packed chunk, read from
// the step of a plain one.
StepOutline OutlineAt(const ListChunk<domain::Step>& chunk, std::size_t k);
// Whether some step of `chunk` may be of turn `turn_id`: false only for a
// packed chunk whose steps are all of other turns.
bool MayHoldTurn(const ListChunk<domain::Step>& chunk, std::string_view turn_id);

// Calls `visit(begin, end)` with the index range of each chunk of `steps`
// (a SharedList, a ChunkedList) that may hold a step of turn `turn_id`, in
// order: the packed chunks that hold none are passed unread. `visit` may
// change the steps of its range.
template <class List, class Visit>
void ForEachChunkOfTurn(const List& steps, std::string_view turn_id, Visit&& visit) {
  for (std::size_t begin = 0; begin < steps.size(); begin += zarvo::base::kListChunk) {
    if (!MayHoldTurn(*steps.ChunkData()[begin / zarvo::base::kListChunk], turn_id)) continue;
    visit(begin, std::min(steps.size(), begin + zarvo::base::kListChunk));
  }
}

// What a walk over every turn record reads of one: views into the record
// or into its packed chunk, valid while the chunk lives.
struct TurnOutline {
  std::string_view id;
  std::string_view role;
};

TurnOutline OutlineAt(const ListChunk<domain::Turn>& chunk, std::size_t k);

// The outline of item `i` of a chunked list of steps or turn records (a
// SharedList, a ChunkedList).
template <class List>
requires requires(const List& l) { l.ChunkData(); }
auto OutlineAt(const List& list, std::size_t i) {
  return OutlineAt(*list.ChunkData()[i / zarvo::base::kListChunk], i % zarvo::base::kListChunk);
}

// The index of the first turn record of `turns` with id `id`, found through
// the outlines; none when no record has it.
template <class List>
std::optional<std::size_t> TurnIndexByID(const List& turns, std::string_view id) {
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (OutlineAt(turns, i).id == id) return i;
  }
  return std::nullopt;
}

}  // namespace quillnest::agent::session
