// What other code may use of the plug-in store client: its service name and
// call ids. The records are the catalogue's (pkg/domain/gen/storeclient.h).
#pragma once

#include <string_view>

namespace quillnest::storeclient {

inline constexpr std::string_view kActorType = "storeclient";
inline constexpr std::string_view kServiceName = "storeclient";

inline constexpr std::string_view kCallIndex = "storeclient.index";
inline constexpr std::string_view kCallInstall = "storeclient.install";
inline constexpr std::string_view kCallConfigGet = "storeclient.config_get";
inline constexpr std::string_view kCallConfigSet = "storeclient.config_set";

}  // namespace quillnest::storeclient
