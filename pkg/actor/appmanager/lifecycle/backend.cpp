// A native app's backend: its load configuration, the recorded listener,
// the panel proxy route and the tokens of its instance secret.
#include "pkg/actor/appmanager/lifecycle/backend.h"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "pkg/actor/appmanager/lifecycle/calls.h"
#include "pkg/actor/appmanager/lifecycle/errors.h"
#include "pkg/actor/appmanager/lifecycle/lifecycle.h"
#include "pkg/domain/gen/pluginhost_proxy.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::lifecycle {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

// Prepares a native app's backend for loading and records where it ended up listening.
// WithBackendLoadReq puts the load configuration into the request and returns the instance secret;
// once the listener is known, CommitBackend stores secret, port and URL in the app's record and
// attaches or detaches the proxy route. The three record fields are set together or cleared
// together, so a non-empty BackendUrl means there is a backend. The record is read and changed
// under the registry's lock, while the calls to the plugin host happen outside it.
constexpr std::string_view kMetaDir = ".vadaduvaz";
constexpr std::string_view kAppDataDir = "appdata";
constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}

// Host and port of a listener address, split at the last colon; a host in
// square brackets loses them.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  // For "[::1]:8080" the closing bracket is at index 4, so the host is "::1" and the port "8080".
  // A bracketed host without a colon right after it is refused. The port is not checked here and
  // may be empty or not a number.
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address needs brackets
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace

zb::Result<std::string> MarshalBackendLoadConfig(const BackendLoadConfig& config) {
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view key, const std::string& value) -> zb::Status {
    // Empty values are left out altogether, so the backend sees a missing key and not an empty
    // string. With only the address and data folder set, the result has just httpAddr and dataDir,
    // and the first flag keeps the comma between them.
    if (value.empty()) return {};
    zb::Result<std::string> v = zarvo::transport::MarshalJSON(value);
    if (!v) return zb::Fail(v.error());
    if (!first) out.push_back(',');
    first = false;
    out += fmt::format("\"{}\":{}", key, *v);
    return {};
  };
  // Naming the pair type on the first element lets the others be plain braces. The values are
  // references into config, so nothing is copied.
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"httpAddr", config.HTTPAddr},
                                   {"sessionSecret", config.SessionSecret},
                                   {"staticDir", config.StaticDir},
                                   {"dataDir", config.DataDir},
                                   {"projectId", config.ProjectID}}) {
    if (zb::Status st = member(key, value); !st) {
      return zb::Fail(zb::Wrapf(st.error(), fmt::runtime(kErrMarshalBackendConfig), st.error().Text()));
    }
  }
  out.push_back('}');
  return out;
}

// 32 random bytes become 64 hex characters. MintSessionCookie decodes them again, so the secret
// must remain valid hex.
zb::Result<std::string> NewInstanceSecret() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrInstanceSecret), "random source failed")));
  }
  return Hex(buf, sizeof buf);
}

zb::Result<std::string> AppDataDirFor(const std::string& static_dir, const domain::AppManifest& manifest) {
  const bool granted = std::find(manifest.Permissions.begin(), manifest.Permissions.end(), kAppDataPermission) !=
                       manifest.Permissions.end();
  // An empty path with no error means the app gets no data folder, either for lack of the
  // permission or because no app folder is known. MarshalBackendLoadConfig then omits dataDir.
  if (!granted || static_dir.empty()) return std::string();
  const fs::path dir = fs::path(static_dir) / kMetaDir / kAppDataDir;
  std::error_code ec;
  // An existing folder is not an error, so this can run on every load. The mode set below is 0755:
  // the owner may write, others may read and enter.
  fs::create_directories(dir, ec);
  if (ec) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrMkdirAppData), zb::Quote(manifest.ID), ec.message())));
  }
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  return dir.string();
}

