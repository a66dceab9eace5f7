// Content packages: digest, archive, risk assessment and the installers
// reached through the runtime.
#include "pkg/actor/cloudaccount/content.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/appmanager/api.h"
#include "pkg/actor/pluginhost/api.h"
#include "pkg/archive/zip.h"
#include "pkg/domain/gen/appmanager.h"
#include "pkg/domain/gen/plugin_build.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/atomic_file.h"
#include "pkg/policy/roles.h"
#include "wendrel/message/frame.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::cloudaccount {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;
using zb::Result;
using zb::Status;

ZARVO_RECORD_AS(PackageManifest, "CloudContentManifest", "cloudaccount",
                ZARVO_FIELD(ContentType, "ContentType", R"(json:"content_type")"),
                ZARVO_FIELD(Name, "Name", R"(json:"name")"), ZARVO_FIELD(Slug, "Slug", R"(json:"slug")"),
                ZARVO_FIELD(Version, "Version", R"(json:"version")"),
                ZARVO_FIELD(Description, "Description", R"(json:"description,omitempty")"),
                ZARVO_FIELD(Author, "Author", R"(json:"author,omitempty")"),
                ZARVO_FIELD(Signature, "Signature", R"(json:"signature,omitempty")"),
                ZARVO_FIELD(EntryPoint, "EntryPoint", R"(json:"entry_point,omitempty")"),
                ZARVO_FIELD(Metadata, "Metadata", R"(json:"metadata,omitempty")"));

