// The companion package download: the mobile companion application, an
// Android package carried inside the program, served at a fixed gateway
// route to anyone (it holds nothing secret), for every method.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "wendrel/gateway/http.h"

namespace quillnest::mobileassets {

inline constexpr std::string_view kRouteDownload = "/download/mobile.apk";

// The package this build carries, as bytes: the file the build option
// QN_COMPANION_APK names, embedded into the program; empty when the option
// names none (then the route answers 404).
std::string_view EmbeddedPackage();

// Whether `bytes` look like a package: at least 4 bytes, beginning with the
// ZIP local file header signature.
bool IsAPK(std::string_view bytes);

// The route's handler. `package` is read on every request; `version` names
// the file ("quillnest-v<version>.apk"). Without a package, or with bytes
// that are not one, it answers 404 "404 page not found".
wendrel::gateway::HttpHandler DownloadHandler(std::function<std::string_view()> package, std::string version);

}  // namespace quillnest::mobileassets
