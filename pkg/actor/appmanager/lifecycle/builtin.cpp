// The built-in relay app's package and the start step that keeps its
// registration current.
#include "pkg/actor/appmanager/lifecycle/builtin.h"

#include "pkg/actor/appmanager/lifecycle/validate.h"
#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/builtin/zarvocall/zarvocall.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace zc = builtin::zarvocall;

namespace {

constexpr std::string_view kName = "ZarvoCall";
constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kNamespace = "zarvoapp.builtin.zarvocall";
constexpr std::string_view kExposeFrontend = "frontend";
// A relayed call can do anything its target does: a tool call asks first.
constexpr std::string_view kEffectIrreversible = "irreversible";

constexpr std::string_view kDescCall =
    "Relay a call to any host actor callable by dot id (e.g. appmanager.list), from zarvo script. Args (named): "
    "{\"callId\": \"<dotted callable id>\", \"payload\": {}}.";
constexpr std::string_view kDescCallMcp =
    "Call an MCP tool on a configured server from zarvo script. Args (named): {\"serverId\": \"...\", \"tool\": "
    "\"...\", \"args\": {}}.";
constexpr std::string_view kDescCallApp =
    "Invoke a callable on another registered app from zarvo script. Args (named): {\"appId\": \"...\", "
    "\"callable\": \"...\", \"payload\": [positional args or []], \"agentId\": \"...\"}.";
constexpr std::string_view kBundleDescription =
    "从 Zarvo 脚本中继调用宿主 callable：call(callId, payload) 任意宿主 callable（含 MCP），"
    "call_app(appId, callable, args, agentId) 调用其他应用。挂载后工具为 app.builtin.zarvocall.*。";

domain::AppCallableDescriptor Callable(std::string_view id, std::string_view tool, std::string_view expose,
                                       std::string_view description) {
  domain::AppCallableDescriptor c;
  c.ID = id;
  c.ToolName = tool;
  c.Expose = expose;
  c.Description = description;
  if (!tool.empty()) c.Effect = kEffectIrreversible;
  return c;
}

domain::AppManifest RelayManifest() {
  domain::AppManifest m;
  m.ID = zc::kAppID;
  m.Name = kName;
  m.Version = kVersion;
  m.Runtime = state::kRuntimeZarvo;
  m.ProtocolVersion = 1;
  m.Namespace = kNamespace;
  m.Permissions = {std::string(zc::kPermission)};
  m.Callables = {Callable("ping", "", kExposeFrontend, ""), Callable("call", "host_call", "", kDescCall),
                 Callable("call_mcp", "mcp_call", "", kDescCallMcp),
                 Callable("call_app", "app_call", "", kDescCallApp)};
  domain::AppEntrypoint home;
  home.Kind = "view";
  home.ID = "home";
  home.Title = kName;
  m.Entrypoints = {home};
  domain::AppBundle bundle;
  bundle.Title = kName;
  bundle.Description = kBundleDescription;
  bundle.Icon = "zap";
  bundle.Color = "#9333ea";
  for (const char* id : {"call", "call_mcp", "call_app"}) {
    domain::AppBundleTool t;
    t.CallableID = id;
    bundle.Tools.push_back(t);
  }
  m.Bundles = {bundle};
  domain::AppSecurityPolicy security;
  security.MaxInstructions = 1000000;
  security.MaxDurationMs = 15000;
  security.MaxHostCalls = 64;
  security.MaxOutputBytes = 65536;
  m.Security = security;
  return m;
}

}  // namespace

std::vector<domain::AppManagerRegisterReq> BuiltinZarvoRegisterReqs() {
  domain::AppManagerRegisterReq req;
  req.Manifest = RelayManifest();
  req.EntryModule = zc::kEntryModule;
  req.Modules = zc::Modules();
  req.Origin = kOriginBuiltin;
  return {req};
}

zb::Result<std::string> BuiltinPackageHash(const domain::AppManagerRegisterReq& req) {
  const domain::PluginAbi* abi = req.Abi ? &*req.Abi : nullptr;
  if (!req.SchemaDescriptors.empty()) {
    return packages::CanonicalPackageHash(req.Manifest, req.EntryModule, req.Modules, req.Assets,
                                          &req.SchemaDescriptors, abi, req.ArtifactHash);
  }
  // What a registration without descriptors stores (see Register).
  zb::Result<packages::HashForms> forms = packages::CanonicalPackageHashForms(
      req.Manifest, req.EntryModule, req.Modules, req.Assets, abi, req.ArtifactHash);
  if (!forms) return zb::Fail(forms.error());
  return std::move(forms->without_descriptors);
}

void EnsureBuiltinZarvoApps(const wa::PureContextPtr& ctx, Registry& registry, Lifecycle& lifecycle, Removal& removal) {
  const wa::LoggerPtr log = registry.Log();
  for (const domain::AppManagerRegisterReq& req : BuiltinZarvoRegisterReqs()) {
    const std::string& id = req.Manifest.ID;
    zb::Result<std::string> hash = BuiltinPackageHash(req);
    if (!hash) {
      if (log) log->Error("appmanager: builtin app hash failed", {"id", id, "error", hash.error().Text()});
      continue;
    }
    enum class Step { kRegister, kSkip, kReplace } step = Step::kRegister;
    {
      std::lock_guard lk(registry.Mu());
      Tables t = registry.TablesLocked();
      if (auto it = t.records.find(id); it != t.records.end()) {
        const state::AppRecord& r = it->second;
        // Letter case counts: a hash written another way is another hash.
        if (r.PackageHash == *hash && state::IsLiveState(r.State)) {
          step = Step::kSkip;
        } else {
          step = NormalizeOrigin(r.Origin) == kOriginBuiltin ? Step::kReplace : Step::kSkip;
        }
      }
    }
    if (step == Step::kSkip) continue;
    if (step == Step::kReplace) {
      if (zb::Status st = removal.Unregister(ctx, id); !st) {
        if (log)
          log->Error("appmanager: builtin app upgrade unregister failed", {"id", id, "error", st.error().Text()});
        continue;
      }
    }
    if (zb::Result<domain::AppStatus> done = lifecycle.Register(ctx, false, req, true); !done) {
      if (log) log->Error("appmanager: builtin app registration failed", {"id", id, "error", done.error().Text()});
    }
  }
}

}  // namespace quillnest::appmanager::lifecycle