namespace {

// Bounds on what an archive may unpack to: each entry and all of them.
constexpr std::uint64_t kMaxEntryBytes = 256ull << 20;
constexpr std::uint64_t kMaxUnpackedBytes = 512ull << 20;

constexpr std::string_view kWorkspaceService = "workspace";
// An app package's signature and its signer's public key, as base64 texts.
constexpr std::string_view kSignatureFile = "PACKAGE.sig";
constexpr std::string_view kSignerKeyFile = "PACKAGE.pub";
constexpr std::string_view kCallSaveAgentKindConfig = "workspace.save_agent_kind_config";
constexpr std::string_view kErrNoPluginFolder = "cloudaccount: no folder to keep native plugins in";
// A plug-in's binary is run as a program by the child-process transport.
constexpr mode_t kArtifactMode = 0755;

struct NativePluginPackage {
  domain::AppManifest Manifest;
  domain::PluginAbi Abi;
};
ZARVO_RECORD_AS(NativePluginPackage, "CloudNativePluginPackage", "cloudaccount",
                ZARVO_FIELD(Manifest, "Manifest", R"(json:"manifest")"), ZARVO_FIELD(Abi, "Abi", R"(json:"abi")"));

struct ZarvoAppPackage {
  domain::AppManifest Manifest;
  std::string EntryModule;
};
ZARVO_RECORD_AS(ZarvoAppPackage, "CloudZarvoAppPackage", "cloudaccount",
                ZARVO_FIELD(Manifest, "Manifest", R"(json:"manifest")"),
                ZARVO_FIELD(EntryModule, "EntryModule", R"(json:"entry_module")"));

zb::Error Wrapped(std::string_view prefix, const zb::Error& cause) {
  return zb::Wrapf(cause, "{}: {}", prefix, cause.Text());
}

const std::string* FileOf(const ExtractedPackage& p, std::string_view name) {
  auto it = p.Files.find(std::string(name));
  return it == p.Files.end() ? nullptr : &it->second;
}

// The extension of the last path element ("/" and "\" both separate), dot
// included; empty when that element has none.
std::string ExtensionOf(std::string_view entry_point) {
  const std::size_t sep = entry_point.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? entry_point : entry_point.substr(sep + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

// One call to `service`, waited for within the caller's lifetime. The
// installers take administrators' calls only; the call goes in that role on
// behalf of the user who confirmed the install (who is asked first however
// the install was reached), named as its subject.
Status CallService(const wa::PureContextPtr& ctx, std::string_view service, std::string_view call_id,
                   const zs::Any& payload) {
  const wa::RefPtr target = ctx->LookupService(service);
  if (!target) return zb::Fail(fmt::format("cloudaccount: {} service not found", service));
  const wc::ContextPtr life = ctx->Lifecycle();
  std::string subject = ctx->Identity().Subject;
  if (subject.empty()) subject = "cloudaccount";
  const std::vector<wendrel::message::Headers> headers{
      {{std::string(wendrel::message::kHeaderCallerRole), "admin"},
       {std::string(wendrel::message::kHeaderCallerSubject), subject}}};
  Result<wa::CallPtr> call = target->Invoke(life, call_id, payload, headers);
  if (!call || !*call) {
    const zb::Error e = call ? zb::Error(fmt::format("{}: no call handle", call_id)) : call.error();
    return zb::Fail(Wrapped(fmt::format("cloudaccount: {}", call_id), e));
  }
  Result<zs::Any> answer = (*call)->Final(life);
  (void)(*call)->Close();
  // Only success counts; an installer that answers no value has succeeded.
  if (!answer && !answer.error().Is(zb::kEOF)) {
    return zb::Fail(Wrapped(fmt::format("cloudaccount: {}", call_id), answer.error()));
  }
  return {};
}

// The plug-in's binary as its app folder keeps it: "<root>/<id>/" with the
// build output under ".vadaduvaz/build", the layout of a plug-in built in
// its app, so that the host finds its app folder (working folder, app
// data) from the path. Named by content, "<id>-<sha256><ext>", so that a
// reinstall of the same bytes finds the file it loaded before.
struct NativeArtifactPlace {
  fs::path dir;
  fs::path path;
};

Result<NativeArtifactPlace> PlaceNativeArtifact(const std::string& root, const std::string& id, const std::string& hash,
                                                const std::string& entry) {
  if (root.empty()) return zb::Fail(std::string(kErrNoPluginFolder));
  // The id names a folder of its own: nothing that leaves the root.
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return zb::Fail(fmt::format("cloudaccount: native_plugin id {} cannot name a folder", zb::Quote(id)));
  }
  NativeArtifactPlace out;
  out.dir = fs::path(root) / id / ".vadaduvaz" / "build";
  out.path = out.dir / (id + "-" + hash + ExtensionOf(entry));
  return out;
}

// Removes the plug-in's earlier binaries from its build folder, all but the
// one just loaded; a file that cannot go stays.
void RemoveSupersededArtifacts(const NativeArtifactPlace& place, const std::string& id) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(place.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == place.path || !it->path().filename().string().starts_with(id + "-")) continue;
    if (it->is_regular_file(ec)) old.push_back(it->path());
  }
  for (const fs::path& p : old) fs::remove(p, ec);
}

