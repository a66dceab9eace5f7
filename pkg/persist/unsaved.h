// What the program could not save when its owners last tried: a store's
// owner whose final save fails records it under its own name, and clears
// it once a save succeeds again. The program reads the list as it exits,
// so that state lost at stop is reported and the exit status says so.
// Beside it, whether the data folder takes writes at all, which the page
// shows while it does not. Every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"

namespace quillnest::persist {

// Records (or replaces) the failed save of `owner`.
void RecordUnsaved(std::string_view owner, const zarvo::base::Error& err);
// The final save of `owner` as it stops: a failure is recorded, a success
// clears what an earlier one recorded. Gives `saved` back.
zarvo::base::Status NoteFinalSave(std::string_view owner, zarvo::base::Status saved);
// Forgets `owner`'s failed save.
void ClearUnsaved(std::string_view owner);
// Forgets `owner` for good: an owner whose state is gone by design (an
// agent whose creation was taken back), whose failed saves, already made
// or still to come as it ends, lose nothing. Owner names are never used
// again, so the set this keeps grows only with such owners.
void DropOwner(std::string_view owner);
// Each owner with its error text, in owner order.
std::vector<std::pair<std::string, std::string>> Unsaved();

// Reports a document write into the data folder: a failed one is kept as
// the folder's refusal until a later write goes through. The data folder's
// file store reports every save.
void NoteDataFolderWrite(const zarvo::base::Status& written);
// The error text of that refusal; empty while the data folder takes writes.
std::string DataFolderRefusal();
// Calls `changed` each time the data folder starts to refuse writes and
// each time it takes them again, on the thread of the write that showed it,
// after this list's lock is released; it must return at once (the writer
// may hold locks of its own). The returned function ends the watch; a call
// under way as it ends may still finish.
std::function<void()> WatchDataFolder(std::function<void()> changed);

}  // namespace quillnest::persist
