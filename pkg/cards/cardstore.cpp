// The card store's fixed values and the project's wiki folder.
#include "pkg/cards/cardstore.h"

#include <filesystem>

namespace quillnest::cards {

// The object is allocated and never deleted, so the reference stays valid even for code that runs
// while other statics are being destroyed.
const zarvo::base::Error& ErrCardNotFound = *new zarvo::base::Error{std::string(msg::kCardNotFound)};

CardStore::~CardStore() = default;

std::string ProjectMetaDir(std::string_view project_dir, bool system_meta_project) {
  std::filesystem::path dir{std::string(project_dir)};
  if (!system_meta_project) dir /= std::string(kMetaDirName);
  return dir.string();
}

// For "/p" this gives "/p/.vadaduvaz/wiki", and for the system meta project "/p/wiki" (with the
// platform's separators).
std::string ProjectWikiDir(std::string_view project_dir, bool system_meta_project) {
  return (std::filesystem::path(ProjectMetaDir(project_dir, system_meta_project)) / std::string(kWikiDirName)).string();
}

}  // namespace quillnest::cards