Status DispatchNativePlugin(const wa::PureContextPtr& ctx, const ExtractedPackage& p, const std::string& apps_root) {
  const std::string* plugin_json = FileOf(p, "plugin.json");
  if (plugin_json == nullptr) return zb::Fail("cloudaccount: native_plugin package missing plugin.json");
  NativePluginPackage parsed;
  if (Status st = zarvo::transport::UnmarshalJSON(*plugin_json, parsed); !st) {
    return zb::Fail(Wrapped("cloudaccount: parse plugin.json", st.error()));
  }
  const std::string& entry = p.Manifest.EntryPoint;
  if (entry.empty()) return zb::Fail("cloudaccount: native_plugin package missing entry_point (binary path)");
  const std::string* binary = FileOf(p, entry);
  if (binary == nullptr) {
    return zb::Fail(fmt::format("cloudaccount: native_plugin binary {} not found in package", zb::Quote(entry)));
  }
  // The host records the load and runs it again at every start from this
  // path, so the binary stays where it was loaded from.
  const std::string id = parsed.Manifest.ID;
  const std::string hash = Sha256Hex(*binary);
  Result<NativeArtifactPlace> place = PlaceNativeArtifact(apps_root, id, hash, entry);
  if (!place) return zb::Fail(place.error());
  std::error_code ec;
  // Bytes of that name are the same bytes: a file there is kept as it is,
  // since a running plug-in may be using it.
  const bool existed = fs::exists(place->path, ec);
  if (!existed) {
    fs::create_directories(place->dir, ec);
    if (ec) return zb::Fail(fmt::format("cloudaccount: create folder for native plugin: {}", ec.message()));
    if (Status st = persist::WriteFileAtomic(place->path.string(), *binary, kArtifactMode); !st) {
      return zb::Fail(Wrapped("cloudaccount: write native plugin binary", st.error()));
    }
  }
  domain::PluginArtifactLoadReq req;
  req.Manifest = std::move(parsed.Manifest);
  req.Abi = std::move(parsed.Abi);
  req.ArtifactPath = place->path.string();
  req.ArtifactHash = hash;
  Status loaded = CallService(ctx, pluginhost::kServiceName, pluginhost::kCallArtifactLoad, zs::Any(std::move(req)));
  if (!loaded) {
    // Nothing refers to a binary the host refused, unless it was there
    // before this install.
    if (!existed) fs::remove(place->path, ec);
    return loaded;
  }
  RemoveSupersededArtifacts(*place, id);
  return {};
}

Status DispatchWorkflowTemplate(const wa::PureContextPtr& ctx, const ExtractedPackage& p) {
  const std::string* kind_json = FileOf(p, "kind.json");
  if (kind_json == nullptr) return zb::Fail("cloudaccount: workflow_template package missing kind.json");
  domain::WorkspaceSaveAgentKindConfigReq req;
  if (Status st = zarvo::transport::UnmarshalJSON(*kind_json, req); !st) {
    return zb::Fail(Wrapped("cloudaccount: parse kind.json", st.error()));
  }
  if (req.Kind.empty()) return zb::Fail("cloudaccount: workflow_template kind.json missing Kind");
  return CallService(ctx, kWorkspaceService, kCallSaveAgentKindConfig, zs::Any(std::move(req)));
}

Status DispatchZarvoApp(const wa::PureContextPtr& ctx, const ExtractedPackage& p, const SignerChange& change) {
  const std::string* app_json = FileOf(p, "app.json");
  if (app_json == nullptr) return zb::Fail("cloudaccount: zarvo_app package missing app.json");
  ZarvoAppPackage parsed;
  if (Status st = zarvo::transport::UnmarshalJSON(*app_json, parsed); !st) {
    return zb::Fail(Wrapped("cloudaccount: parse app.json", st.error()));
  }
  std::map<std::string, std::string> modules;
  for (const auto& [name, bytes] : p.Files) {
    if (name == "manifest.json" || name == "app.json") continue;
    if (name.starts_with("modules/") && name.ends_with(".zs")) modules.emplace(name, bytes);
  }
  if (parsed.EntryModule.empty()) return zb::Fail("cloudaccount: zarvo_app package missing entry_module in app.json");
  if (!modules.contains(parsed.EntryModule)) {
    return zb::Fail(
        fmt::format("cloudaccount: zarvo_app entry module {} not found in package", zb::Quote(parsed.EntryModule)));
  }
  domain::AppManagerRegisterReq req;
  req.Manifest = std::move(parsed.Manifest);
  req.EntryModule = parsed.EntryModule;
  req.Modules = std::move(modules);
  req.Origin = "user";
  if (const std::string* sig = FileOf(p, kSignatureFile)) req.PackageSig = *sig;
  if (const std::string* pub = FileOf(p, kSignerKeyFile)) req.PackagePub = *pub;
  // The app manager is called as an administrator whoever confirmed the
  // install; a change of signer is the answer of an administrator only, so
  // it goes along only when one is the caller.
  if (ctx->Identity().Role.Text() == policy::kRoleAdmin) {
    req.ConfirmSignerFrom = change.from;
    req.ConfirmSignerTo = change.to;
  }
  return CallService(ctx, appmanager::kServiceName, appmanager::kCallRegister, zs::Any(std::move(req)));
}

