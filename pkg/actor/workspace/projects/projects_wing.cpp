// The project registry: mounting, creating and unmounting projects, their
// named extra folders and settings, the registry lookups, the front end's
// error reports, and the push of every project's folders as roots to the
// file service and the project actors.
//
// Mount and create check the registry under the read lock, spawn the
// project actor with no lock held, then check again under the write lock
// before appending; every other change looks up, checks and changes under
// one write lock. Saves, events, root pushes and actor teardown come after
// the lock is released.
#include "pkg/actor/workspace/projects/projects_wing.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/projects/projects.h"
#include "pkg/actor/workspace/scaffold/app_scaffold.h"
#include "pkg/domain/gen/desktop.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/policy/roles.h"
#include "pkg/util/path.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/props.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
using Mounts = std::vector<domain::ProjectRef>;
using zb::Result;
using zb::Status;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

// The first name is looked up as a service, the second is invoked on that service, and the third
// on each project actor found by its id. The receiving side must register the same strings.
constexpr std::string_view kServiceFilesystem = "filesystem";
constexpr std::string_view kCallFilesystemSyncRoots = "filesystem.sync_roots";
constexpr std::string_view kCallProjectSyncRoots = "project.sync_roots";

// Mount and create hand their names to the helpers they share, so that one and the same refusal
// names the call it came from: a taken path reads "workspace.mount: already mounted at ..." or
// "workspace.create: already mounted at ...".
constexpr std::string_view kOpMount = "workspace.mount";
constexpr std::string_view kOpCreate = "workspace.create";
constexpr std::string_view kOpUnmount = "workspace.unmount";
constexpr std::string_view kOpAddMount = "workspace.add_mount";
constexpr std::string_view kOpRemoveMount = "workspace.remove_mount";
constexpr std::string_view kOpUpdateProject = "workspace.update_project";

std::string Q(std::string_view s) { return zb::Quote(s); }

// Which record of the registry a new project collides with.
enum class Clash { kNone, kPath, kName };

// Reads the registry as a view of the core shows it. The first record decides: its
// path is compared before its name.
Clash FindClash(const std::vector<domain::ProjectRef>& mounts, const std::string& path, const std::string& name) {
  // The order of records matters when two of them collide in different ways. With a at /x and b at
  // /y, asking for path /y and name a gives kName, because the first record matches by name before
  // the second one's path is seen.
  for (const domain::ProjectRef& p : mounts) {
    // Only the stored path is normalized here. The caller must pass its own path already
    // normalized, or an equal folder spelled differently would not match.
    if (util::NormalizePath(p.Path) == path) return Clash::kPath;
    if (p.Name == name) return Clash::kName;
  }
  return Clash::kNone;
}

// Call it only after a clash was found: everything but kPath, kNone included, gets the text about
// the name.
zb::Error ClashError(std::string_view op, Clash clash, const std::string& path, const std::string& name) {
  if (clash == Clash::kPath) return zb::Error(fmt::format("{}: already mounted at {}", op, Q(path)));
  return zb::Error(fmt::format("{}: project name {} already exists", op, Q(name)));
}

// The refusals of folders that belong to the system meta project: the
// folder itself, and anything inside it but outside the app tiers.
Status CheckSystemFolder(std::string_view op, const std::string& path, std::string_view system_dir) {
  // With no system folder configured there is nothing to protect, and every path passes.
  if (system_dir.empty()) return {};
  const std::string sys = util::NormalizePath(system_dir);
  // Plain string equality, so the path must arrive normalized like the system folder beside it.
  if (path == sys) return zb::Fail(fmt::format("{}: path {} is reserved for the system meta project", op, Q(path)));
  // With the system folder at /s and a tier named t, /s/t/x passes and /s/other is refused. A path
  // outside /s is not touched by this rule.
  if (util::IsSubPath(path, sys) && !IsAppTierSubPath(path, sys)) {
    return zb::Fail(
        fmt::format("{}: path {} is under the system meta project but not an app-tier directory", op, Q(path)));
  }
  return {};
}

