// What other code may use of the cloud account service: its service name,
// call ids and the environment variable naming the cloud API. The records
// are the catalogue's (pkg/domain/gen/cloudaccount.h).
#pragma once

#include <string_view>

#include "pkg/envvars/envvars.h"

namespace quillnest::cloudaccount {

inline constexpr std::string_view kActorType = "cloudaccount";
inline constexpr std::string_view kServiceName = "cloudaccount";

inline constexpr std::string_view kCallLink = "cloudaccount.link";
inline constexpr std::string_view kCallUnlink = "cloudaccount.unlink";
inline constexpr std::string_view kCallStatus = "cloudaccount.status";
inline constexpr std::string_view kCallSync = "cloudaccount.sync";
inline constexpr std::string_view kCallSessionToken = "cloudaccount.session_token";
inline constexpr std::string_view kCallContentSearch = "cloudaccount.content_search";
inline constexpr std::string_view kCallContentDetail = "cloudaccount.content_detail";
inline constexpr std::string_view kCallContentInstall = "cloudaccount.content_install";

// When set and not empty, the base URL of the cloud API (tests point it at
// a loopback stand-in).
inline constexpr std::string_view kCloudAPIURLEnv = envvars::kCloudAPIURL;

}  // namespace quillnest::cloudaccount
