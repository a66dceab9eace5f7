// The records the project actor keeps in its document store: the
// configuration record (<actor id>.rconfig), the UI-state record
// (<actor id>.ropen) and the legacy state the migration reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/domain/gen/card.h"
#include "pkg/domain/gen/desktop.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::project {

struct ConfigCard {
  std::vector<domain::RootDirEntry> Roots;
  std::vector<domain::CardRef> MountedCardRefs;
  bool NoGitMode = false;
  std::vector<std::string> ProtectedFiles;
  std::optional<std::map<std::string, std::vector<std::string>>> ProtectedFilesByWorktree;
  std::vector<std::string> DefaultExtraBundleIDs;
};
ZARVO_RECORD_DECLARE(ConfigCard);

struct UIStateCard {
  std::vector<std::string> OpenCards;
  std::vector<std::string> Starred;
};
ZARVO_RECORD_DECLARE(UIStateCard);

// The state older releases kept under the bare actor id and in state.json.
struct PersistState {
  std::optional<std::vector<domain::RootDirEntry>> Roots;
  std::vector<domain::CardRef> MountedCardRefs;
  bool NoGitMode = false;
};
ZARVO_RECORD_DECLARE(PersistState);

}  // namespace quillnest::project