Status RequireAdminCall(const wa::PureContextPtr& ctx) { return policy::RequireAdmin(ctx->Identity().Role.Text()); }

}  // namespace

// Rules --------------------------------------------------------------------------

std::string InferAppKind(std::string_view path, std::string_view system_dir) {
  // An empty result means "no kind". Both inputs are tested before they are normalized, so an
  // unset system folder never serves as a prefix.
  if (system_dir.empty() || path.empty()) return {};
  const std::string p = util::NormalizePath(path);
  const std::string sys = util::NormalizePath(system_dir);
  // The tier string has two uses: it is the folder name directly below the system folder and also
  // the kind returned. With /s as system folder and a tier t, the path /s/t/x yields t. The first
  // tier that matches wins.
  for (std::string_view tier : kAppTiers) {
    if (util::IsSubPath(p, sys + "/" + std::string(tier))) return std::string(tier);
  }
  return {};
}

// Built on InferAppKind so that the folder refusal and the inferred kind follow one rule: a path
// inside the system folder gets past CheckSystemFolder just when a kind can be inferred for it.
bool IsAppTierSubPath(std::string_view path, std::string_view system_dir) {
  return !InferAppKind(path, system_dir).empty();
}

// Flattens the whole registry into one list without names: the project's own folder first, then
// its extra folders, in registry order. Empty paths are dropped and duplicates are kept, so a
// folder named by two projects appears twice.
std::vector<std::string> FileSystemRoots(const std::vector<domain::ProjectRef>& mounts) {
  std::vector<std::string> out;
  for (const domain::ProjectRef& p : mounts) {
    if (!p.Path.empty()) out.push_back(util::NormalizePath(p.Path));
    for (const domain::ProjectMount& m : p.Mounts) {
      if (!m.Path.empty()) out.push_back(util::NormalizePath(m.Path));
    }
  }
  return out;
}

// Same order and same skipping of empty paths as FileSystemRoots, but for one project and with
// names: the main folder goes under the project's name, an extra folder under its mount name.
std::vector<domain::ProjectInfoRoot> ProjectRoots(const domain::ProjectRef& project) {
  std::vector<domain::ProjectInfoRoot> out;
  if (!project.Path.empty()) out.push_back({project.Name, util::NormalizePath(project.Path)});
  for (const domain::ProjectMount& m : project.Mounts) {
    if (!m.Path.empty()) out.push_back({m.Name, util::NormalizePath(m.Path)});
  }
  return out;
}

// Lookups ------------------------------------------------------------------------

bool ProjectsWing::FindMountByName(std::string_view name, std::string_view except_actor_id) const {
  return core_.ReadMounts([&](const Mounts& mounts) {
    for (const domain::ProjectRef& p : mounts) {
      if (p.Name != name) continue;
      // The exception lets a project ask whether anyone else holds its name. If the sole holder of
      // the name is the excepted actor, the answer is false; with an empty exception any holder
      // counts.
      if (except_actor_id.empty() || p.ActorID != except_actor_id) return true;
    }
    return false;
  });
}

std::pair<domain::ProjectRef, bool> ProjectsWing::FindMountByActorID(std::string_view actor_id) const {
  // The record is copied into the pair, so the caller holds a value that later edits cannot
  // change. The return type is spelled out because it cannot be deduced from braced returns.
  return core_.ReadMounts([&](const Mounts& mounts) -> std::pair<domain::ProjectRef, bool> {
    for (const domain::ProjectRef& p : mounts) {
      if (p.ActorID == actor_id) return {p, true};
    }
    return {domain::ProjectRef{}, false};
  });
}

std::vector<domain::ProjectRef> ProjectsWing::MountsSnapshot() const { return core_.MountsInOrder(); }

// Spawning -----------------------------------------------------------------------

