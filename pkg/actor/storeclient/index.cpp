// The index's wire records and the compatibility rules.
#include "pkg/actor/storeclient/index.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::storeclient {

namespace zb = zarvo::base;

// Decodes the store's JSON index into wire records and turns them into the views shown to the
// user. DecodeIndex fills a StoreIndexWire, and PluginView and CommunityView copy its entries
// field by field. Each view is given a verdict from the compatibility checks, which return an
// empty string for "compatible" and otherwise the reason to show. A view's Compatible flag is
// therefore true exactly when its reason is empty. The text and URL helpers at the end keep no
// state.
ZARVO_RECORD(StoreVersionWire, "storeclient", ZARVO_FIELD(Version, "Version", R"(json:"version")"),
             ZARVO_FIELD(SdkVersion, "SdkVersion", R"(json:"sdk_version")"),
             ZARVO_FIELD(ProtocolVersion, "ProtocolVersion", R"(json:"protocol_version")"),
             ZARVO_FIELD(MinHostVersion, "MinHostVersion", R"(json:"min_host_version")"),
             ZARVO_FIELD(PayloadSha256, "PayloadSha256", R"(json:"payload_sha256")"),
             ZARVO_FIELD(CiphertextSha256, "CiphertextSha256", R"(json:"ciphertext_sha256")"),
             ZARVO_FIELD(Signature, "Signature", R"(json:"signature")"), ZARVO_FIELD(Size, "Size", R"(json:"size")"),
             ZARVO_FIELD(Changelog, "Changelog", R"(json:"changelog")"),
             ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"created_at")"));
ZARVO_RECORD(StorePluginWire, "storeclient", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(Slug, "Slug", R"(json:"slug")"),
             ZARVO_FIELD(DisplayName, "DisplayName", R"(json:"display_name")"),
             ZARVO_FIELD(Description, "Description", R"(json:"description")"),
             ZARVO_FIELD(Publisher, "Publisher", R"(json:"publisher")"),
             ZARVO_FIELD(Channel, "Channel", R"(json:"channel")"),
             ZARVO_FIELD(PublisherPubkey, "PublisherPubkey", R"(json:"publisher_pubkey")"),
             ZARVO_FIELD(CurrentVersion, "CurrentVersion", R"(json:"current_version")"),
             ZARVO_FIELD(Versions, "Versions", R"(json:"versions")"));
// Nested in StoreCommunityWire. CommunityView flattens it into ManifestID, ManifestName and
// Permissions.
ZARVO_RECORD(CommunityManifestWire, "storeclient", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(Name, "Name", R"(json:"name")"),
             ZARVO_FIELD(Permissions, "Permissions", R"(json:"permissions")"));
// Unlike StoreVersionWire this has no minimum host version, so CommunityView has only the protocol
// and the SDK to check.
ZARVO_RECORD(StoreCommunityWire, "storeclient", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(Slug, "Slug", R"(json:"slug")"),
             ZARVO_FIELD(DisplayName, "DisplayName", R"(json:"display_name")"),
             ZARVO_FIELD(Description, "Description", R"(json:"description")"),
             ZARVO_FIELD(RepoURL, "RepoURL", R"(json:"repo_url")"),
             ZARVO_FIELD(CommitSha, "CommitSha", R"(json:"commit_sha")"),
             ZARVO_FIELD(Version, "Version", R"(json:"version")"),
             ZARVO_FIELD(SdkVersion, "SdkVersion", R"(json:"sdk_version")"),
             ZARVO_FIELD(ProtocolVersion, "ProtocolVersion", R"(json:"protocol_version")"),
             ZARVO_FIELD(TarballSha256, "TarballSha256", R"(json:"tarball_sha256")"),
             ZARVO_FIELD(MirrorURL, "MirrorURL", R"(json:"mirror_url")"),
             ZARVO_FIELD(Manifest, "Manifest", R"(json:"manifest")"));
ZARVO_RECORD(StoreIndexWire, "storeclient", ZARVO_FIELD(GeneratedAt, "GeneratedAt", R"(json:"generated_at")"),
             ZARVO_FIELD(Store, "Store", R"(json:"store")"),
             ZARVO_FIELD(Community, "Community", R"(json:"community")"));

zb::Result<StoreIndexWire> DecodeIndex(std::string_view body) {
  StoreIndexWire out;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(body, out); !st) return zb::Fail(st.error());
  return out;
}

std::optional<Semver> ParseSemver(std::string_view text) {
  text = zb::TrimSpace(text);
  std::int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    // from_chars would accept a leading minus sign, so the digits are checked first.
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // A number too large for 64 bits sets ec and makes the whole version invalid, so it is neither
    // wrapped nor clamped.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

// Returns -1, 0 or 1. The parts are compared as numbers, so 1.10.0 is above 1.9.0, which a text
// comparison would get wrong.
int CompareSemver(const Semver& a, const Semver& b) {
  auto cmp = [](std::int64_t x, std::int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major); c != 0) return c;
  if (int c = cmp(a.minor, b.minor); c != 0) return c;
  return cmp(a.patch, b.patch);
}

std::string ProtocolCompatible(std::int32_t protocol_version) {
  // Needs an exact match: an older protocol is refused just like a newer one.
  if (protocol_version == kHostProtocolVersion) return {};
  return fmt::format("requires protocol_version {} (host speaks {} only)", protocol_version, kHostProtocolVersion);
}