class RuntimeDispatcher final : public ContentDispatcher {
 public:
  explicit RuntimeDispatcher(std::string apps_root) : apps_root_(std::move(apps_root)) {}
  Status Dispatch(const wa::PureContextPtr& ctx, std::string_view content_type, const ExtractedPackage& p,
                  const SignerChange& change) override {
    if (content_type == kTypeNativePlugin) return DispatchNativePlugin(ctx, p, apps_root_);
    if (content_type == kTypeWorkflowTemplate) return DispatchWorkflowTemplate(ctx, p);
    if (content_type == kTypeZarvoApp) return DispatchZarvoApp(ctx, p, change);
    return zb::Fail(fmt::format("cloudaccount: unknown content_type {}", zb::Quote(content_type)));
  }

 private:
  const std::string apps_root_;
};

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

bool VerifySHA256(std::string_view data, std::string_view expected) {
  if (expected.empty()) return false;
  const std::string got = Sha256Hex(data);
  if (got.size() != expected.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != std::tolower(static_cast<unsigned char>(expected[i]))) return false;
  }
  return true;
}

Result<ExtractedPackage> ExtractZip(std::string_view bytes) {
  Result<archive::ZipReader> reader = archive::ZipReader::Open(bytes);
  if (!reader) return zb::Fail(Wrapped("cloudaccount: open zip", reader.error()));
  ExtractedPackage out;
  std::uint64_t total = 0;
  for (const archive::ZipEntry& entry : reader->Entries()) {
    if (entry.IsDir()) continue;
    total += entry.Size;
    if (total > kMaxUnpackedBytes) {
      return zb::Fail(fmt::format("cloudaccount: open zip entry {}: archive unpacks to more than {} bytes",
                                  zb::Quote(entry.Name), kMaxUnpackedBytes));
    }
    Result<std::string> content = reader->Read(entry, kMaxEntryBytes);
    if (!content) {
      return zb::Fail(Wrapped(fmt::format("cloudaccount: read zip entry {}", zb::Quote(entry.Name)), content.error()));
    }
    std::string name = entry.Name;
    std::replace(name.begin(), name.end(), '\\', '/');
    out.Files[name] = std::move(*content);
  }
  const std::string* manifest = FileOf(out, "manifest.json");
  if (manifest == nullptr) return zb::Fail("cloudaccount: zip missing manifest.json");
  if (Status st = zarvo::transport::UnmarshalJSON(*manifest, out.Manifest); !st) {
    return zb::Fail(Wrapped("cloudaccount: parse manifest.json", st.error()));
  }
  return out;
}

domain::ContentRiskAssessment AssessRisk(const domain::ContentDetailResp& detail, const PackageManifest& manifest) {
  domain::ContentRiskAssessment out;
  out.ContentType = manifest.ContentType;
  out.SignaturePresent = !detail.Item.Signature.empty() || !manifest.Signature.empty();
  out.Sha256Verified = true;
  out.EntryPoint = manifest.EntryPoint;
  out.Warnings.emplace_back(out.SignaturePresent ? kWarnUnverifiedSignature : kWarnNoSignature);
  if (manifest.ContentType == kTypeNativePlugin) {
    out.Warnings.emplace_back("Native plugin executes compiled code in-process.");
  } else if (manifest.ContentType == kTypeWorkflowTemplate) {
    out.Warnings.emplace_back("Workflow Template adds a new agent kind to the workspace.");
  } else if (manifest.ContentType == kTypeZarvoApp) {
    out.Warnings.emplace_back("Zarvo App registers new callables accessible to agents.");
  }
  return out;
}

std::shared_ptr<ContentDispatcher> NewRuntimeDispatcher(std::string apps_root) {
  return std::make_shared<RuntimeDispatcher>(std::move(apps_root));
}

}  // namespace quillnest::cloudaccount