Result<wa::RefPtr> ProjectsWing::SpawnProject(const wa::PureContextPtr& ctx, const std::string& name,
                                              const std::string& path, bool workspace_cards) {
  // The lambda keeps its own copies of the factory and the arguments, so it depends neither on
  // this object nor on the caller's strings when the actor system runs it.
  const auto factory = settings_.project_factory;
  wa::Props props = wa::Props([factory, path, workspace_cards]() -> wa::ActorPtr {
                      return factory ? factory(path, workspace_cards) : nullptr;
                    }).WithPlanner();
  Result<wa::RefPtr> child = ctx->Spawn(props, name);
  // A spawn can fail in two ways, with an error or with a success that holds a null reference.
  // Both become errors here, so callers may dereference the result once it tests true.
  if (!child) return zb::Fail(child.error());
  if (!*child) return zb::Fail(std::string("spawn returned no actor"));
  return child;
}

// Decides what becomes of a freshly spawned actor: either its record enters the registry, or the
// actor is destroyed and the clash returned. ref.Path must be normalized, since FindClash compares
// it as it stands.
Result<domain::ProjectRef> ProjectsWing::CommitSpawnedProject(const wa::PureContextPtr& ctx, std::string_view op,
                                                              domain::ProjectRef ref, const wa::RefPtr& actor) {
  // The id exists only once the actor has been spawned. It must be in the record before the
  // append, because the other calls find projects by it.
  ref.ActorID = actor->ID().String();
  // Check and append share one edit, so no other change can slip between them. If two mounts of /p
  // both pass the early check, the first to get here is appended and the second sees kPath.
  const Clash clash = core_.EditMounts([&](Mounts& mounts) {
    const Clash found = FindClash(mounts, ref.Path, ref.Name);
    if (found == Clash::kNone) mounts.push_back(ref);
    return found;
  });
  if (clash != Clash::kNone) {
    const wa::LoggerPtr log = ctx->Logger();
    // The loser's actor has no record pointing to it and would otherwise run on unreachable
    // through the registry. A failed cleanup is only logged; the caller still gets the clash as
    // its error.
    if (Status st = ctx->Destroy(actor); !st) {
      log->Warn(fmt::format("{}: cleanup of lost race failed", op), {"name", ref.Name, "error", st.error().Text()});
    }
    if (clash == Clash::kPath) {
      log->Warn(fmt::format("{}: already mounted (lost race)", op), {"path", ref.Path});
    } else {
      log->Warn(fmt::format("{}: name already used (lost race)", op), {"name", ref.Name});
    }
    return zb::Fail(ClashError(op, clash, ref.Path, ref.Name));
  }
  // Reached only by the winner, so a lost race saves nothing and announces nothing.
  AfterMountsChange(ctx);
  return ref;
}

// The common tail of every registry change. It must not be called from inside an EditMounts
// callback, because the push reads the registry again and would need the lock the callback runs
// under.
void ProjectsWing::AfterMountsChange(const wa::PureContextPtr& ctx) {
  sources_.SaveMounts();
  sources_.EmitMounts(ctx);
  PushRootsToFilesystem(ctx);
}

// The calls ----------------------------------------------------------------------