// A blank version passes as compatible, while one that is present but malformed is refused. For a
// host SDK of 2.3.0, 2.1.5 would pass, 2.4.0 would be too new, and 1.9.0 would fail on the major
// number.
std::string SdkCompatible(std::string_view sdk) {
  const std::string_view trimmed = zb::TrimSpace(sdk);
  if (trimmed.empty()) return {};
  std::optional<Semver> v = ParseSemver(trimmed);
  if (!v) return fmt::format("SdkVersion {} is not strict semver (x.y.z)", zb::Quote(sdk));
  // Dereferenced without a test, so kHostSdkVersion must stay in plain x.y.z form. Anything else
  // would make this undefined behaviour.
  const Semver host = *ParseSemver(kHostSdkVersion);
  if (v->major != host.major) {
    return fmt::format("SdkVersion {} requires host SDK major {} (host has {})", sdk, v->major, kHostSdkVersion);
  }
  if (CompareSemver(*v, host) > 0) return fmt::format("SdkVersion {} is newer than host SDK {}", sdk, kHostSdkVersion);
  return {};
}

// With no minimum, or no known host version, there is nothing to compare and the entry passes. The
// minimum is parsed before the host version, so a malformed one is reported even when the host
// version is not x.y.z.
std::string HostCompatible(std::string_view minimum, std::string_view host_version) {
  const std::string_view min = zb::TrimSpace(minimum);
  if (min.empty() || zb::TrimSpace(host_version).empty()) return {};
  std::optional<Semver> want = ParseSemver(min);
  if (!want) return fmt::format("min_host_version {} is not strict semver (x.y.z)", zb::Quote(min));
  std::optional<Semver> have = ParseSemver(host_version);
  if (!have) return {};  // a development build runs everything
  // A minimum of 1.2.0 refuses a host at 1.1.9 and accepts one at exactly 1.2.0.
  if (CompareSemver(*have, *want) < 0) return fmt::format("requires host >= {} (local {})", min, host_version);
  return {};
}

// CiphertextSha256 and Signature of the wire record are not carried over into the view.
domain::StoreVersionView VersionView(const StoreVersionWire& v, std::string_view host_version) {
  domain::StoreVersionView out;
  out.Version = v.Version;
  out.SdkVersion = v.SdkVersion;
  out.ProtocolVersion = v.ProtocolVersion;
  out.MinHostVersion = v.MinHostVersion;
  out.PayloadSha256 = v.PayloadSha256;
  out.Size = v.Size;
  out.Changelog = v.Changelog;
  out.CreatedAt = v.CreatedAt;
  // The checks run in a fixed order and stop at the first reason, so an entry that fails several
  // shows only one of them.
  std::string reason = ProtocolCompatible(v.ProtocolVersion);
  if (reason.empty()) reason = SdkCompatible(v.SdkVersion);
  if (reason.empty()) reason = HostCompatible(v.MinHostVersion, host_version);
  // Must come before the move below, after which `reason` no longer reliably holds its text.
  out.Compatible = reason.empty();
  out.IncompatibleReason = std::move(reason);
  return out;
}

domain::StorePluginView PluginView(const StorePluginWire& p, std::string_view host_version) {
  domain::StorePluginView out;
  out.ID = p.ID;
  out.Slug = p.Slug;
  out.DisplayName = p.DisplayName;
  out.Description = p.Description;
  out.Publisher = p.Publisher;
  out.Channel = p.Channel;
  out.PublisherPubkey = p.PublisherPubkey;
  out.CurrentVersion = p.CurrentVersion;
  out.Versions.reserve(p.Versions.size());
  // Each version gets its own verdict against the same host version, so one plug-in can list both
  // compatible and incompatible versions.
  for (const StoreVersionWire& v : p.Versions) out.Versions.push_back(VersionView(v, host_version));
  return out;
}

domain::StoreCommunityView CommunityView(const StoreCommunityWire& c) {
  domain::StoreCommunityView out;
  out.ID = c.ID;
  out.Slug = c.Slug;
  out.DisplayName = c.DisplayName;
  out.Description = c.Description;
  out.RepoURL = c.RepoURL;
  out.CommitSha = c.CommitSha;
  out.Version = c.Version;
  out.SdkVersion = c.SdkVersion;
  out.ProtocolVersion = c.ProtocolVersion;
  out.TarballSha256 = c.TarballSha256;
  out.MirrorURL = c.MirrorURL;
  out.ManifestID = c.Manifest.ID;
  out.ManifestName = c.Manifest.Name;
  out.Permissions = c.Manifest.Permissions;
  // The order is the same as in VersionView: the protocol first, then the SDK only if the protocol
  // passed.
  std::string reason = ProtocolCompatible(c.ProtocolVersion);
  if (reason.empty()) reason = SdkCompatible(c.SdkVersion);
  out.Compatible = reason.empty();
  out.IncompatibleReason = std::move(reason);
  return out;
}

std::string JoinURL(std::string_view base, std::string_view path) {
  base = zb::TrimSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(path);
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  std::string out(base);
  if (!path.starts_with('/')) out.push_back('/');
  out += path;
  return out;
}

std::string Snippet(std::string_view body) {
  body = zb::TrimSpace(body);
  // The limit counts bytes and applies after trimming. The marker comes on top, so a shortened
  // text is 214 bytes long.
  constexpr std::size_t kLimit = 200;
  if (body.size() <= kLimit) return std::string(body);
  return std::string(body.substr(0, kLimit)) + "...(truncated)";
}

std::string EscapeComponent(std::string_view text) {
  std::string out;
  // Taking each byte as unsigned gives values from 0 to 255, so {:02X} always writes two digits.
  // "a b/c" becomes "a%20b%2Fc", and a non-ASCII character becomes one escape per byte.
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string URLPath(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const std::size_t slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  if (const std::size_t q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  return std::string(url);
}

}  // namespace quillnest::storeclient
