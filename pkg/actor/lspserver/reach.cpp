/*
 * Decides whether a caller may start a language server on a root URI. CheckRootReach turns the URI
 * into a path, asks the workspace service for its projects, and collects their folders and mounts.
 * RootWithin then compares the path with those folders and with the worktrees under the data
 * folder. Both sides are resolved through their links before comparison, since a link on one side
 * alone would hide a match or fake one. Nothing is cached, so each check that gets as far as the
 * service sees the current project list.
 */
#include "pkg/actor/lspserver/reach.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "pkg/actor/lspserver/cache.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/util/path.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceService = "workspace";
constexpr std::string_view kCallListProject = "workspace.list_project";
// One limit for the whole exchange: starting the call and waiting for its final value share the
// same deadline.
constexpr auto kListTimeout = std::chrono::seconds(5);

// The location a path names once its links are followed, as far as it
// exists; the path itself when even that fails.
std::string Resolved(const std::string& path) {
  // weakly_canonical resolves the part that exists and normalises the rest, so a folder not yet
  // created can still be compared.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : real.string();
}

domain::ProjectRefListResp AsProjectList(const zs::Any& v) {
  // The answer may arrive as the typed value, as JSON bytes, or as another value that is
  // marshalled to JSON first. Whatever cannot be decoded becomes an empty list, which leaves only
  // worktrees as permitted roots.
  if (const auto* typed = v.Get<domain::ProjectRefListResp>()) return *typed;
  std::string json;
  if (const auto* bytes = v.Get<zs::Bytes>()) {
    json = bytes->str();
  } else if (zb::Result<std::string> m = zarvo::transport::MarshalJSON(v)) {
    json = std::move(*m);
  }
  domain::ProjectRefListResp out;
  if (json.empty() || !zarvo::transport::UnmarshalJSON(json, out)) return {};
  return out;
}

}  // namespace

bool RootWithin(const std::string& path, const std::vector<std::string>& folders, const std::string& actor_data_dir) {
  for (const std::string& f : folders) {
    // Empty entries are skipped so that a blank folder never takes part in the comparison.
    if (!f.empty() && util::PathWithin(path, f)) return true;
  }
  if (actor_data_dir.empty()) return false;
  // `path` arrives resolved, so the data folder has to be resolved too before the two can be
  // compared.
  const fs::path projects = fs::path(Resolved(actor_data_dir)) / "project";
  if (!util::PathWithin(path, projects.string())) return false;
  // <data>/project/<id>/worktree/<name>[/...]: one worktree, not the
  // project's own state beside it.
  std::vector<std::string> parts;
  // "<data>/project/p1/worktree/w/src" splits into p1, worktree, w, src and passes;
  // "<data>/project/p1/worktree" has only two parts and fails.
  for (const fs::path& p : fs::path(path).lexically_relative(projects)) parts.push_back(p.string());
  // The empty test covers a trailing slash: "p1/worktree/" splits into three parts, the last of
  // them empty, and names no worktree.
  return parts.size() >= 3 && parts[1] == "worktree" && parts[0] != ".." && parts[2] != ".." && !parts[2].empty();
}

zb::Status CheckRootReach(const wa::ContextPtr& ctx, std::string_view call_id, std::string_view root_uri,
                          const std::string& actor_data_dir) {
  // Comes before the URI is parsed, so a caller without a role is not held to the file-URI form
  // either.
  if (ctx->Identity().Role.Text().empty()) return {};
  std::optional<std::string> path = FileURIToPath(root_uri);
  if (!path) return zb::Fail(zb::Errorf("{}: rootUri must be a file URI", call_id));
  wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return {};
  // Derived from the actor's lifecycle, so the wait also ends when the actor stops. cancel() runs
  // before the result is examined and thus on the failure path too.
  auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kListTimeout);
  zb::Result<wa::CallPtr> call = workspace->Invoke(deadline, kCallListProject, zs::Any());
  zb::Result<zs::Any> value = call && *call ? (*call)->Final(deadline) : zb::Result<zs::Any>(zb::Fail(call.error()));
  cancel();
  // An unreadable list refuses the root, in contrast to an absent workspace service, which lets it
  // through.
  if (!value) {
    return zb::Fail(zb::Errorf("{}: the workspace's folders could not be read: {}", call_id, value.error().Text()));
  }
  std::vector<std::string> folders;
  for (const domain::ProjectRef& r : AsProjectList(*value).Items) {
    if (!r.Path.empty()) folders.push_back(Resolved(r.Path));
    for (const domain::ProjectMount& m : r.Mounts) {
      if (!m.Path.empty()) folders.push_back(Resolved(m.Path));
    }
  }
  // The comparison uses the resolved path, while the refusal below quotes the path as the caller
  // gave it.
  if (RootWithin(Resolved(*path), folders, actor_data_dir)) return {};
  return zb::Fail(zb::Errorf("{}: root {} lies outside the workspace's folders", call_id, zb::Quote(*path)));
}

}  // namespace quillnest::lspserver