Result<domain::ProjectRef> ProjectsWing::HandleMount(const wa::PureContextPtr& ctx,
                                                     const domain::WorkspaceMountReq& req) {
  const wa::LoggerPtr log = ctx->Logger();
  // Logged ahead of the role check, so a denied call still leaves its path and name in the log.
  log->Info("workspace.mount: start", {"path", req.Path, "name", req.Name});
  if (Status st = RequireAdminCall(ctx); !st) {
    log->Warn("workspace.mount: policy denied", {"role", ctx->Identity().Role.Text(), "error", st.error().Text()});
    return zb::Fail(st.error());
  }
  // From here on the normalized path is used throughout: for the system folder check, the clash
  // check, the spawn and the stored record.
  const std::string path = util::NormalizePath(req.Path);
  if (Status st = CheckSystemFolder(kOpMount, path, settings_.system_project_dir); !st) return zb::Fail(st.error());
  // A kind sent with the request wins; otherwise the place of the folder decides, and outside the
  // app tiers the kind stays empty.
  const std::string kind = req.AppKind.empty() ? InferAppKind(path, settings_.system_project_dir) : req.AppKind;
  if (path.empty()) {
    log->Warn("workspace.mount: empty path");
    return zb::Fail(std::string("workspace.mount: path is empty"));
  }
  if (Status st = ValidateNameSegment(kOpMount, req.Name); !st) {
    log->Warn("workspace.mount: invalid name", {"error", st.error().Text()});
    return zb::Fail(zb::Wrapf(st.error(), "workspace.mount: {}", st.error()));
  }
  // A typo would otherwise make a project of nothing.
  std::error_code ec;
  // With the error_code overload, a missing or unreadable path simply tests false instead of
  // throwing, and the caller gets the refusal below.
  if (!fs::is_directory(path, ec)) {
    return zb::Fail(fmt::format("workspace.mount: path {} is not a directory", Q(path)));
  }
  // An early check that spares a spawn for a plain duplicate. It does not settle the matter, since
  // the lock is released before the spawn; CommitSpawnedProject decides.
  const Clash clash = core_.ReadMounts([&](const Mounts& mounts) { return FindClash(mounts, path, req.Name); });
  if (clash == Clash::kPath) log->Warn("workspace.mount: already mounted", {"path", path});
  if (clash == Clash::kName) log->Warn("workspace.mount: name already used", {"name", req.Name});
  if (clash != Clash::kNone) return zb::Fail(ClashError(kOpMount, clash, path, req.Name));

  domain::ProjectRef ref;
  ref.Name = req.Name;
  ref.Path = path;
  ref.Root = true;
  ref.AppKind = kind;
  log->Info("workspace.mount: spawning project actor", {"name", ref.Name, "path", ref.Path});
  Result<wa::RefPtr> actor = SpawnProject(ctx, ref.Name, ref.Path, false);
  if (!actor) {
    log->Error("workspace.mount: spawn failed", {"error", actor.error().Text()});
    // Nothing has to be undone at this point, because the registry is first changed by the commit
    // below.
    return zb::Fail(zb::Wrapf(actor.error(), "workspace.mount: spawn project: {}", actor.error()));
  }
  log->Info("workspace.mount: spawn ok", {"name", ref.Name, "actorId", (*actor)->ID().String()});
  // The record is moved away here, so the lines after this one must read it from the result.
  Result<domain::ProjectRef> out = CommitSpawnedProject(ctx, kOpMount, std::move(ref), *actor);
  if (out) {
    // Counted anew under the read lock, so the number may already include changes made by other
    // calls since the commit.
    const auto count = core_.ReadMounts([](const Mounts& mounts) { return static_cast<std::int64_t>(mounts.size()); });
    log->Info("workspace.mount: done", {"name", out->Name, "mounts", count});
  }
  return out;
}

