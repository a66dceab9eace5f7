// The plug-in store's index as the store serves it, the views the client
// answers, and the rules that judge an entry against this host: plug-in
// protocol, SDK version and minimum host version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/storeclient.h"
#include "zarvo/base/error.h"

namespace quillnest::storeclient {

inline constexpr std::int32_t kHostProtocolVersion = 2;
inline constexpr std::string_view kHostSdkVersion = "0.3.1";

struct StoreVersionWire {
  std::string Version;
  std::string SdkVersion;
  std::int32_t ProtocolVersion = 0;
  std::string MinHostVersion;
  std::string PayloadSha256;
  std::string CiphertextSha256;
  std::string Signature;
  std::int64_t Size = 0;
  std::string Changelog;
  std::string CreatedAt;
};

struct StorePluginWire {
  std::string ID;
  std::string Slug;
  std::string DisplayName;
  std::string Description;
  std::string Publisher;
  std::string Channel;
  std::string PublisherPubkey;
  std::string CurrentVersion;
  std::vector<StoreVersionWire> Versions;
};

struct CommunityManifestWire {
  std::string ID;
  std::string Name;
  std::vector<std::string> Permissions;
};

struct StoreCommunityWire {
  std::string ID;
  std::string Slug;
  std::string DisplayName;
  std::string Description;
  std::string RepoURL;
  std::string CommitSha;
  std::string Version;
  std::string SdkVersion;
  std::int32_t ProtocolVersion = 0;
  std::string TarballSha256;
  std::string MirrorURL;
  CommunityManifestWire Manifest;
};

struct StoreIndexWire {
  std::string GeneratedAt;
  std::vector<StorePluginWire> Store;
  std::vector<StoreCommunityWire> Community;
};

// Decodes the body of "/store/index"; unknown keys are ignored.
zarvo::base::Result<StoreIndexWire> DecodeIndex(std::string_view body);

// A strict x.y.z version: three non-negative decimal parts, nothing else.
struct Semver {
  std::int64_t major = 0, minor = 0, patch = 0;
};
std::optional<Semver> ParseSemver(std::string_view text);
int CompareSemver(const Semver& a, const Semver& b);

// Each answers an empty text when compatible, else the reason.
std::string ProtocolCompatible(std::int32_t protocol_version);
std::string SdkCompatible(std::string_view sdk);
std::string HostCompatible(std::string_view minimum, std::string_view host_version);

domain::StoreVersionView VersionView(const StoreVersionWire& v, std::string_view host_version);
domain::StorePluginView PluginView(const StorePluginWire& p, std::string_view host_version);
domain::StoreCommunityView CommunityView(const StoreCommunityWire& c);

// `path` under `base`: the base trimmed of white space and trailing "/",
// the path given a leading "/"; an absolute http(s) path stands alone.
std::string JoinURL(std::string_view base, std::string_view path);
// A reply body for an error text: trimmed, its first 200 bytes, and
// "...(truncated)" when it was longer.
std::string Snippet(std::string_view body);
// The path of a URL, without scheme, host or query.
std::string URLPath(std::string_view url);
// `text` percent-encoded except for unreserved characters, so that it stays
// one path segment or one query value whatever it holds.
std::string EscapeComponent(std::string_view text);

}  // namespace quillnest::storeclient
