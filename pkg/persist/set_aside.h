// Keeping a document that could not be read: its owner moves it out of the
// way before its first save, so that the save does not destroy what a
// person may still recover by hand.
#pragma once

#include <string>
#include <string_view>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

// Renames the document `name` of a file store to "<name>.json.<suffix>"
// beside it (no longer a document of the store); success when there is no
// such file. A store that keeps no files cannot set a document aside: the
// error says so, and the owner must not overwrite the document.
Status SetAside(Persist& store, std::string_view name, std::string_view suffix);

// What an owner does with a document it failed to load, so that its next
// save never destroys state a person may still recover.
//
// After a load that failed other than by not-found, `AfterLoad` keeps the
// document's bytes as "<name>.unreadable-<UTC time>" beside it (a file
// store renames the file; any other store copies the stored text into a
// document of that name), before anything writes the document. When even
// its bytes cannot be read, `MayWrite` refuses every write until a later
// load succeeds (in practice: a restart that reads it). Not thread-safe:
// the owner calls it under the lock that orders its loads and saves.
class UnreadableGuard {
 public:
  // Records the outcome of loading `name`. Returns where the bytes were
  // kept, or an empty text when there was nothing to keep; an error when
  // they could not be kept (writes are then refused).
  Result<std::string> AfterLoad(Persist& store, std::string_view name, const Status& loaded);
  // Success while the document may be written.
  Status MayWrite() const;

 private:
  std::string refused_;  // why writes are refused; empty while they are not
};

}  // namespace quillnest::persist
