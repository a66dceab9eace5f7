// Path resolution and the worktree guard of the file calls.
//
// Containment is decided twice: by the text (a path inside a root is the
// root followed by "/") and on disk (the deepest existing ancestor resolved
// through its links, as util::PathWithin does), so a link inside a root or
// a worktree that leads out of it is outside.
//
// Looking is bounded as changing is: a path outside the caller's roots (its
// worktree, for a bound caller) is refused unless an agent's call carries
// the user's confirmation for it, the same "Confirm" mark a write outside
// the roots carries. Whatever the caller, no path reaches into a
// repository's .git or a project's metadata folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/actor/project/core/file_util.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/config/config.h"
#include "pkg/policy/roles.h"
#include "pkg/util/path.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

const zb::Error& ErrBindingNotActive = *new zb::Error{std::string(msg::kBindingNotActive)};

namespace {

bool LexicallyWithin(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Within both by text and on disk.
bool Within(const std::string& path, const std::string& root) {
  return LexicallyWithin(path, root) && util::PathWithin(path, root);
}

// "~" and "~/..." name the home folder, as a user writing them means, and
// are then judged like any other absolute path (outside the roots, as a
// rule). Read by the one reading the agent's permission step makes of the
// same path, so that what it judged is what is reached.
std::string ExpandHome(std::string_view path) { return util::ExpandUserPath(path, util::HomeFolder()); }

// The path joined to the working folder when relative, cleaned.
zb::Result<std::string> MakeAbsolute(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return zb::Fail(zb::Errorf("getwd: {}", std::strerror(errno)));
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

zb::Error Formatted(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether an element of `path` is `name`, letter case ignored (a folder
// that ignores case would take ".GIT" for ".git").
bool HasElement(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (SameName(path.substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

// The path as the file system reaches it: the existing part resolved
// through its links.
std::string OnDisk(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

bool ConfirmStands(const wendrel::actor::PureContextPtr& ctx, bool confirm) {
  if (!confirm) return false;
  if (!ctx) return true;
  const wendrel::id::Identity who = ctx->Identity();
  // The program's own calls carry no identity; an agent's carries the mark
  // only once its user confirmed. An account's own never widens its reach.
  return who.IsZero() || who.Role.Text() == policy::kRoleAgent;
}

bool ProgramCaller(const wendrel::actor::PureContextPtr& ctx) {
  return ctx && ctx->Identity().Role.Text() == policy::kRoleSystem;
}

zb::Error Core::OutsideCallerRoots(std::string_view caller_id, std::string_view path) {
  std::string roots;
  for (const domain::RootDirEntry& r : EffectiveRoots(caller_id)) {
    if (r.Path.empty()) continue;
    if (!roots.empty()) roots += ", ";
    roots += zb::Quote(r.Path);
  }
  if (roots.empty()) roots = "(none)";
  return zb::Error::Wrap(fmt::format(msg::kOutsideCallerRoots, zb::Quote(path), roots), ErrOutsideRoots);
}

Status Core::GuardFencedPath(const std::string& path) {
  const std::string real = OnDisk(path);
  for (const std::string* p : {&path, &real}) {
    if (HasElement(*p, ".git")) return zb::Fail(zb::Error(fmt::format(msg::kGitFolderRefused, zb::Quote(path))));
    if (HasElement(*p, cards::kMetaDirName)) {
      return zb::Fail(zb::Error(fmt::format(msg::kMetaFolderRefused, zb::Quote(path))));
    }
  }
  const std::string meta = CleanPath(MetaDir());
  if (!meta.empty() && meta != "/" && (LexicallyWithin(path, meta) || util::PathWithin(path, meta))) {
    return zb::Fail(zb::Error(fmt::format(msg::kMetaFolderRefused, zb::Quote(path))));
  }
  return {};
}

Result<std::pair<std::string, std::string>> Core::ResolvePathFor(std::string_view caller_id, std::string_view path) {
  const std::vector<domain::RootDirEntry> roots = EffectiveRoots(caller_id);
  if (roots.empty()) return zb::Fail(zb::Error(std::string(msg::kNoRoots)));
  const std::string cleaned = CleanPath(path);
  for (const domain::RootDirEntry& r : roots) {
    if (r.Name.empty()) continue;
    if (cleaned == r.Name) return std::pair{r.Path, std::string(".")};
    if (cleaned.starts_with(r.Name + "/")) return std::pair{r.Path, cleaned.substr(r.Name.size() + 1)};
  }
  if (!cleaned.starts_with('/')) return std::pair{roots.front().Path, cleaned};
  for (const domain::RootDirEntry& r : roots) {
    Result<std::string> root = MakeAbsolute(r.Path);
    if (!root || r.Path.empty()) continue;
    if (!Within(cleaned, *root)) continue;
    std::string rel = cleaned == *root ? "." : cleaned.substr(*root == "/" ? 1 : root->size() + 1);
    return std::pair{r.Path, std::move(rel)};
  }
  return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", ErrOutsideRoots.Text(), zb::Quote(path)), ErrOutsideRoots));
}

Result<std::string> Core::SafeJoin(const std::string& root, const std::string& rel, bool allow_outside) {
  Result<std::string> joined = MakeAbsolute(root + "/" + rel);
  if (!joined) return zb::Fail(Formatted(msg::kResolvePath, joined.error()));
  Result<std::string> abs_root = MakeAbsolute(root);
  if (!abs_root) return zb::Fail(Formatted(msg::kResolveRoot, abs_root.error()));
  if (Within(*joined, *abs_root) || allow_outside) return joined;
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return zb::Fail(card.error());
  for (const domain::RootDirEntry& r : card->Roots) {
    if (r.Path.empty()) continue;
    Result<std::string> other = MakeAbsolute(r.Path);
    if (other && Within(*joined, *other)) return joined;
  }
  return zb::Fail(zb::Error(fmt::format(msg::kPathEscapesRoot, zb::Quote(rel), zb::Quote(root))));
}

Result<std::string> Core::ResolveContainedWorktree(const std::string& worktree, std::string_view path) {
  std::string cleaned = CleanPath(path);
  if (!cleaned.starts_with('/')) cleaned = CleanPath(worktree + "/" + cleaned);
  if (Within(cleaned, CleanPath(worktree))) return cleaned;
  return zb::Fail(zb::Error(fmt::format(msg::kWorktreeEscape, zb::Quote(path))));
}

Result<std::optional<util::AgentCommand>> Core::AgentCommandFor(const wendrel::actor::PureContextPtr& ctx,
                                                                std::string_view caller_id, bool confirm,
                                                                const std::vector<std::string>& approved) {
  if (!ctx || ctx->Identity().Role.Text() != policy::kRoleAgent) return std::optional<util::AgentCommand>();
  util::AgentReach reach;
  reach.key = std::string(caller_id);
  for (const domain::RootDirEntry& r : EffectiveRoots(caller_id)) {
    if (!r.Path.empty()) reach.roots.push_back(r.Path);
  }
  if (ConfirmStands(ctx, confirm)) reach.approved = approved;
  const config::Config settings = config::Get();
  reach.extra_read = settings.AgentReadPaths;
  reach.hidden.push_back(config::ResolveDataDir(settings.DataDir));
  const std::string data_dir = CleanPath(fs::path(options_.system_project_dir).parent_path().string());
  if (!data_dir.empty() && data_dir != "/" && data_dir != ".") reach.hidden.push_back(data_dir);
  Result<util::AgentCommand> command = util::ConfineAgentCommand(reach);
  if (!command) return zb::Fail(command.error());
  return std::optional<util::AgentCommand>(std::move(*command));
}

Status Core::GuardDataFolder(const std::string& path) {
  if (options_.system_project_dir.empty()) return {};
  const std::string data_dir = CleanPath(fs::path(options_.system_project_dir).parent_path().string());
  if (data_dir.empty() || data_dir == "/" || data_dir == ".") return {};
  if (!util::PathWithin(path, data_dir)) return {};
  {
    std::shared_lock lk(tables_.worktree_parent_mu);
    for (const auto& [id, w] : tables_.worktrees) {
      if (!w.Path.empty() && util::PathWithin(path, w.Path)) return {};
    }
  }
  return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", ErrOutsideRoots.Text(), zb::Quote(path)), ErrOutsideRoots));
}

std::vector<std::string> Core::FencedBelow(const std::string& dir) {
  std::vector<std::string> fences;
  std::error_code ec;
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec) return {};
  const std::string d = CleanPath(real_dir.string());
  // The walk joins names to `dir` as given; a fence is written the same way.
  auto fence = [&](const std::string& folder, bool inside_too) {
    std::error_code e;
    const fs::path real = fs::weakly_canonical(folder, e);
    if (e) return;
    const std::string f = CleanPath(real.string());
    if (f == d) {
      if (inside_too) fences.push_back(CleanPath(dir));
      return;
    }
    if (!LexicallyWithin(f, d)) return;
    fences.push_back(CleanPath(dir + "/" + f.substr(d == "/" ? 1 : d.size() + 1)));
  };
  if (!options_.system_project_dir.empty()) {
    fence(CleanPath(fs::path(options_.system_project_dir).parent_path().string()), false);
  }
  // The metadata folders, the project's own and each root's.
  fence(MetaDir(), false);
  if (Result<ConfigCard> card = ConfigSnapshot()) {
    for (const domain::RootDirEntry& r : card->Roots) {
      if (!r.Path.empty()) fence(r.Path + "/" + std::string(cards::kMetaDirName), false);
    }
  }
  return fences;
}

Result<std::string> Core::ResolveAbsolutePathConfirmFor(std::string_view caller_id, std::string_view given,
                                                        bool confirm) {
  const std::string expanded = ExpandHome(given);
  const std::string_view path = expanded;
  Binding b = tables_.Classify(caller_id);
  if (b.cls == BindingClass::kBoundActive) {
    Result<std::string> contained = ResolveContainedWorktree(b.path, path);
    if (!contained) return contained;
    if (Status st = GuardDataFolder(*contained); !st) return zb::Fail(st.error());
    if (Status st = GuardFencedPath(*contained); !st) return zb::Fail(st.error());
    return contained;
  }
  if (b.cls == BindingClass::kBoundInactive) return zb::Fail(ErrBindingNotActive);
  Result<std::string> out;
  Result<std::pair<std::string, std::string>> split = ResolvePathFor(caller_id, path);
  if (split) {
    out = SafeJoin(split->first, split->second, confirm);
  } else if (confirm && split.error().Is(ErrOutsideRoots) && CleanPath(path).starts_with('/')) {
    out = MakeAbsolute(path);
  } else {
    return zb::Fail(split.error());
  }
  if (!out) return out;
  if (Status st = GuardDataFolder(*out); !st) return zb::Fail(st.error());
  if (Status st = GuardFencedPath(*out); !st) return zb::Fail(st.error());
  return out;
}

Result<std::string> Core::ResolveBrowsePathFor(std::string_view caller_id, std::string_view given, bool confirmed,
                                               bool program) {
  const std::string expanded = ExpandHome(given);
  const std::string_view path = expanded;
  Result<std::string> out;
  const std::string cleaned = CleanPath(path);
  Binding b = tables_.Classify(caller_id);
  std::string tree;
  if (program && b.cls == BindingClass::kUnbound && cleaned.starts_with('/')) {
    std::shared_lock lk(tables_.worktree_parent_mu);
    for (const auto& [id, w] : tables_.worktrees) {
      if (w.Status == kWorktreeActive && !w.Path.empty() && LexicallyWithin(cleaned, CleanPath(w.Path))) tree = w.Path;
    }
  }
  if (!tree.empty()) {
    // As far as a bound caller reaches its worktree: not through a link
    // that leads out of it.
    out = ResolveContainedWorktree(tree, cleaned);
    if (!out) return zb::Fail(OutsideCallerRoots(caller_id, path));
  } else if (b.cls == BindingClass::kBoundActive) {
    out = ResolveContainedWorktree(b.path, path);
    if (!out) {
      if (!confirmed) return zb::Fail(OutsideCallerRoots(caller_id, path));
      out = cleaned.starts_with('/') ? Result<std::string>(cleaned) : MakeAbsolute(b.path + "/" + cleaned);
      if (!out) return zb::Fail(Formatted(msg::kResolveBrowsePath, out.error()));
    }
  } else if (b.cls == BindingClass::kBoundInactive) {
    return zb::Fail(ErrBindingNotActive);
  } else {
    if (EffectiveRoots(caller_id).empty()) return zb::Fail(zb::Error(std::string(msg::kNoRoots)));
    Result<std::pair<std::string, std::string>> split = ResolvePathFor(caller_id, path);
    if (split) {
      out = SafeJoin(split->first, split->second, confirmed);
      // Only an escape fails a join that may leave the roots.
      if (!out && !confirmed) return zb::Fail(OutsideCallerRoots(caller_id, path));
    } else if (split.error().Is(ErrOutsideRoots)) {
      if (!confirmed) return zb::Fail(OutsideCallerRoots(caller_id, path));
      out = MakeAbsolute(path);
    } else {
      return zb::Fail(split.error());
    }
    if (!out) return zb::Fail(Formatted(msg::kResolveBrowsePath, out.error()));
  }
  if (Status st = GuardDataFolder(*out); !st) return zb::Fail(st.error());
  if (Status st = GuardFencedPath(*out); !st) return zb::Fail(st.error());
  return out;
}

std::string Core::WorktreeReadNote(std::string_view caller_id, std::string_view resolved) {
  Binding b = tables_.Classify(caller_id);
  if (b.cls != BindingClass::kBoundActive) return {};
  // On disk too: a path through a link of the worktree that leads out of
  // it reads outside.
  if (Within(std::string(resolved), CleanPath(b.path))) return {};
  return fmt::format(msg::kWorktreeReadNote, resolved);
}

Status Core::GuardRootPresent(std::string_view caller_id, const std::string& path) {
  for (const domain::RootDirEntry& r : EffectiveRoots(caller_id)) {
    if (r.Path.empty() || !AtOrBelow(path, CleanPath(r.Path))) continue;
    struct stat st {};
    if (::stat(r.Path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return {};  // there, but not to be looked at: the call's own step says why
    }
    return zb::Fail(zb::Error(fmt::format(msg::kRootGone, zb::Quote(r.Name), r.Path)));
  }
  return {};
}

}  // namespace quillnest::project