Result<domain::ProjectRef> ProjectsWing::HandleCreate(const wa::PureContextPtr& ctx,
                                                      const domain::WorkspaceCreateReq& req) {
  const wa::LoggerPtr log = ctx->Logger();
  // Creating asks for the developer role, whereas mounting, unmounting and the edits of a project
  // ask for admin.
  if (Status st = policy::RequireDeveloper(ctx->Identity().Role.Text()); !st) return zb::Fail(st.error());
  if (Status st = ValidateNameSegment(kOpCreate, req.Name); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "workspace.create: {}", st.error()));
  }
  // The name becomes the last segment of the folder to be made: "." would mean the parent folder
  // itself and ".." the one above it. The search refuses two dots anywhere, so "a..b" is turned
  // down as well.
  if (req.Name == "." || req.Name.find("..") != std::string::npos) {
    return zb::Fail(fmt::format("workspace.create: invalid name {}", Q(req.Name)));
  }
  // Looks at the kind as requested, not as inferred. Without this an app asked for by kind would
  // be scaffolded in the working folder of the process.
  if (req.Path.empty() && (req.AppKind == kAppKindDevApp || req.AppKind == kAppKindZarvoApp)) {
    return zb::Fail(fmt::format("workspace.create: path is required for app projects (AppKind {})", Q(req.AppKind)));
  }
  // Without a folder the project is made in the working folder, and kept
  // by its absolute path so that it does not move with the next start.
  std::string target = util::NormalizePath((fs::path(req.Path) / req.Name).string());
  // Path /w with name app gives /w/app. With no path and a process running in /home/u, the target
  // is /home/u/app; if the absolute path cannot be found, the relative one built above is kept.
  if (req.Path.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(req.Name), ec);
    if (!ec) target = util::NormalizePath(abs.string());
  }
  // This and the clash check come before anything is written, so a refusal by either leaves no new
  // folder on disk.
  if (Status st = CheckSystemFolder(kOpCreate, target, settings_.system_project_dir); !st) return zb::Fail(st.error());
  const Clash clash = core_.ReadMounts([&](const Mounts& mounts) { return FindClash(mounts, target, req.Name); });
  if (clash != Clash::kNone) return zb::Fail(ClashError(kOpCreate, clash, target, req.Name));

  std::error_code ec;
  // An existing folder is not an error, so create also adopts a folder that is already there. The
  // parents are made along with it.
  fs::create_directories(target, ec);
  if (ec || !fs::is_directory(target)) {
    const std::string cause = ec ? ec.message() : std::string("not a directory");
    return zb::Fail(fmt::format("workspace.create: mkdir {}: {}", Q(target), cause));
  }
  // Git is optional to the project: a failed init is logged and the create goes on.
  if (req.InitGit) {
    if (Status st = InitGitRepository(target); !st) {
      log->Warn("workspace.create: git init failed", {"path", target, "error", st.error().Text()});
    }
  }
  // Inferred from the final target, not from the parent folder sent in the request. It can turn a
  // request without a kind into an app project, which is then scaffolded like one that asked for
  // it.
  const std::string kind = req.AppKind.empty() ? InferAppKind(target, settings_.system_project_dir) : req.AppKind;
  if (kind == kAppKindDevApp || kind == kAppKindZarvoApp) {
    const Codegen& codegen = settings_.codegen ? *settings_.codegen : DefaultCodegen();
    // A failure returns before the spawn, so no record is added; the folder made above stays on
    // disk.
    if (Status st = ScaffoldApp(target, req.Name, kind, codegen); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "workspace.create: scaffold app: {}", st.error()));
    }
  }
  domain::ProjectRef ref;
  ref.Name = req.Name;
  ref.Path = target;
  ref.Root = true;
  ref.AppKind = kind;
  Result<wa::RefPtr> actor = SpawnProject(ctx, ref.Name, ref.Path, false);
  if (!actor) return zb::Fail(zb::Wrapf(actor.error(), "workspace.create: spawn project: {}", actor.error()));
  return CommitSpawnedProject(ctx, kOpCreate, std::move(ref), *actor);
}

Result<domain::ProjectRef> ProjectsWing::HandleUnmount(const wa::PureContextPtr& ctx,
                                                       const domain::WorkspaceUnmountReq& req) {
  if (Status st = RequireAdminCall(ctx); !st) return zb::Fail(st.error());
  // Lookup, refusal and removal form one edit. When two unmounts name the same project, one takes
  // the record and the other gets "not found", so the teardown below runs once.
  Result<domain::ProjectRef> taken = core_.EditMounts([&](Mounts& mounts) -> Result<domain::ProjectRef> {
    auto it = std::find_if(mounts.begin(), mounts.end(),
                           [&](const domain::ProjectRef& p) { return p.ActorID == req.ProjectID; });
    if (it == mounts.end()) return zb::Fail(fmt::format("workspace.unmount: project {} not found", Q(req.ProjectID)));
    if (it->System) {
      return zb::Fail(fmt::format("workspace.unmount: cannot unmount system meta project {}", Q(it->Name)));
    }
    // Copied before the erase, which invalidates the iterator. The teardown below works from this
    // copy, as the registry no longer holds the record.
    domain::ProjectRef out = *it;
    mounts.erase(it);
    return out;
  });
  if (!taken) return taken;
  const domain::ProjectRef removed = std::move(*taken);
  sources_.StopAgents(ctx, removed.ActorID);
  sources_.EmitAgentsChanged(ctx);
  // The push walks the registry that the record has left, so the file service gets a list without
  // this project's folders and the departing actor gets no push.
  AfterMountsChange(ctx);
  // The project actor tells an unmount from a program exit by its parent
  // living on, and only then cleans up after its agents.
  if (Result<wendrel::id::ActorID> id = wendrel::id::Parse(removed.ActorID)) {
    // An id that does not parse or an actor that is already gone is skipped, and the outcome of
    // the destroy is ignored: the project counts as unmounted once its record is out.
    if (wa::RefPtr actor = ctx->LookupID(*id)) (void)ctx->Destroy(actor);
  }
  return removed;
}

