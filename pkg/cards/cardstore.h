// The card store a project holds, its fixed texts, and where a project keeps
// its wiki folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cards/cardstore_data.h"
#include "zarvo/base/error.h"

namespace quillnest::cards {

// The one value Get answers, unwrapped, for a card that has no file;
// callers recognise it with Is().
extern const zarvo::base::Error& ErrCardNotFound;  // "card not found"

namespace msg {
inline constexpr std::string_view kCardNotFound = "card not found";
inline constexpr std::string_view kRead = "cardstore: read {}: {}";
inline constexpr std::string_view kMkdirWiki = "cardstore: mkdir wiki dir: {}";
inline constexpr std::string_view kGlob = "cardstore: glob: {}";
inline constexpr std::string_view kCreateWikiDir = "cardstore: create wiki dir: {}";
// The store's home folder (a project's), removed by the user.
inline constexpr std::string_view kHomeGone =
    "cardstore: the folder {} is gone; it is not made again: restore it or remove the project";
// File base name, stored id (quoted), id being saved (quoted).
inline constexpr std::string_view kAlreadyStores =
    "cardstore: {} already stores card {}; refusing to overwrite with {}";
inline constexpr std::string_view kWrite = "cardstore: write {}: {}";
inline constexpr std::string_view kRemove = "cardstore: remove {}: {}";
inline constexpr std::string_view kRemoveLegacy = "cardstore: remove legacy {}: {}";
// The steps of an atomic write, wrapped in kWrite.
inline constexpr std::string_view kCreateTemp = "create temp: {}";
inline constexpr std::string_view kWriteTemp = "write temp: {}";
inline constexpr std::string_view kCloseTemp = "close temp: {}";
inline constexpr std::string_view kChmodTemp = "chmod temp: {}";
inline constexpr std::string_view kRenameTemp = "rename: {}";
// Failures that another process holding a file open causes on Windows; the
// store waits them out.
inline constexpr std::string_view kBusyFile = "being used by another process";
inline constexpr std::string_view kAccessDenied = "Access is denied";
// Reasons handed to the invalidation callback.
inline constexpr std::string_view kInvalidateBulk = "bulk";
inline constexpr std::string_view kInvalidateExternal = "external";
}  // namespace msg

// A project's cards. Records handed out are copies. Save writes the card's
// Raw text (normalised as the format requires, and stored back into Raw)
// under the name its Title gives; callers prepare the text with the writers
// of the card format.
class CardStore {
 public:
  virtual ~CardStore();
  // Deleting a card that has no file succeeds.
  virtual zarvo::base::Status Delete(std::string_view id) = 0;
  virtual zarvo::base::Result<CardRecord> Get(std::string_view id) = 0;
  virtual zarvo::base::Result<std::vector<CardRecord>> List() = 0;
  virtual zarvo::base::Status Save(CardRecord& card) = 0;
};

// Where a project keeps its cards: the meta folder inside the project folder
// (for the system meta project, that folder itself) joined with "wiki".
inline constexpr std::string_view kMetaDirName = ".vadaduvaz";
inline constexpr std::string_view kWikiDirName = "wiki";
std::string ProjectMetaDir(std::string_view project_dir, bool system_meta_project);
std::string ProjectWikiDir(std::string_view project_dir, bool system_meta_project);

}  // namespace quillnest::cards
