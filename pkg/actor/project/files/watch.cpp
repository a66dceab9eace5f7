// The project's file watcher: each root folder itself, the meta folder's
// whole subtree and, on demand, the folders a page asked for (a folder
// itself, or the one a single file lies in). Changes pass an ignore filter and a per-path debounce read from the
// runtime's clock, and are published as "file_changed" with the path
// relative to the project root. A folder whose entries change faster than
// a client can take them one by one (a checkout, a build) has its first
// changes of each window told one by one and the rest as one "folder"
// event at the window's end, so a burst of a thousand files costs a page a
// few dozen events instead of a thousand.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "pkg/actor/project/core/call_table.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/fileops/dir_watcher.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/files/files_wing.h"
#include "pkg/actor/project/core/registration.h"
#include "wendrel/actor/logger.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDebounceNanos = 100'000'000;
// Changes of one folder told one by one in a debounce window.
constexpr int kFolderBurstLimit = 20;
// Folders whose windows are kept before the ended ones are let go.
constexpr std::size_t kFolderBurstsKept = 1024;

bool IgnoredWatchName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == ".git" || name == "node_modules" || name == "vendor" || name == "dist" || name == "build";
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds `dir` and every folder below it but the ignored ones (with their
// subtrees); links are not entered.
zb::Status AddTree(fileops::DirWatcher& w, const std::string& dir) {
  if (zb::Status st = w.Add(dir); !st) return st;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return zb::Fail(zb::Errorf("read {}: {}", dir, ec.message()));
  for (const fs::directory_entry& e : it) {
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    if (IgnoredWatchName(e.path().filename().string())) continue;
    if (zb::Status st = AddTree(w, e.path().string()); !st) return st;
  }
  return {};
}

}  // namespace