Result<domain::ProjectRef> ProjectsWing::HandleAddMount(const wa::PureContextPtr& ctx,
                                                        const domain::WorkspaceAddMountReq& req) {
  if (Status st = RequireAdminCall(ctx); !st) return zb::Fail(st.error());
  Result<domain::ProjectRef> updated = core_.EditMounts([&](Mounts& mounts) -> Result<domain::ProjectRef> {
    auto it = std::find_if(mounts.begin(), mounts.end(),
                           [&](const domain::ProjectRef& p) { return p.ActorID == req.ProjectID; });
    if (it == mounts.end()) {
      return zb::Fail(fmt::format("workspace.add_mount: project {} not found", Q(req.ProjectID)));
    }
    // Mount names are unique within one project only; another project may use the same name. Paths
    // are not compared here.
    for (const domain::ProjectMount& m : it->Mounts) {
      if (m.Name == req.MountName) {
        return zb::Fail(fmt::format("workspace.add_mount: mount {} already exists", Q(req.MountName)));
      }
    }
    // The path is stored as sent. FileSystemRoots and ProjectRoots normalize it each time they
    // build a list.
    it->Mounts.push_back(domain::ProjectMount{req.MountName, req.MountPath});
    // Returns a copy taken inside the edit, so the answer shows the state this call produced even
    // if another change follows at once.
    return *it;
  });
  if (!updated) return updated;
  AfterMountsChange(ctx);
  ctx->Logger()->Info("workspace.add_mount", {"project", updated->Name, "mount", req.MountName, "path", req.MountPath});
  return updated;
}

Result<domain::ProjectRef> ProjectsWing::HandleRemoveMount(const wa::PureContextPtr& ctx,
                                                           const domain::WorkspaceRemoveMountReq& req) {
  if (Status st = RequireAdminCall(ctx); !st) return zb::Fail(st.error());
  Result<domain::ProjectRef> updated = core_.EditMounts([&](Mounts& mounts) -> Result<domain::ProjectRef> {
    auto it = std::find_if(mounts.begin(), mounts.end(),
                           [&](const domain::ProjectRef& p) { return p.ActorID == req.ProjectID; });
    if (it == mounts.end()) {
      return zb::Fail(fmt::format("workspace.remove_mount: project {} not found", Q(req.ProjectID)));
    }
    // The name alone identifies the entry, as HandleAddMount refuses a second one with the same
    // name.
    auto m = std::find_if(it->Mounts.begin(), it->Mounts.end(),
                          [&](const domain::ProjectMount& x) { return x.Name == req.MountName; });
    if (m == it->Mounts.end()) {
      return zb::Fail(fmt::format("workspace.remove_mount: mount {} not found", Q(req.MountName)));
    }
    // Only the entry is dropped; the folder on disk is not touched.
    it->Mounts.erase(m);
    return *it;
  });
  if (!updated) return updated;
  AfterMountsChange(ctx);
  ctx->Logger()->Info("workspace.remove_mount", {"project", updated->Name, "mount", req.MountName});
  return updated;
}

