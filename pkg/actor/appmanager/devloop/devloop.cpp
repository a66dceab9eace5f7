// The developer calls: registration, the host call surface, the SDK copy
// and the generation of a plug-in project.
#include "pkg/actor/appmanager/devloop/devloop.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/appmanager/devloop/reference.h"
#include "pkg/actor/appmanager/devloop/snapshots.h"
#include "pkg/actor/appmanager/devloop/workplace.h"
#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/actor/project/api.h"
#include "pkg/codegen/appdir/appdir.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "pkg/codegen/vendor/vendor.h"
#include "pkg/domain/gen/appmanager_dev.h"
#include "pkg/domain/gen/project_protected_files.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/options.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

constexpr std::string_view kEffectNone = "none";
constexpr std::string_view kEffectIrreversible = "irreversible";

constexpr std::string_view kDescHostProtocol =
    "Query the plugin-reachable host capability surface: grantable capabilities, the SDK host callIDs they gate, and "
    "request/response type names with schema IDs. Read-only discovery for the declare-then-extract flow (appdef "
    "permissions -> dev_generate hostproto.gen.go).";
constexpr std::string_view kDescSdkVendor =
    "Vendor the plugin SDK into the app directory (vendor-sdk/) and re-point go.mod at it, making the app buildable "
    "with zero host-machine dependencies. Template scaffolds vendor automatically; use this for existing apps or to "
    "refresh a stale vendored copy. Idempotent; re-running replaces vendor-sdk with the current host SDK.";
constexpr std::string_view kDescDevGenerate =
    "Generate app scaffolding from a .appdef declaration: handlers, schema types, server/client glue, and (for native "
    "plugins) the SDK vendor step. Regenerating overwrites generated files; keep hand-written code out of generated "
    "paths.";
constexpr std::string_view kDescDevGate =
    "Run the registration gates against a development app without registering it: resolves the .appdef, builds the "
    "plugin, temporarily loads the artifact to verify coverage and returns a pass/fail report per gate. Passing the "
    "gates does not register the app (appmanager.register_project does). Builds and runs the app's code.";
constexpr std::string_view kDescRegisterProject =
    "Register a dev-built app from the current project directory into the host app registry (dev loop step: appdef "
    "-> dev_generate -> implement handlers -> register_project -> open_view). Irreversible per run; use "
    "reload_project to pick up source changes.";
constexpr std::string_view kDescReloadProject =
    "Reload a project-registered dev app: rebuild the artifact from the project sources and restart its runtime in "
    "place.";
constexpr std::string_view kDescDevGuide =
    "Return the structured plugin development guide by Topic: prerequisites, workflow (appdef → generate → implement "
    "→ gate → register), host_api (plugin-side host calls), security, common errors. Omit Topic for the full guide. "
    "Read-only.";
constexpr std::string_view kDescCallableInfo =
    "Return the plugin dev callable reference: entries of callable id + description for the appmanager dev-loop "
    "surface, filterable by Query substring. Read-only.";

constexpr std::string_view kFmtHostProtocol = "resolve host protocol: {}";
constexpr std::string_view kFmtSDKWorkspace = "SDK workspace: {}";
constexpr std::string_view kFmtCodegen = "codegen: {}";
constexpr std::string_view kFmtWorktreeNotice =
    "generated inside worktree {}: artifacts and protected-files bucket are valid until worktree merge/exit; re-run "
    "appmanager.dev_generate after merge to protect the main-tree artifacts";
constexpr std::string_view kErrNoManifestSource = "the program's schema manifest is not available";

// Developer calls come from administrators, agents (as tools) and the
// registry's neighbours inside the program.
zb::Status RequireDeveloper(const wa::PureContextPtr& ctx) {
  const std::string role = ctx->Identity().Role.Text();
  if (role.empty() || role == policy::kRoleSystem) return {};
  return policy::RequireAgentOrHuman(role);
}