bool FilesWing::IsIgnoredWatchPath(const std::string& path) {
  const std::string cleaned = CleanPath(path);
  std::size_t start = 0;
  while (start <= cleaned.size()) {
    std::size_t slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    if (IgnoredWatchName(cleaned.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

bool FilesWing::IsRootOrMetaWatchPath(const std::string& path, bool root_only) {
  Result<ConfigCard> card = core_.ConfigSnapshot();
  if (!card) return false;
  const std::string cleaned = CleanPath(path);
  for (const domain::RootDirEntry& r : card->Roots) {
    const std::string root = CleanPath(r.Path);
    if (cleaned == root) return true;
    if (root_only) continue;
    const std::string meta = root + "/" + std::string(cards::kMetaDirName);
    if (cleaned == meta || cleaned.starts_with(meta + "/")) return true;
  }
  return false;
}

std::string FilesWing::ProjectEventPath(const std::string& path) {
  const std::string cleaned = CleanPath(path);
  if (Result<ConfigCard> card = core_.ConfigSnapshot(); card) {
    for (const domain::RootDirEntry& r : card->Roots) {
      const std::string root = CleanPath(r.Path);
      if (cleaned.size() > root.size() + 1 && cleaned.starts_with(root + "/")) return cleaned.substr(root.size() + 1);
    }
  }
  return cleaned;
}

void FilesWing::OnWatchEvent(const wa::ContextPtr& ctx, const fileops::WatchEvent& e) {
  // Only names inside the project are ignored: a root may itself lie below
  // a folder of such a name (a checkout under "build/").
  if (e.overflow || IsIgnoredWatchPath(ProjectEventPath(e.path))) return;
  if (e.create && IsDir(e.path)) {
    // A new folder is no change of its own; in the meta folder its files
    // are watched from now on.
    if (IsRootOrMetaWatchPath(e.path, false) && !IsRootOrMetaWatchPath(e.path, true)) {
      std::shared_ptr<fileops::DirWatcher> w;
      {
        std::lock_guard lk(file_watcher_mu_);
        w = file_watcher_;
      }
      if (w) (void)AddTree(*w, e.path);
    }
    return;
  }
  const std::string kind = fileops::WatchEventKind(e);
  if (kind.empty()) return;
  const std::string path = ProjectEventPath(e.path);
  const std::int64_t now = core_.clock_->Now().UnixNano();
  {
    std::lock_guard lk(file_watcher_mu_);
    auto [it, fresh] = last_file_event_.try_emplace(path, now);
    if (!fresh) {
      if (now - it->second < kDebounceNanos) return;
      it->second = now;
    }
  }
  if (HoldInBurst(ctx, e.path, now)) return;
  (void)ctx->EmitEvent(kEventFileChanged, domain::ProjectFileChangedEvent{path, kind});
}

bool FilesWing::HoldInBurst(const wa::ContextPtr& ctx, const std::string& changed, std::int64_t now) {
  const std::string folder = CleanPath(fs::path(CleanPath(changed)).parent_path().string());
  std::int64_t due = 0;
  {
    std::lock_guard lk(bursts_->mu);
    auto& by_folder = bursts_->by_folder;
    if (by_folder.size() >= kFolderBurstsKept) {
      std::erase_if(by_folder,
                    [now](const auto& b) { return !b.second.held && now - b.second.start >= kDebounceNanos; });
    }
    FolderBurst& b = by_folder[folder];
    if (!b.held && now - b.start >= kDebounceNanos) b = FolderBurst{now, 0, false};
    if (++b.count <= kFolderBurstLimit) return false;
    if (b.held) return true;
    b.held = true;
    due = b.start + kDebounceNanos - now;
  }
  // A root folder is "" to the client, as its paths are relative to it.
  const std::string told = IsRootOrMetaWatchPath(folder, true) ? std::string() : ProjectEventPath(folder);
  std::shared_ptr<FolderBursts> bursts = bursts_;
  (void)core_.clock_->AfterFunc(std::chrono::nanoseconds(due), [bursts, ctx, folder, told] {
    {
      std::lock_guard lk(bursts->mu);
      // The next change after the window opens a new one.
      bursts->by_folder.erase(folder);
    }
    (void)ctx->EmitEvent(kEventFileChanged, domain::ProjectFileChangedEvent{told, std::string(kFileChangedFolder)});
  });
  return true;
}

Status FilesWing::StartFileWatcher(const wa::ContextPtr& ctx) {
  Result<ConfigCard> card = core_.ConfigSnapshot();
  if (!card) return zb::Fail(card.error());
  if (card->Roots.empty()) return {};
  Result<std::shared_ptr<fileops::DirWatcher>> w =
      fileops::DirWatcher::Start([this, ctx](const fileops::WatchEvent& e) { OnWatchEvent(ctx, e); });
  if (!w) return zb::Fail(w.error());
  for (const domain::RootDirEntry& r : card->Roots) {
    if (zb::Status st = (*w)->Add(r.Path); !st) {
      (*w)->Close();
      return zb::Fail(zb::Error::Wrap(fmt::format("watch root {}: {}", r.Path, st.error().Text()), st.error()));
    }
    const std::string meta = (fs::path(r.Path) / std::string(cards::kMetaDirName)).string();
    if (!IsDir(meta)) continue;
    if (zb::Status st = AddTree(**w, meta); !st) {
      (*w)->Close();
      return zb::Fail(zb::Error::Wrap(fmt::format("watch {} subtree: {}", meta, st.error().Text()), st.error()));
    }
  }
  std::lock_guard lk(file_watcher_mu_);
  file_watcher_ = std::move(*w);
  dyn_watch_refs_.clear();
  return {};
}

void FilesWing::StopFileWatcher() {
  std::shared_ptr<fileops::DirWatcher> w;
  {
    std::lock_guard lk(file_watcher_mu_);
    w = std::move(file_watcher_);
    file_watcher_.reset();
    dyn_watch_refs_.clear();
  }
  if (w) w->Close();
}

Status FilesWing::WatchFile(const wa::PureContextPtr& ctx, const domain::ProjectWatchFileReq& req) {
  if (req.Path.empty()) return zb::Fail(zb::Error(std::string(msg::kWatchPathRequired)));
  Result<std::string> resolved = core_.ResolveBrowsePathFor(CallerID(ctx), req.Path, false);
  if (!resolved) return zb::Fail(resolved.error());
  // A folder's path watches its own entries (a page's open folder), a
  // file's path the folder it lies in.
  const std::string target = CleanPath(*resolved);
  const std::string dir = IsDir(target) ? target : CleanPath(fs::path(target).parent_path().string());
  // Never reported, or watched already.
  if (IsIgnoredWatchPath(ProjectEventPath(dir)) || IsRootOrMetaWatchPath(dir, false)) return {};
  if (req.Remove) {
    std::shared_ptr<fileops::DirWatcher> w;
    {
      std::lock_guard lk(file_watcher_mu_);
      auto it = dyn_watch_refs_.find(dir);
      if (it != dyn_watch_refs_.end() && it->second >= 2) {
        --it->second;
        return {};
      }
      if (it != dyn_watch_refs_.end()) dyn_watch_refs_.erase(it);
      w = file_watcher_;
    }
    if (w) w->Remove(dir);
    return {};
  }
  std::shared_ptr<fileops::DirWatcher> w;
  {
    std::lock_guard lk(file_watcher_mu_);
    w = file_watcher_;
  }
  if (!w) return zb::Fail(zb::Error(std::string(msg::kWatchNotRunning)));
  if (zb::Status st = w->Add(dir); !st) return zb::Fail(WrapError(msg::kWatchFailed, st.error()));
  std::lock_guard lk(file_watcher_mu_);
  ++dyn_watch_refs_[dir];
  return {};
}

void FilesWing::AppendWatchHandlers(std::vector<Registration>& out) {
  using wa::PureContextPtr;
  out.push_back(
      {kCallWatchFile,
       [this](const PureContextPtr& c, domain::ProjectWatchFileReq r) { return WatchFile(c, r); },
       {wa::WithDescription(
            "Add (Remove=false) or drop (Remove=true) an on-demand watch for a single file or folder. The file "
            "watcher only watches the .vadaduvaz subtree plus on-demand files; UI surfaces that need file_changed "
            "events for a file outside it (e.g. an open file viewer) must call this with the file's path, and for "
            "the entries of a folder (e.g. an open folder of a file tree) with the folder's path. A file's parent "
            "directory, or the folder itself, is watched and shared between viewers, so add and remove calls must "
            "be paired."),
        wa::WithParams({{"path", "File or folder path (project-relative or absolute) whose changes should be watched."},
                        {"remove", "true to drop a previously added watch."}})}});
}

}  // namespace quillnest::project
