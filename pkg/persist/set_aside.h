// Keeping a document that could not be read: its owner moves it out of the
// way before its first save, so that the save does not destroy what a
// person may still recover by hand.
#pragma once

#include <string_view>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

// Renames the document `name` of a file store to "<name>.json.<suffix>"
// beside it (no longer a document of the store); success when there is no
// such file. A store that keeps no files cannot set a document aside: the
// error says so, and the owner must not overwrite the document.
Status SetAside(Persist& store, std::string_view name, std::string_view suffix);

}  // namespace quillnest::persist