Result<domain::WorkspaceUpdateProjectResp> ProjectsWing::HandleUpdateProject(
    const wa::PureContextPtr& ctx, const domain::WorkspaceUpdateProjectReq& req) {
  if (Status st = RequireAdminCall(ctx); !st) return zb::Fail(st.error());
  domain::WorkspaceUpdateProjectResp out;
  // All refusals in this edit come before the first assignment, so a rejected request changes
  // nothing, not even the fields that were valid. Keep new checks above the assignments.
  Status changed = core_.EditMounts([&](Mounts& mounts) -> Status {
    auto it = std::find_if(mounts.begin(), mounts.end(),
                           [&](const domain::ProjectRef& p) { return p.ActorID == req.ProjectID; });
    if (it == mounts.end()) {
      return zb::Fail(fmt::format("workspace.update_project: project {} not found", Q(req.ProjectID)));
    }
    domain::ProjectRef& p = *it;
    // What remains open for the system project is LastOpenedAt. Sending back its present name or
    // app kind passes as no change, but any permission mode is refused, even the present one.
    if (p.System) {
      const std::string name = Q(p.Name);
      if (!req.Name.empty() && req.Name != p.Name) {
        return zb::Fail(fmt::format("workspace.update_project: cannot rename system meta project {}", name));
      }
      if (!req.PermissionMode.empty()) {
        return zb::Fail(
            fmt::format("workspace.update_project: cannot change permission mode of system meta project {}", name));
      }
      if (req.ClearPermissionMode) {
        return zb::Fail(
            fmt::format("workspace.update_project: cannot clear permission mode of system meta project {}", name));
      }
      if (!req.AppKind.empty() && req.AppKind != p.AppKind) {
        return zb::Fail(
            fmt::format("workspace.update_project: cannot change app kind of system meta project {}", name));
      }
      // Clearing a kind that is already empty changes nothing and is let through.
      if (req.ClearAppKind && !p.AppKind.empty()) {
        return zb::Fail(fmt::format("workspace.update_project: cannot clear app kind of system meta project {}", name));
      }
    }
    // An empty name means "leave it", and the present name is no rename; both skip the name checks
    // below.
    const bool rename = !req.Name.empty() && req.Name != p.Name;
    if (rename) {
      if (Status st = ValidateNameSegment(kOpUpdateProject, req.Name); !st) {
        return zb::Fail(zb::Wrapf(st.error(), "workspace.update_project: {}", st.error()));
      }
      // The project itself is left out by its actor id. The scan runs in the same edit as the
      // rename, so no other call can take the name in between.
      for (const domain::ProjectRef& other : mounts) {
        if (other.ActorID != p.ActorID && other.Name == req.Name) {
          return zb::Fail(fmt::format("workspace.update_project: project name {} already exists", Q(req.Name)));
        }
      }
    }
    // An empty kind passes as "no change"; anything else must be one of the two app kinds.
    if (!req.AppKind.empty() && req.AppKind != kAppKindDevApp && req.AppKind != kAppKindZarvoApp) {
      return zb::Fail(fmt::format("workspace.update_project: invalid app kind {} (want {} or {})", Q(req.AppKind),
                                  Q(kAppKindDevApp), Q(kAppKindZarvoApp)));
    }
    // A clear flag wins over a value sent with it.
    if (rename) p.Name = req.Name;
    // An empty field means "unchanged", so emptiness cannot be used to erase a value. That is why
    // the mode and the kind have clear flags of their own.
    if (!req.LastOpenedAt.empty()) p.LastOpenedAt = req.LastOpenedAt;
    if (!req.PermissionMode.empty()) p.PermissionMode = req.PermissionMode;
    if (req.ClearPermissionMode) p.PermissionMode.clear();
    if (!req.AppKind.empty()) p.AppKind = req.AppKind;
    if (req.ClearAppKind) p.AppKind.clear();
    out.Project = p;
    return {};
  });
  if (!changed) return zb::Fail(changed.error());
  // Runs for every accepted update, even one that only sets LastOpenedAt. After a rename the push
  // also carries the new name to the project's actor, as the label of its main folder.
  AfterMountsChange(ctx);
  return out;
}

// Root pushes ----------------------------------------------------------------------

