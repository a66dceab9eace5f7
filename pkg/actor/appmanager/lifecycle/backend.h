// A native app's loopback backend: the configuration every load hands the
// plug-in, the recording of the listener it reports, and the tokens minted
// from its instance secret. Pure functions; the lifecycle stores and sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/appmanager/state/records.h"
#include "pkg/domain/gen/app.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::lifecycle {

inline constexpr std::string_view kBackendHTTPAddr = "127.0.0.1:0";
inline constexpr std::string_view kProxyTokenSubject = "gateway-proxy";
inline constexpr std::string_view kAppDataPermission = "app.data";

// The configuration's members, each left out when empty.
struct BackendLoadConfig {
  std::string HTTPAddr;
  std::string SessionSecret;
  std::string StaticDir;
  std::string DataDir;
  std::string ProjectID;
};
// {"httpAddr", "sessionSecret", "staticDir", "dataDir", "projectId"}.
zarvo::base::Result<std::string> MarshalBackendLoadConfig(const BackendLoadConfig& config);

// 32 random bytes as 64 lowercase hexadecimal digits.
zarvo::base::Result<std::string> NewInstanceSecret();
// The static folder's ".vadaduvaz/appdata", made when the manifest holds
// "app.data"; empty without that permission or without a static folder.
zarvo::base::Result<std::string> AppDataDirFor(const std::string& static_dir, const domain::AppManifest& manifest);
// "http://host:port" of a reported listener; none when the address does
// not split into host and port. An empty host or "::" is 127.0.0.1.
std::optional<std::string> NormalisedBackendURL(std::string_view listener);
// Sets the three backend fields from a listener with a positive decimal
// port, else clears all three.
void SetBackendFromLoad(state::AppRecord& record, const std::string& secret, std::string_view listener);
void ClearBackend(state::AppRecord& record);
bool BackendMatches(std::string_view listener, const state::AppRecord& record);
// Host and port of the backend URL, for the proxy.
std::string BackendProxyAddr(std::string_view url);
// "subject.<hex HMAC-SHA-256 of subject under the decoded secret>"; empty
// for an empty or non-hexadecimal secret or an empty subject.
std::string MintSessionCookie(std::string_view secret_hex, std::string_view subject);

}  // namespace quillnest::appmanager::lifecycle