// The path as the reply shows it: forward slashes, relative to the root
// when it lies under it.
std::string RelativeForward(const std::string& path, const std::string& root) {
  std::error_code ec;
  std::filesystem::path rel = std::filesystem::relative(path, root, ec);
  std::string out = (ec || rel.empty()) ? path : rel.generic_string();
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

std::string GeneratedManifestKey(std::string_view project_id, std::string_view app_dir,
                                 std::string_view worktree_root) {
  std::string key;
  if (!worktree_root.empty()) key = "wt" + packages::Sha256Hex(worktree_root).substr(0, 16) + "::";
  key += project_id;
  if (!app_dir.empty()) {
    key += "::";
    key += app_dir;
  }
  return key;
}

DevLoop::DevLoop(lifecycle::Registry& registry, lifecycle::Lifecycle& lifecycle, lifecycle::Reloads& reloads,
                 state::GeneratedManifestTable& generated, DevLoopOptions options)
    : registry_(registry),
      lifecycle_(lifecycle),
      reloads_(reloads),
      generated_(generated),
      options_(std::move(options)) {}

zb::Result<HostCallSurface> DevLoop::HostCalls(const wa::PureContextPtr& ctx) {
  std::lock_guard lk(surface_mu_);
  if (surface_) return *surface_;
  if (!options_.host) return zb::Fail(fmt::format("parse wendrel manifest: {}", kErrNoManifestSource));
  zb::Result<std::string> text = options_.host->ExportManifest(ctx);
  if (!text) return zb::Fail(zb::Wrapf(text.error(), "parse wendrel manifest: {}", text.error().Text()));
  zb::Result<HostCallSurface> got = ResolveHostCalls(*text);
  if (!got) return got;
  surface_ = *got;
  return got;
}

std::map<std::string, codegen::bundlecalls::BundleDep> DevLoop::BundleDepsSnapshot() {
  std::lock_guard lk(registry_.Mu());
  lifecycle::Tables t = registry_.TablesLocked();
  std::map<std::string, codegen::bundlecalls::BundleDep> out;
  for (const auto& [id, manifest] : t.apps) {
    codegen::bundlecalls::BundleDep dep{.Manifest = manifest, .Descriptors = {}, .PackageHash = {}};
    if (auto r = t.records.find(id); r != t.records.end()) {
      dep.Descriptors = r->second.SchemaDescriptors;
      dep.PackageHash = r->second.PackageHash;
    }
    out.emplace(id, std::move(dep));
  }
  return out;
}

domain::AppManagerSdkVendorResp DevLoop::SdkVendor(const wa::PureContextPtr& ctx,
                                                   const domain::AppManagerSdkVendorReq& req) {
  domain::AppManagerSdkVendorResp out;
  auto fail = [&](std::string text) {
    out = {};
    out.Error = std::move(text);
    return out;
  };
  zb::Result<Workplace> wp = ResolveWorkplace(ctx, req.ProjectID, req.CallerAgentID, req.AppDir);
  if (!wp) return fail(wp.error().Text());
  zb::Result<std::string> sdk = codegen::sdk::EnsureDevSDKWorkspace(wp->root.Root);
  if (!sdk) return fail(fmt::format(fmt::runtime(kFmtSDKWorkspace), sdk.error().Text()));
  zb::Result<std::string> folder = JoinConfined(*wp);
  if (!folder) return fail(folder.error().Text());
  zb::Result<std::string> copy = codegen::vendor::VendorSDKIntoAppDir(*folder, *sdk);
  if (!copy) return fail(copy.error().Text());
  out.Vendored = true;
  out.Path = RelativeForward(*copy, wp->root.Root);
  return out;
}

domain::AppManagerDevGenerateResp DevLoop::DevGenerate(const wa::PureContextPtr& ctx,
                                                       const domain::AppManagerDevGenerateReq& req) {
  auto fail = [](std::string text) {
    domain::AppManagerDevGenerateResp out;
    out.Error = std::move(text);
    return out;
  };
  zb::Result<Workplace> wp = ResolveWorkplace(ctx, req.ProjectID, req.CallerAgentID, req.AppDir);
  if (!wp) return fail(wp.error().Text());
  zb::Result<std::string> sdk = codegen::sdk::EnsureDevSDKWorkspace(wp->root.Root);
  if (!sdk) return fail(fmt::format(fmt::runtime(kFmtSDKWorkspace), sdk.error().Text()));
  zb::Result<std::string> folder = JoinConfined(*wp);
  if (!folder) return fail(folder.error().Text());

  codegen::generate::GenerateOptions options;
  options.SDKPath = *sdk;
  options.Template = req.Template;
  if (zb::Result<HostCallSurface> surface = HostCalls(ctx); surface) {
    options.HostCalls = std::move(*surface);
  } else {
    registry_.Log()->Error("appmanager: host protocol resolution failed; hostproto.gen.go will not be emitted",
                           {"error", surface.error().Text()});
  }
  options.BundleDeps = BundleDepsSnapshot();
  options.Tidy = options_.tidy;
  zb::Result<codegen::generate::GenerateResult> gen = codegen::generate::Generate(*folder, options);
  if (!gen) return fail(fmt::format(fmt::runtime(kFmtCodegen), gen.error().Text()));

  domain::AppManagerDevGenerateResp out;
  for (const std::string& name : gen->Files) {
    zb::Result<std::string> rel = codegen::appdir::RelToRoot(wp->app_dir, name);
    domain::AppManagerDevGenerateFileEntry entry;
    entry.Path = rel ? *rel : name;
    if (auto h = gen->Manifest.Files.find(name); h != gen->Manifest.Files.end()) entry.ContentHash = h->second;
    out.Files.push_back(std::move(entry));
  }
  const std::string key =
      GeneratedManifestKey(wp->project_id, wp->app_dir, wp->root.InWorktree ? wp->root.WorktreeRoot : "");
  {
    std::lock_guard lk(registry_.Mu());
    generated_[key] = ToStored(gen->Manifest);
  }
  // A failed save keeps the record in memory; the next save writes it.
  if (zb::Status st = registry_.Save(); !st) {
    registry_.Log()->Error("appmanager: persist generated manifest failed",
                           {"project", wp->project_id, "error", st.error().Text()});
  }
  domain::SetProtectedFilesReq protect;
  for (const std::string& name : gen->ProtectedFiles) {
    zb::Result<std::string> rel = codegen::appdir::RelToRoot(wp->app_dir, name);
    protect.Files.push_back(rel ? *rel : name);
  }
  protect.CallerAgentID = wp->caller_agent;
  if (zb::Result<zarvo::schema::Any> got = lifecycle::CallAs(
          ctx, wp->project, quillnest::project::kCallSetProtectedFiles, protect, lifecycle::kRoleSystem);
      !got) {
    registry_.Log()->Error("appmanager: set protected files failed",
                           {"project", wp->project_id, "error", got.error().Text()});
  }
  out.Warnings = gen->Warnings;
  if (wp->root.InWorktree) out.Warnings.push_back(fmt::format(fmt::runtime(kFmtWorktreeNotice), wp->root.WorktreeRoot));
  out.AppDefHash = gen->Manifest.AppDefHash;
  out.SDKPath = gen->SDKPath;
  out.FreshSDK = gen->FreshSDK;
  out.Template = gen->Template;
  return out;
}

zb::Status DevLoop::Register(const wa::ContextPtr& ctx, std::shared_ptr<void> owner) {
  struct Row {
    std::string_view call_id;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const auto stateless = [](std::string_view desc, bool brief) {
    wa::RegisterOptions o{wa::WithVisibility(wa::kVisibilityPublic), wa::WithEffect(std::string(kEffectNone)),
                          wa::WithDescription(std::string(desc))};
    if (brief) o.push_back(wa::Brief());
    return o;
  };
  // The long operations run on the registry's operations loop, one at a
  // time, where they wait for the projects and the plug-in host. Each of
  // them writes files or runs the app's code, so an agent's call asks the
  // user first.
  const auto ops = [](std::string_view desc) {
    return wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic), wa::WithLoop(std::string(kOpsLoop)),
                               wa::WithEffect(std::string(kEffectIrreversible)),
                               wa::WithDescription(std::string(desc))};
  };
  DevLoop* self = this;
  const Row rows[] = {
      {kCallHostProtocol,
       [self, owner](const wa::PureContextPtr& c,
                     domain::AppManagerHostProtocolReq r) -> zb::Result<domain::AppManagerHostProtocolResp> {
         zb::Result<HostCallSurface> surface = self->HostCalls(c);
         if (!surface) {
           return zb::Fail(zb::Wrapf(surface.error(), fmt::runtime(kFmtHostProtocol), surface.error().Text()));
         }
         return AnswerHostProtocol(*surface, r);
       },
       stateless(kDescHostProtocol, false)},
      {kCallDevGuide, [](const wa::PureContextPtr&, domain::AppManagerDevGuideReq r) { return DevGuide(r); },
       stateless(kDescDevGuide, true)},
      {kCallCallableInfo,
       [](const wa::PureContextPtr&, domain::AppManagerCallableInfoReq r) { return CallableInfo(r); },
       stateless(kDescCallableInfo, true)},
      {kCallSdkVendor,
       [self, owner](const wa::PureContextPtr& c,
                     domain::AppManagerSdkVendorReq r) -> zb::Result<domain::AppManagerSdkVendorResp> {
         if (zb::Status st = RequireDeveloper(c); !st) return zb::Fail(st.error());
         return self->SdkVendor(c, r);
       },
       ops(kDescSdkVendor)},
      {kCallDevGenerate,
       [self, owner](const wa::PureContextPtr& c,
                     domain::AppManagerDevGenerateReq r) -> zb::Result<domain::AppManagerDevGenerateResp> {
         if (zb::Status st = RequireDeveloper(c); !st) return zb::Fail(st.error());
         return self->DevGenerate(c, r);
       },
       ops(kDescDevGenerate)},
      {kCallDevGate,
       [self, owner](const wa::PureContextPtr& c,
                     domain::AppManagerDevGateReq r) -> zb::Result<domain::AppManagerDevGateResp> {
         if (zb::Status st = RequireDeveloper(c); !st) return zb::Fail(st.error());
         return self->DevGate(c, r);
       },
       ops(kDescDevGate)},
      {kCallRegisterProject,
       [self, owner](const wa::PureContextPtr& c,
                     domain::AppManagerRegisterProjectReq r) -> zb::Result<domain::AppManagerRegisterProjectResp> {
         if (zb::Status st = RequireDeveloper(c); !st) return zb::Fail(st.error());
         return self->RegisterProject(c, r);
       },
       ops(kDescRegisterProject)},
      {kCallReloadProject,
       [self, owner](const wa::PureContextPtr& c,
                     domain::AppManagerReloadProjectReq r) -> zb::Result<domain::AppManagerReloadProjectResp> {
         // Administrators' (and the program's own) call: it rebuilds and
         // swaps a running app.
         const std::string role = c->Identity().Role.Text();
         if (!role.empty() && role != policy::kRoleSystem) {
           if (zb::Status st = policy::RequireAdmin(role); !st) return zb::Fail(st.error());
         }
         return self->ReloadProject(c, r);
       },
       {wa::WithVisibility(wa::kVisibilityAdmin), wa::WithLoop(std::string(kOpsLoop)),
        wa::WithEffect(std::string(kEffectIrreversible)), wa::WithDescription(std::string(kDescReloadProject))}},
  };
  for (const Row& r : rows) {
    if (zb::Status st = ctx->Register(r.call_id, r.handler, r.options); !st) return st;
  }
  return {};
}

}  // namespace quillnest::appmanager::devloop
