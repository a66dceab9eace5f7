// The core's identity, meta folder paths, card sources and the sweep of
// unfinished writes and imports.
#include "pkg/actor/project/core/core.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "pkg/cards/cardstore.h"
#include "pkg/cards/cardstore_fs.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/own_temp.h"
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
  // A project folder the user removed is not made again by a card.
  store_options.home = initial_path_;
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

namespace {

std::optional<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// The "info/exclude" file of the repository that holds `dir`, found as git
// finds it: the nearest ".git" above, a folder or a file naming the
// folder, and for a linked worktree the common folder it names.
std::optional<fs::path> ExcludeFileFor(const std::string& dir) {
  std::error_code ec;
  for (fs::path at = fs::path(dir); !at.empty(); at = at.parent_path()) {
    const fs::path dot_git = at / ".git";
    const fs::file_status st = fs::symlink_status(dot_git, ec);
    if (fs::is_directory(st)) return dot_git / "info" / "exclude";
    if (fs::is_regular_file(st)) {
      const std::optional<std::string> text = ReadText(dot_git);
      const std::string line = text ? FirstLine(*text) : std::string();
      if (!line.starts_with("gitdir: ")) return std::nullopt;
      fs::path git_dir = line.substr(8);
      if (git_dir.is_relative()) git_dir = at / git_dir;
      if (const std::optional<std::string> common = ReadText(git_dir / "commondir")) {
        fs::path c = FirstLine(*common);
        git_dir = c.is_relative() ? git_dir / c : c;
      }
      return git_dir / "info" / "exclude";
    }
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

// Adds the program's staged names to the repository's own ignore list,
// which is the clone's alone (never committed or shared); an existing
// list is kept as it is, the line added once.
void IgnoreOwnTemps(const std::string& root, const wendrel::actor::LoggerPtr& logger) {
  const std::optional<fs::path> exclude = ExcludeFileFor(root);
  if (!exclude) return;
  std::string text = ReadText(*exclude).value_or("");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == fileops::kOwnTempIgnorePattern) return;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fmt::format("{}\n", fileops::kOwnTempIgnorePattern);
  std::error_code ec;
  fs::create_directories(exclude->parent_path(), ec);
  if (Status st = fileops::ReplaceFile(exclude->string(), text, 0644); !st) {
    logger->Warn(msg::kLogIgnoreTempsFailed, {"file", exclude->string(), "error", st.error().Text()});
  }
}

// Removes the archive transfers' temporary files that a kill left named in
// the system's temporary folder. They are made without a name, or named
// only for the moment between their creation and its removal, so one that
// has stood a minute is a leftover, whichever copy of the program made it.
std::size_t SweepTransferLeftovers() {
  constexpr auto kNamedAtMost = std::chrono::minutes(1);
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(msg::kTempPrefix) || !name.ends_with(msg::kTempSuffix)) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    const fs::file_time_type written = it->last_write_time(sec);
    if (sec || fs::file_time_type::clock::now() - written < kNamedAtMost) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

}  // namespace

void Core::SweepWriteTemps(const std::vector<domain::RootDirEntry>& roots) {
  if (const std::size_t removed = SweepTransferLeftovers(); removed > 0) {
    logger_->Info(msg::kLogSweptTemps, {"root", "temporary folder", "files", static_cast<std::int64_t>(removed)});
  }
  for (const domain::RootDirEntry& r : roots) {
    IgnoreOwnTemps(r.Path, logger_);
    const std::size_t removed = fileops::SweepOwnLeftovers(r.Path, FencedBelow(r.Path));
    if (removed > 0) {
      logger_->Info(msg::kLogSweptTemps, {"root", r.Path, "files", static_cast<std::int64_t>(removed)});
    }
  }
}

std::string Core::NowRFC3339() const { return clock_->Now().UTC().FormatRFC3339Nano(); }

}  // namespace quillnest::project
