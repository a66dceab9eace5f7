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
// the roots carries.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/errors.h"
#include "pkg/actor/project/file_util.h"
#include "pkg/actor/project/project.h"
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

}  // namespace

bool ConfirmStands(const wendrel::actor::PureContextPtr& ctx, bool confirm) {
  if (!confirm) return false;
  if (!ctx) return true;
  const wendrel::id::Identity who = ctx->Identity();
  // The program's own calls carry no identity; an agent's carries the mark
  // only once its user confirmed. An account's own never widens its reach.
  return who.IsZero() || who.Role.Text() == policy::kRoleAgent;
}

zb::Error Actor::OutsideCallerRoots(std::string_view caller_id, std::string_view path) {
  std::string roots;
  for (const domain::RootDirEntry& r : EffectiveRoots(caller_id)) {
    if (r.Path.empty()) continue;
    if (!roots.empty()) roots += ", ";
    roots += zb::Quote(r.Path);
  }
  if (roots.empty()) roots = "(none)";
  return zb::Error::Wrap(fmt::format(msg::kOutsideCallerRoots, zb::Quote(path), roots), ErrOutsideRoots);
}

Result<std::pair<std::string, std::string>> Actor::ResolvePathFor(std::string_view caller_id, std::string_view path) {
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

Result<std::string> Actor::SafeJoin(const std::string& root, const std::string& rel, bool allow_outside) {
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

Result<std::string> Actor::ResolveContainedWorktree(const std::string& worktree, std::string_view path) {
  std::string cleaned = CleanPath(path);
  if (!cleaned.starts_with('/')) cleaned = CleanPath(worktree + "/" + cleaned);
  if (Within(cleaned, CleanPath(worktree))) return cleaned;
  return zb::Fail(zb::Error(fmt::format(msg::kWorktreeEscape, zb::Quote(path))));
}

Status Actor::GuardDataFolder(const std::string& path) {
  if (options_.system_project_dir.empty()) return {};
  const std::string data_dir = CleanPath(fs::path(options_.system_project_dir).parent_path().string());
  if (data_dir.empty() || data_dir == "/" || data_dir == ".") return {};
  if (!util::PathWithin(path, data_dir)) return {};
  if (util::PathWithin(path, options_.system_project_dir)) return {};
  {
    std::shared_lock lk(tables_.worktree_parent_mu);
    for (const auto& [id, w] : tables_.worktrees) {
      if (!w.Path.empty() && util::PathWithin(path, w.Path)) return {};
    }
  }
  return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", ErrOutsideRoots.Text(), zb::Quote(path)), ErrOutsideRoots));
}

std::vector<std::string> Actor::FencedBelow(const std::string& dir) {
  if (options_.system_project_dir.empty()) return {};
  const std::string data_dir = CleanPath(fs::path(options_.system_project_dir).parent_path().string());
  std::error_code ec;
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec) return {};
  const fs::path real_data = fs::weakly_canonical(data_dir, ec);
  if (ec) return {};
  const std::string d = CleanPath(real_dir.string());
  const std::string data = CleanPath(real_data.string());
  if (data == d || !LexicallyWithin(data, d)) return {};
  // The walk joins names to `dir` as given; the fence is written the same way.
  return {CleanPath(dir + "/" + data.substr(d == "/" ? 1 : d.size() + 1))};
}

Result<std::string> Actor::ResolveAbsolutePathConfirmFor(std::string_view caller_id, std::string_view path,
                                                         bool confirm) {
  Binding b = tables_.Classify(caller_id);
  if (b.cls == BindingClass::kBoundActive) {
    Result<std::string> contained = ResolveContainedWorktree(b.path, path);
    if (!contained) return contained;
    if (Status st = GuardDataFolder(*contained); !st) return zb::Fail(st.error());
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
  return out;
}

Result<std::string> Actor::ResolveReadPathFor(std::string_view caller_id, std::string_view path) {
  const std::vector<domain::RootDirEntry> roots = EffectiveRoots(caller_id);
  if (roots.empty()) return zb::Fail(zb::Error(std::string(msg::kNoRoots)));
  const std::string cleaned = CleanPath(path);
  if (!cleaned.starts_with('/') && cleaned.starts_with("..")) {
    Result<std::string> abs = MakeAbsolute(roots.front().Path + "/" + cleaned);
    if (!abs) return zb::Fail(Formatted(msg::kResolveReadPath, abs.error()));
    return abs;
  }
  return ResolveAbsolutePathConfirmFor(caller_id, path, false);
}

Result<std::string> Actor::ResolveBrowsePathFor(std::string_view caller_id, std::string_view path, bool confirmed) {
  Result<std::string> out;
  const std::string cleaned = CleanPath(path);
  Binding b = tables_.Classify(caller_id);
  if (b.cls == BindingClass::kBoundActive) {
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
  return out;
}

std::string Actor::WorktreeReadNote(std::string_view caller_id, std::string_view resolved) {
  Binding b = tables_.Classify(caller_id);
  if (b.cls != BindingClass::kBoundActive) return {};
  // On disk too: a path through a link of the worktree that leads out of
  // it reads outside.
  if (Within(std::string(resolved), CleanPath(b.path))) return {};
  return fmt::format(msg::kWorktreeReadNote, resolved);
}

}  // namespace quillnest::project