void ProjectsWing::PushRootsToFilesystem(const wa::PureContextPtr& ctx) {
  // One push at a time, copy and sends together: a push built before a
  // later change never arrives after that change's push. The sends do not
  // wait for their answers, so the lock is held only briefly.
  std::lock_guard push(roots_push_mu_);
  // The registry is read while roots_push_mu_ is held, so the push lock comes first and the
  // registry lock second. Taking them the other way round elsewhere could deadlock.
  const std::vector<domain::ProjectRef> mounts = core_.MountsInOrder();
  const wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  // Each push carries the complete list, not a difference, so a push missed because the service
  // was not found is made up for by the next one.
  if (wa::RefPtr files = ctx->LookupService(kServiceFilesystem)) {
    Result<wa::CallPtr> call =
        files->Invoke(life, kCallFilesystemSyncRoots, domain::FileSystemSyncRootsReq{FileSystemRoots(mounts)});
    // Closes the call without reading an answer. A failed send is ignored, and the registry change
    // that led to it stands.
    if (call && *call) (void)(*call)->Close();
  }
  for (const domain::ProjectRef& p : mounts) {
    // A record without an id, with one that does not parse or with no actor behind it is passed
    // over, so that the remaining projects still get their roots.
    if (p.ActorID.empty()) continue;
    Result<wendrel::id::ActorID> id = wendrel::id::Parse(p.ActorID);
    if (!id) continue;
    wa::RefPtr actor = ctx->LookupID(*id);
    if (!actor) continue;
    // An actor is sent its own folders only. With A at /a plus an extra /x, and B at /b, the file
    // service gets /a, /x and /b, while A's actor gets /a and /x with their names.
    Result<wa::CallPtr> call = actor->Invoke(life, kCallProjectSyncRoots, domain::ProjectSyncRootsReq{ProjectRoots(p)});
    if (call && *call) (void)(*call)->Close();
  }
}

// Registration ------------------------------------------------------------------------

void ProjectsWing::AddHandlers(HandlerMap& h) {
  // The handlers capture this object by pointer, so it must outlive the map they are put into.
  h.emplace("workspace.mount",
            [this](const wa::PureContextPtr& c, domain::WorkspaceMountReq req) -> Result<domain::ProjectRef> {
              return HandleMount(c, req);
            });
  h.emplace("workspace.create",
            [this](const wa::PureContextPtr& c, domain::WorkspaceCreateReq req) -> Result<domain::ProjectRef> {
              return HandleCreate(c, req);
            });
  h.emplace("workspace.unmount",
            [this](const wa::PureContextPtr& c, domain::WorkspaceUnmountReq req) -> Result<domain::ProjectRef> {
              return HandleUnmount(c, req);
            });
  h.emplace("workspace.add_mount",
            [this](const wa::PureContextPtr& c, domain::WorkspaceAddMountReq req) -> Result<domain::ProjectRef> {
              return HandleAddMount(c, req);
            });
  h.emplace("workspace.remove_mount",
            [this](const wa::PureContextPtr& c, domain::WorkspaceRemoveMountReq req) -> Result<domain::ProjectRef> {
              return HandleRemoveMount(c, req);
            });
  h.emplace("workspace.update_project",
            [this](const wa::PureContextPtr& c, domain::WorkspaceUpdateProjectReq req)
                -> Result<domain::WorkspaceUpdateProjectResp> { return HandleUpdateProject(c, req); });
  // Answers from a copy of the registry, so no later edit can alter the list while the response is
  // being used.
  h.emplace("workspace.list_project", [this](const wa::PureContextPtr&) -> domain::ProjectRefListResp {
    return domain::ProjectRefListResp{MountsSnapshot()};
  });
  // Needs no state of this object and so captures nothing. The report goes to the log at info
  // level whatever its severity, which is kept as a field, and the call succeeds.
  h.emplace("workspace.report_error", [](const wa::PureContextPtr& c, domain::FrontendErrorReport req) -> Status {
    c->Logger()->Info("frontend error report", {"severity", req.Severity, "component", req.SourceComponent, "message",
                                                req.Message, "session", req.SessionID});
    return {};
  });
  h.emplace("workspace.system_tree",
            [this](const wa::PureContextPtr& c) -> domain::SystemTreeResp { return HandleSystemTree(c); });
}

}  // namespace quillnest::workspace