std::optional<std::string> NormalisedBackendURL(std::string_view listener) {
  std::optional<std::pair<std::string, std::string>> hp = SplitHostPort(listener);
  if (!hp) return std::nullopt;
  auto [host, port] = std::move(*hp);
  if (host.empty() || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

void ClearBackend(state::AppRecord& record) {
  record.BackendPort = zarvo::schema::Int(0);
  record.BackendUrl.clear();
  record.SessionSecret.clear();
}

// All or nothing: the record takes the new values only if both URL and port are usable, and
// otherwise loses its old ones too.
void SetBackendFromLoad(state::AppRecord& record, const std::string& secret, std::string_view listener) {
  std::optional<std::pair<std::string, std::string>> hp = listener.empty() ? std::nullopt : SplitHostPort(listener);
  std::optional<std::string> url = hp ? NormalisedBackendURL(listener) : std::nullopt;
  long long port = 0;
  bool port_ok = false;
  if (hp && !hp->second.empty()) {
    const char* b = hp->second.data();
    const char* e = b + hp->second.size();
    // The whole text must be a number from 1 to 65535. "80x" stops before the end, "0" is out of
    // range and "70000" too large, so each of them clears the backend.
    auto [end, ec] = std::from_chars(b, e, port);
    port_ok = ec == std::errc() && end == e && port > 0 && port <= 65535;
  }
  if (!url || !port_ok) {
    ClearBackend(record);
    return;
  }
  record.SessionSecret = secret;
  record.BackendPort = zarvo::schema::Int(static_cast<std::int64_t>(port));
  record.BackendUrl = *url;
}

bool BackendMatches(std::string_view listener, const state::AppRecord& record) {
  std::optional<std::string> url = NormalisedBackendURL(listener);
  return url && *url == record.BackendUrl;
}

std::string BackendProxyAddr(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  std::string_view rest = url;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    rest = url.substr(sep + 3);
    const std::size_t path = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, path);
    if (!host.empty()) return std::string(host);
  }
  if (url.starts_with(kScheme)) return std::string(url.substr(kScheme.size()));
  return std::string(url);
}

// The token is the subject, a dot and the hex HMAC-SHA256 of the subject, keyed with the decoded
// secret. It has no random part or expiry, so the same secret and subject always give the same
// token. The hex digest contains no dot, so the last dot marks the split even if the subject has
// some. Any unusable input gives an empty string.
std::string MintSessionCookie(std::string_view secret_hex, std::string_view subject) {
  if (secret_hex.empty() || subject.empty()) return {};
  std::optional<std::string> key = zarvo::base::HexDecode(secret_hex);
  if (!key || key->empty()) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
            reinterpret_cast<const unsigned char*>(subject.data()), subject.size(), mac, &n)) {
    return {};
  }
  return std::string(subject) + "." + Hex(mac, n);
}

// The lifecycle's backend steps -------------------------------------------

std::string Lifecycle::ResolveBackendAppDir(const std::string& app_id, const std::string& artifact_path) const {
  // An artifact outside the inventory uses the folder its own path implies. An owned one uses the
  // app's installed folder, but only if the inventory owns that too; otherwise the result is empty
  // and the backend gets neither staticDir nor dataDir.
  if (app_id.empty() || !inventory_.Owned(artifact_path)) return appbinding::AppDirFromArtifactPath(artifact_path);
  const std::string dir = inventory_.InstalledAppDir(app_id);
  return inventory_.Owned(dir) ? dir : std::string();
}

