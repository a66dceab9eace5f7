#include "pkg/pluginhost/validate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "pkg/appbinding/catalogue.h"
#include "pkg/pluginhost/digest.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost {

namespace zb = zarvo::base;
using zarvo::base::Quote;

namespace {

// The capabilities an ABI may list.
constexpr std::string_view kAbiCapabilities[] = {"app.invoke", "filesystem.read", "filesystem.write", "shell.exec",
                                                 "browser.open"};

bool Blank(std::string_view s) { return zb::TrimSpace(s).empty(); }

zb::Status Fail(std::string text) { return zb::Fail(std::move(text)); }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

zb::Status ValidateNativeManifest(std::string_view schema_hash, const domain::AppManifest& m,
                                  const domain::PluginAbi& abi) {
  if (m.ID.empty() || m.Name.empty() || m.Version.empty()) return Fail("plugin manifest metadata is incomplete");
  if (m.Runtime != kRuntimeNative) {
    return Fail(fmt::format("plugin {} runtime must be {}", Quote(m.ID), Quote(kRuntimeNative)));
  }
  if (m.ProtocolVersion != kProtocolVersion) {
    return Fail(fmt::format(
        "plugin {} protocol version {} is not supported: host speaks v{} only (v2-only frame codec, no v1 fallback; "
        "regenerate the app)",
        Quote(m.ID), m.ProtocolVersion, kProtocolVersion));
  }
  if (m.Namespace.empty()) return Fail("plugin namespace cannot be empty");
  if (abi.ContractVersion != std::to_string(kContractVersion)) {
    return Fail(fmt::format("plugin {} ABI contract version {} does not match expected {}", Quote(m.ID),
                            Quote(abi.ContractVersion), kContractVersion));
  }
  if (abi.Name.empty() || abi.Version < 1 || abi.Encoding != kEncoding || abi.InvokeSymbol.empty()) {
    return Fail("plugin ABI metadata is invalid");
  }
  if (abi.Isolation != kIsolationInProcess && abi.Isolation != kIsolationSubprocess) {
    if (abi.Isolation == "process" || abi.Isolation == "sandbox") {
      return Fail(fmt::format("plugin isolation mode {} is unavailable; supported modes are {} and {}",
                              Quote(abi.Isolation), Quote(kIsolationInProcess), Quote(kIsolationSubprocess)));
    }
    return Fail(
        fmt::format("plugin isolation mode must be {} or {}", Quote(kIsolationInProcess), Quote(kIsolationSubprocess)));
  }
  if (abi.TrustClass != kTrustFirstParty && abi.TrustClass != kTrustThirdParty) {
    return Fail(fmt::format("plugin trust class must be {} or {}", Quote(kTrustFirstParty), Quote(kTrustThirdParty)));
  }
  if (Blank(abi.Signer)) return Fail("plugin signer is required");
  if (!m.Schemas.empty() && Blank(schema_hash)) {
    return Fail(fmt::format("plugin {} declares schemas but schema hash is empty", Quote(m.ID)));
  }
  for (std::size_t i = 0; i < abi.Capabilities.size(); ++i) {
    const std::string& c = abi.Capabilities[i];
    if (std::find(std::begin(kAbiCapabilities), std::end(kAbiCapabilities), c) == std::end(kAbiCapabilities)) {
      return Fail(fmt::format("plugin capability {} is not allowed", Quote(c)));
    }
    if (std::find(abi.Capabilities.begin(), abi.Capabilities.begin() + static_cast<std::ptrdiff_t>(i), c) !=
        abi.Capabilities.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail(fmt::format("duplicate plugin capability {}", Quote(c)));
    }
  }
  for (std::size_t i = 0; i < m.Callables.size(); ++i) {
    const domain::AppCallableDescriptor& c = m.Callables[i];
    if (c.ID.empty() || c.RequestSchema.empty() || c.ResponseSchema.empty()) {
      return Fail("plugin callable descriptor is incomplete");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (m.Callables[j].ID == c.ID) return Fail(fmt::format("duplicate plugin callable {}", Quote(c.ID)));
    }
  }
  for (const std::string& kind : m.Listens) {
    appbinding::HostEvent event;
    if (!appbinding::LookupHostEvent(kind, event)) {
      return Fail(fmt::format("plugin listen kind {} is not a subscribable host event (allowed: {})", Quote(kind),
                              Join(appbinding::SubscribableEventKinds(), ", ")));
    }
  }
  for (const domain::AppDependency& d : m.Dependencies) {
    if (d.ID.empty()) return Fail("plugin dependency ID is empty");
    if (d.Version.empty()) return Fail(fmt::format("plugin dependency {} version is empty", Quote(d.ID)));
    if (d.Hash.empty()) continue;
    if (Blank(d.Hash)) return Fail(fmt::format("plugin dependency {} hash must be non-whitespace", Quote(d.ID)));
    if (d.Hash.size() < kDependencyHashMin || d.Hash.size() > kDependencyHashMax) {
      return Fail(fmt::format("plugin dependency {} hash length {} is out of range [{},{}]", Quote(d.ID), d.Hash.size(),
                              kDependencyHashMin, kDependencyHashMax));
    }
  }
  return {};
}

std::pair<domain::NativeBuildResult, zb::Status> ValidateNativeBuildContract(const domain::NativeBuildContract& c) {
  namespace fs = std::filesystem;
  domain::NativeBuildResult r;
  r.ArtifactPath = c.ArtifactPath;
  r.Success = false;
  const auto fail = [&r](zb::Error e) {
    r.Diagnostic = e.Text();
    return std::pair<domain::NativeBuildResult, zb::Status>{r, zb::Fail(std::move(e))};
  };
  if (c.Runtime != kRuntimeNative)
    return fail(zb::Error(fmt::format("native build runtime must be {}", Quote(kRuntimeNative))));
  if (Blank(c.TargetOS) || Blank(c.TargetArch)) return fail(zb::Error("native build target OS and arch are required"));
  if (c.TargetOS != kHostOS || c.TargetArch != kHostArch) {
    return fail(zb::Error(fmt::format("native artifact target {}/{} cannot load on host {}/{}", c.TargetOS,
                                      c.TargetArch, kHostOS, kHostArch)));
  }
  if (!fs::path(c.ArtifactPath).is_absolute() || !fs::path(c.ManifestPath).is_absolute()) {
    return fail(zb::Error("artifact and manifest paths must be absolute"));
  }
  std::error_code ec;
  const fs::file_status st = fs::status(c.ArtifactPath, ec);
  if (ec) {
    const zb::Error cause(ec.message());
    return fail(zb::Wrapf(cause, "native artifact: {}", cause.Text()));
  }
  if (!fs::is_regular_file(st) || fs::file_size(c.ArtifactPath, ec) == 0 || ec) {
    return fail(zb::Error("native artifact is empty or not a regular file"));
  }
  const auto read = [](const std::string& path) -> zb::Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return zb::Fail(fmt::format("open {}: no such file or directory", path));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return zb::Fail(fmt::format("read {}: input/output error", path));
    return buf.str();
  };
  zb::Result<std::string> manifest_text = read(c.ManifestPath);
  if (!manifest_text)
    return fail(zb::Wrapf(manifest_text.error(), "native manifest: {}", manifest_text.error().Text()));
  domain::AppManifest m;
  if (zb::Status dec = zarvo::transport::UnmarshalJSON(*manifest_text, m); !dec) {
    return fail(zb::Wrapf(dec.error(), "native manifest decode: {}", dec.error().Text()));
  }
  if (m.Runtime != kRuntimeNative || m.ID.empty() || m.Name.empty() || m.Version.empty() || m.Namespace.empty()) {
    return fail(zb::Error("native manifest metadata/runtime is invalid"));
  }
  zb::Result<std::string> artifact = read(c.ArtifactPath);
  if (!artifact) return fail(zb::Wrapf(artifact.error(), "native artifact read: {}", artifact.error().Text()));
  r.ArtifactHash = Sha256Hex(*artifact);
  if (!c.ArtifactHash.empty() && !zb::EqualFoldAscii(c.ArtifactHash, r.ArtifactHash)) {
    return fail(zb::Error("native artifact hash mismatch"));
  }
  r.Success = true;
  return {r, {}};
}

}  // namespace quillnest::pluginhost
