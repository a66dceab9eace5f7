// The core's identity, meta folder paths, card sources and the sweep of
// unfinished writes.
#include "pkg/actor/project/core/core.h"

#include <filesystem>
#include <utility>

#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/replace_file.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace fs = std::filesystem;

// The hooks' interfaces are declared with the core, so their key functions
// (and with them the classes' type information) belong to its library.
WorktreeHooks::~WorktreeHooks() = default;
ExternalCardProvider::~ExternalCardProvider() = default;

CardHooks::~CardHooks() = default;
std::vector<ExternalCardProviderPtr> CardHooks::Sources(std::string_view) { return {}; }
ExternalCardProviderPtr CardHooks::Builtin() { return nullptr; }
void CardHooks::Seed(cards::CardStore&, bool) {}
cards::CardFileOpsPtr CardHooks::FileOps(cards::CardFileOpsPtr real) { return real; }

bool IsWorkspaceCardStorePath(std::string_view path, std::string_view system_project_dir) {
  if (system_project_dir.empty()) return false;
  return CleanPath(path) == CleanPath(system_project_dir);
}

Core::Core(std::string project_dir, std::optional<bool> system_flag, Options options)
    : initial_path_(std::move(project_dir)), options_(std::move(options)) {
  if (options_.cards) external_providers_ = options_.cards->Sources(initial_path_);
  if (system_flag) {
    workspace_cards_ = *system_flag;
    workspace_cards_set_ = true;
  } else {
    workspace_cards_ = IsWorkspaceCardStorePath(initial_path_, options_.system_project_dir);
  }
  cards::FSCardStoreOptions store_options;
  if (options_.cards) store_options.ops = options_.cards->FileOps(std::move(store_options.ops));
  store_ = std::make_shared<cards::FSCardStore>(cards::ProjectWikiDir(initial_path_, workspace_cards_),
                                                std::move(store_options));
  if (workspace_cards_ && options_.cards) {
    if (ExternalCardProviderPtr builtin = options_.cards->Builtin()) {
      external_providers_.insert(external_providers_.begin(), std::move(builtin));
    }
  }
}

Core::~Core() = default;

std::string Core::MetaDir() const { return cards::ProjectMetaDir(initial_path_, workspace_cards_); }

std::string Core::StatePath() const { return (fs::path(MetaDir()) / std::string(kStateFile)).string(); }

std::string Core::GraphsPath() const { return (fs::path(MetaDir()) / std::string(kGraphsFile)).string(); }

std::string Core::OpenCardsPath() const { return (fs::path(MetaDir()) / std::string(kOpenCardsFile)).string(); }

std::string Core::ProtectedFilesPath() const {
  return (fs::path(MetaDir()) / std::string(kProtectedFilesFile)).string();
}

std::vector<std::string> Core::CardSourcePrefixes() const {
  std::vector<std::string> out;
  for (const ExternalCardProviderPtr& p : external_providers_) {
    if (p) out.emplace_back(p->Prefix());
  }
  return out;
}

cards::CardStore* Core::CardStore() const { return store_.get(); }

void Core::SweepWriteTemps(const std::vector<domain::RootDirEntry>& roots) {
  for (const domain::RootDirEntry& r : roots) {
    const std::size_t removed = fileops::SweepReplaceTemps(r.Path, FencedBelow(r.Path));
    if (removed > 0) {
      logger_->Info(msg::kLogSweptTemps, {"root", r.Path, "files", static_cast<std::int64_t>(removed)});
    }
  }
}

std::string Core::NowRFC3339() const { return clock_->Now().UTC().FormatRFC3339Nano(); }

}  // namespace quillnest::project