zb::Result<std::string> Lifecycle::WithBackendLoadReq(domain::PluginArtifactLoadReq& req) {
  const std::string& app_id = req.Manifest.ID;
  std::string secret, project;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    if (auto it = t.records.find(app_id); !app_id.empty() && it != t.records.end()) {
      secret = std::string(zb::TrimSpace(it->second.SessionSecret));
      project = std::string(zb::TrimSpace(it->second.ProjectID));
    }
  }
  // A recorded secret is reused, so tokens already minted from it still match after a reload. A
  // new one is made only when the record is absent or its secret is blank. It is not stored here
  // but returned, for CommitBackend to record with the listener.
  if (secret.empty()) {
    zb::Result<std::string> made = NewInstanceSecret();
    if (!made) return zb::Fail(made.error());
    secret = std::move(*made);
  }
  BackendLoadConfig config;
  config.HTTPAddr = kBackendHTTPAddr;
  config.SessionSecret = secret;
  config.StaticDir = ResolveBackendAppDir(app_id, req.ArtifactPath);
  zb::Result<std::string> data = AppDataDirFor(config.StaticDir, req.Manifest);
  if (!data) return zb::Fail(data.error());
  config.DataDir = std::move(*data);
  config.ProjectID = std::move(project);
  zb::Result<std::string> json = MarshalBackendLoadConfig(config);
  if (!json) return zb::Fail(json.error());
  req.OnLoadConfig = zarvo::schema::Bytes(std::move(*json));
  return secret;
}

void Lifecycle::CommitBackend(const wa::PureContextPtr& ctx, const std::string& app_id, const std::string& secret,
                              const std::string& listener) {
  if (app_id.empty()) return;
  state::AppRecord stored;
  bool cleared = false;
  {
    std::lock_guard lk(registry_.Mu());
    Tables t = registry_.TablesLocked();
    auto it = t.records.find(app_id);
    if (it == t.records.end()) return;
    state::AppRecord& r = it->second;
    // Any leftover field counts as having had a backend. An empty listener with nothing recorded
    // changes nothing, so it returns without saving.
    const bool had = !r.BackendUrl.empty() || !r.SessionSecret.empty() || r.BackendPort != zarvo::schema::Int(0);
    if (listener.empty() && !had) return;
    SetBackendFromLoad(r, listener.empty() ? std::string() : secret, listener);
    // A listener that was given but cannot be used leaves no backend, so
    // its route must go as well as that of an empty report.
    cleared = r.BackendUrl.empty() && had;
    // The copy lets the proxy step below work from a consistent record after the lock is released.
    stored = r;
  }
  (void)registry_.Save();
  // Without a context the record is still updated and saved; only the route is left alone. The
  // attach and detach methods use ctx unchecked and depend on this test.
  if (!ctx) return;
  if (!stored.BackendUrl.empty()) {
    AttachBackendProxy(ctx, app_id, stored);
  } else if (cleared) {
    DetachBackendProxy(ctx, app_id);
  }
}

void Lifecycle::AttachBackendProxy(const wa::PureContextPtr& ctx, const std::string& app_id,
                                   const state::AppRecord& record) {
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) {
    if (wa::LoggerPtr log = registry_.Log()) {
      log->Warn("appmanager: pluginhost service not available; backend proxy not attached", {"app", app_id});
    }
    return;
  }
  domain::PluginProxyAttachReq req;
  req.PluginID = app_id;
  req.Addr = BackendProxyAddr(record.BackendUrl);
  req.Token = MintSessionCookie(record.SessionSecret, kProxyTokenSubject);
  // The route is sent without waiting for an answer, so a refusal by the plugin host is not seen
  // here.
  TellAs(ctx, host, kCallProxyAttach, req, kRoleAdmin);
}

void Lifecycle::DetachBackendProxy(const wa::PureContextPtr& ctx, const std::string& app_id) {
  if (app_id.empty()) return;
  wa::RefPtr host = ctx->LookupService(kServicePluginHost);
  if (!host) {
    if (wa::LoggerPtr log = registry_.Log()) {
      log->Warn("appmanager: pluginhost service not available; backend proxy not detached", {"app", app_id});
    }
    return;
  }
  domain::PluginProxyDetachReq req;
  req.PluginID = app_id;
  TellAs(ctx, host, kCallProxyDetach, req, kRoleAdmin);
}

}  // namespace quillnest::appmanager::lifecycle
